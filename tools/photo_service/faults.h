// Scripted misbehaviour of the local photo service: answers, delays and cut
// connections that tests and demos ask for, per endpoint.
#ifndef SYNC_ENGINE_TOOLS_PHOTO_SERVICE_FAULTS_H_
#define SYNC_ENGINE_TOOLS_PHOTO_SERVICE_FAULTS_H_

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace photoservice {

// One scripted fault. Applies to the next `count` requests of `endpoint`
// (an endpoint name such as "preview.init", or "*" for every endpoint).
struct Fault {
  std::string endpoint;
  int count = 1;  // -1: every matching request from now on
  int status = 0;  // non-zero: answer this status instead of handling the request
  std::optional<std::string> body;         // answer body with `status`
  std::optional<std::string> retry_after;  // Retry-After header with `status`
  bool echo_authorization = false;         // `status` answer repeats the Authorization header
  int delay_ms = 0;                        // wait before answering
  bool drop = false;                       // cut the connection instead of answering
  std::vector<std::string> omit_targets;   // preview.init: clientRefs left without target ("*": all)
  std::vector<std::string> missing;        // preview.complete: photo ids reported missing ("*": all)
  bool no_etag = false;                    // storage.part: answer without an ETag header

  // True when `list` names `value` or holds "*".
  static bool Names(const std::vector<std::string>& list, std::string_view value);
};

// Reads a fault from its JSON form (see README.md).
util::Result<Fault> ParseFault(std::string_view json_text);

// Faults in the order they were added; safe to use from any thread.
class FaultScript {
 public:
  void Add(Fault fault);
  void Clear();
  // The first fault that still applies to `endpoint`, used up by one.
  std::optional<Fault> Take(std::string_view endpoint);

 private:
  std::mutex mu_;
  std::vector<Fault> faults_;
};

}  // namespace photoservice

#endif  // SYNC_ENGINE_TOOLS_PHOTO_SERVICE_FAULTS_H_
