/*
 * Runs the photo service as a child process and drives it over HTTP for tests. Start() must
 * succeed first: it spawns the child, reads the base URL from its standard output and keeps the
 * port. The other calls go through control(), which sends one request to that port and turns a
 * missing answer or a status other than 200 into a failure. The destructor ends the child, so the
 * service lives as long as the object.
 */
#include "photo_service/service_process.h"

#include <signal.h>

#include <charconv>
#include <chrono>

#include <httplib.h>

#include "support/paths.h"

namespace photoservice {

using namespace std::chrono_literals;

util::Result<std::unique_ptr<ServiceProcess>> ServiceProcess::Start(
    std::string token, const std::vector<std::string>& extra_args) {
  std::vector<std::string> argv = {testsupport::BuildDir() + "/photo-service", "--port", "0",
                                   "--token", std::move(token), "--quiet"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  // Plain new because the constructor is private, out of reach of make_unique. From here each
  // early return destroys p, which also stops a child that has already been spawned.
  std::unique_ptr<ServiceProcess> p(new ServiceProcess());
  try {
    p->child_ = std::make_unique<testsupport::ChildProcess>(argv);
  } catch (const std::exception& e) {
    return util::Fail(std::string("photo-service: ") + e.what());
  }
  // The URL line doubles as the ready signal: a timeout, or a first line with another start,
  // counts as a failed start and reports the child's standard error.
  auto line = p->child_->out().ReadLine(10s);
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!line || !line->starts_with(kPrefix)) {
    return util::Fail("photo-service did not start: " + p->child_->err().Received());
  }
  p->url_ = *line;
  const std::string_view port = std::string_view(*line).substr(kPrefix.size());
  std::from_chars(port.data(), port.data() + port.size(), p->port_);
  return p;
}

ServiceProcess::~ServiceProcess() {
  // child_ is null when spawning threw in Start().
  if (!child_) return;
  child_->Signal(SIGTERM);
  if (!child_->Wait(10s)) {
    child_->Signal(SIGKILL);
    child_->Wait(10s);
  }
}

util::Result<std::string> ServiceProcess::control(std::string_view method, std::string_view name,
                                                  std::string_view body) {
  httplib::Client http("127.0.0.1", port_);
  http.set_read_timeout(30, 0);
  const std::string path = "/control/" + std::string(name);
  // Any method other than GET or POST is sent as DELETE, and only POST carries the body.
  httplib::Result res = method == "GET"    ? http.Get(path.c_str())
                        : method == "POST" ? http.Post(path.c_str(), std::string(body), "application/json")
                                           : http.Delete(path.c_str());
  if (!res) return util::Fail("control " + path + ": no answer");
  if (res->status != 200) return util::Fail("control " + path + ": " + res->body);
  return res->body;
}

util::Status ServiceProcess::AddFault(std::string_view fault_json) {
  auto r = control("POST", "faults", fault_json);
  if (!r) return util::Fail(r.error());
  return {};
}

util::Status ServiceProcess::SetToken(std::string_view token) {
  // Built as JSON so that quotes or backslashes in the token are escaped.
  auto r = control("POST", "token", nlohmann::json{{"token", token}}.dump());
  if (!r) return util::Fail(r.error());
  return {};
}

util::Status ServiceProcess::ClearFaults() {
  auto r = control("DELETE", "faults", "");
  if (!r) return util::Fail(r.error());
  return {};
}

util::Result<nlohmann::json> ServiceProcess::Requests() {
  auto r = control("GET", "requests", "");
  if (!r) return util::Fail(r.error());
  // With exceptions off, malformed JSON yields a discarded value inside a successful Result, so
  // callers must check the type, as RequestsTo() does with is_array().
  return nlohmann::json::parse(*r, nullptr, false);
}

std::vector<nlohmann::json> ServiceProcess::RequestsTo(std::string_view endpoint) {
  std::vector<nlohmann::json> out;
  const auto requests = Requests();
  if (!requests || !requests->is_array()) return out;
  for (const nlohmann::json& r : *requests) {
    if (endpoint.empty() || r.value("endpoint", "") == endpoint) out.push_back(r);
  }
  return out;
}

util::Status ServiceProcess::ClearRequests() {
  auto r = control("DELETE", "requests", "");
  if (!r) return util::Fail(r.error());
  return {};
}

util::Result<nlohmann::json> ServiceProcess::State() {
  auto r = control("GET", "state", "");
  if (!r) return util::Fail(r.error());
  return nlohmann::json::parse(*r, nullptr, false);
}

util::Result<int64_t> ServiceProcess::ReceivedPutBytes() {
  auto r = control("GET", "received", "");
  if (!r) return util::Fail(r.error());
  const auto answer = nlohmann::json::parse(*r, nullptr, false);
  if (!answer.is_object() || !answer["putBytes"].is_number_integer()) {
    return util::Fail("control /control/received: unreadable answer " + *r);
  }
  return answer["putBytes"].get<int64_t>();
}

util::Status ServiceProcess::Reset() {
  auto r = control("POST", "reset", "{}");
  if (!r) return util::Fail(r.error());
  return {};
}

}  // namespace photoservice
