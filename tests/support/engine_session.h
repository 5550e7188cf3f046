// The built engine driven as a host drives it, for end-to-end tests: send
// commands, read events as JSON, each held to docs/protocol.schema.json.
#ifndef SYNC_ENGINE_TESTS_SUPPORT_ENGINE_SESSION_H_
#define SYNC_ENGINE_TESTS_SUPPORT_ENGINE_SESSION_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"

namespace testsupport {

using Json = nlohmann::json;

class EngineSession {
 public:
  // Starts build/sync-engine, optionally through a wrapper command (for
  // example one that drops privileges) and in another working directory.
  explicit EngineSession(std::vector<std::string> wrapper = {}, std::string cwd = {});
  // Starts `program` (a path and its arguments) instead of the engine binary,
  // for example the engine test host with shorter settings.
  EngineSession(std::vector<std::string> wrapper, std::string cwd,
                std::vector<std::string> program);
  // Starts the engine binary with its events left unread until ReleaseOutput,
  // as by a host that does not keep up: a few lines fill the pipe, and the
  // engine's writes wait while its work goes on.
  struct HeldOutput {};
  explicit EngineSession(HeldOutput);
  void ReleaseOutput() { process_.out().Release(); }
  ~EngineSession();

  // Sends one command line.
  void Send(const Json& command);
  void SendRaw(const std::string& line);

  // The next event line as sent, or nullopt after `timeout`: for tests that
  // must keep up with a flood of events without decoding each (no schema
  // check).
  std::optional<std::string> NextLine(std::chrono::milliseconds timeout);
  // The next event, or nullopt after `timeout`. A line that is no event of
  // the documented protocol fails the running test (and is still returned).
  std::optional<Json> Next(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Events until (and including) the first that satisfies `done`; when none
  // arrives in time, the events seen so far (so check the last one).
  std::vector<Json> Until(const std::function<bool(const Json&)>& done,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Events until the answer (any event) carrying `id`, that answer included.
  std::vector<Json> UntilAnswer(const std::string& id,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Events that arrive within `quiet` (for checking that nothing more comes).
  std::vector<Json> Drain(std::chrono::milliseconds quiet);

  // Sends a signal to the engine (SIGKILL to simulate a crash).
  void Kill(int signo) { process_.Signal(signo); }

  pid_t pid() const { return process_.pid(); }
  // The exit status, or nullopt when still running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout) { return process_.Wait(timeout); }

  // Closes standard input and gives the exit status.
  std::optional<int> Finish(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::string Log() { return process_.err().Received(); }

 private:
  ChildProcess process_;
};

// The "type" of every event, in order.
std::vector<std::string> Types(const std::vector<Json>& events);

}  // namespace testsupport

#endif  // SYNC_ENGINE_TESTS_SUPPORT_ENGINE_SESSION_H_
