// For tests: the local photo service started as a child process on a free
// loopback port, with its control endpoint at hand.
#ifndef SYNC_ENGINE_TOOLS_PHOTO_SERVICE_SERVICE_PROCESS_H_
#define SYNC_ENGINE_TOOLS_PHOTO_SERVICE_SERVICE_PROCESS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "util/error.h"

namespace photoservice {

class ServiceProcess {
 public:
  // Runs <build dir>/photo-service --port 0 --token `token` --quiet plus
  // `extra_args` (say {"--part-size", "1024"}) and waits for its base URL.
  static util::Result<std::unique_ptr<ServiceProcess>> Start(
      std::string token, const std::vector<std::string>& extra_args = {});

  // Stops the service (SIGTERM, then SIGKILL after a while).
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // "http://127.0.0.1:<port>", the base URL to give the engine or a client.
  const std::string& url() const { return url_; }
  int port() const { return port_; }

  // Adds one fault in the JSON form of README.md, e.g.
  // {"endpoint":"preview.init","status":503,"retryAfter":"3"}.
  util::Status AddFault(std::string_view fault_json);
  util::Status ClearFaults();
  // Accepts only `token` from now on (a token refresh at the service).
  util::Status SetToken(std::string_view token);
  // The requests received so far (control calls excluded), oldest first.
  util::Result<nlohmann::json> Requests();
  // Those of them made to `endpoint` (all of them when empty); none when the
  // service cannot be asked.
  std::vector<nlohmann::json> RequestsTo(std::string_view endpoint);
  util::Status ClearRequests();
  // Photos, open uploads and stored bytes.
  util::Result<nlohmann::json> State();
  // The bytes of PUT bodies the service has read so far, parts still on
  // their way included.
  util::Result<int64_t> ReceivedPutBytes();
  // Forgets state, requests and faults.
  util::Status Reset();

  // Everything the service wrote to standard error.
  std::string Stderr() { return child_->err().Received(); }

 private:
  ServiceProcess() = default;
  util::Result<std::string> control(std::string_view method, std::string_view name,
                                    std::string_view body);

  std::unique_ptr<testsupport::ChildProcess> child_;
  std::string url_;
  int port_ = 0;
};

}  // namespace photoservice

#endif  // SYNC_ENGINE_TOOLS_PHOTO_SERVICE_SERVICE_PROCESS_H_
