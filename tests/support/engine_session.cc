/*
 * Drives a child process by writing one JSON command per line to its input and parsing its output
 * lines as events. Next is where a line is parsed and checked against the protocol schema; Until,
 * UntilAnswer and Drain are loops over it, so their events are checked too. A bad line is reported
 * as a test failure without stopping the caller.
 */
#include "support/engine_session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/json_schema.h"
#include "support/paths.h"

namespace testsupport {
namespace {

const JsonSchema& ProtocolSchema() {
  // Loaded on first use and shared by all sessions in the test process.
  static const JsonSchema schema = [] {
    std::ifstream in(ProtocolSchemaPath());
    std::stringstream text;
    text << in.rdbuf();
    Json doc = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) ADD_FAILURE() << "cannot read " << ProtocolSchemaPath();
    return JsonSchema(std::move(doc));
  }();
  return schema;
}

// Every line the engine writes must be an event of the documented protocol;
// one that is not fails the test that read it.
void CheckEventLine(const std::string& line, const Json& event) {
  const std::string problem =
      event.is_discarded() ? "not JSON" : ProtocolSchema().Check(event, "#/$defs/event");
  if (!problem.empty()) {
    ADD_FAILURE() << "event line off docs/protocol.schema.json: " << problem << "\n  " << line;
  }
}

std::vector<std::string> CommandLine(std::vector<std::string> wrapper,
                                     const std::vector<std::string>& program) {
  // The wrapper goes first and so becomes the program that is spawned, with the engine's path and
  // arguments after it; an empty wrapper leaves the program as it is.
  wrapper.insert(wrapper.end(), program.begin(), program.end());
  return wrapper;
}

}  // namespace

EngineSession::EngineSession(std::vector<std::string> wrapper, std::string cwd)
    : EngineSession(std::move(wrapper), std::move(cwd), {EngineBinary()}) {}

EngineSession::EngineSession(std::vector<std::string> wrapper, std::string cwd,
                             std::vector<std::string> program)
    : process_(CommandLine(std::move(wrapper), program),
               ChildProcess::Options{.cwd = std::move(cwd)}) {}

EngineSession::EngineSession(HeldOutput)
    : process_({EngineBinary()}, ChildProcess::Options{.hold_stdout = true}) {}

EngineSession::~EngineSession() {
  ReleaseOutput();  // an engine held at a write could not stop
  Finish();
}

void EngineSession::Send(const Json& command) { SendRaw(command.dump()); }

void EngineSession::SendRaw(const std::string& line) { process_.WriteLine(line); }

std::optional<std::string> EngineSession::NextLine(std::chrono::milliseconds timeout) {
  return process_.out().ReadLine(timeout);
}

std::optional<Json> EngineSession::Next(std::chrono::milliseconds timeout) {
  const auto line = NextLine(timeout);
  if (!line) return std::nullopt;
  Json event = Json::parse(*line, nullptr, /*allow_exceptions=*/false);
  CheckEventLine(*line, event);
  return event;
}

std::vector<Json> EngineSession::Until(const std::function<bool(const Json&)>& done,
                                       std::chrono::milliseconds timeout) {
  std::vector<Json> events;
  // One deadline covers the whole wait: each event gets only the time left, so a steady flow of
  // other events cannot stretch it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return events;
    auto event = Next(left);
    if (!event) return events;
    events.push_back(*event);
    if (done(events.back())) return events;
  }
}

std::vector<Json> EngineSession::UntilAnswer(const std::string& id,
                                             std::chrono::milliseconds timeout) {
  // An event without an id counts as having an empty one, so it does not end the wait for a real
  // id.
  return Until([&id](const Json& e) { return e.value("id", "") == id; }, timeout);
}

std::vector<Json> EngineSession::Drain(std::chrono::milliseconds quiet) {
  // The quiet time starts anew after each event: with 200 ms and events at 100 and 250 ms, both
  // are returned and the call ends at about 450 ms.
  std::vector<Json> events;
  while (auto event = Next(quiet)) events.push_back(*event);
  return events;
}

std::optional<int> EngineSession::Finish(std::chrono::milliseconds timeout) {
  // End of input is what tells the engine to stop. Calling this again is harmless, as the
  // destructor does after a test's own call: the input is closed once and a status already seen is
  // returned at once.
  process_.CloseStdin();
  return process_.Wait(timeout);
}

std::vector<std::string> Types(const std::vector<Json>& events) {
  std::vector<std::string> types;
  for (const auto& e : events) types.push_back(e.value("type", ""));
  return types;
}

}  // namespace testsupport
