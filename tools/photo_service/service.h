// A stand-in for the remote photo service on 127.0.0.1: every endpoint the
// engine calls, presigned storage URLs that point back at itself, in-memory
// state, scripted faults and a control endpoint for tests.
#ifndef SYNC_ENGINE_TOOLS_PHOTO_SERVICE_SERVICE_H_
#define SYNC_ENGINE_TOOLS_PHOTO_SERVICE_SERVICE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "photo_service/faults.h"
#include "util/error.h"
#include "util/logger.h"

namespace photoservice {

struct Options {
  std::string token;      // the only bearer token accepted
  int port = 0;           // 0: any free port
  std::string store_dir;  // where copies of received objects go; empty: none
  int64_t part_size = 8 << 20;  // multipart part size handed out
  int64_t quota_bytes = 0;      // stored bytes at which inits answer "quota exceeded"; 0: none
  // Every answer but the control endpoint's waits this long once the request
  // is in, as a distant service's round trip would; 0: none.
  int latency_ms = 0;
  std::vector<Fault> faults;    // scripted from the start
};

// One request handed to Service::Handle, as it would arrive on a connection.
struct LocalRequest {
  std::string method;
  std::string target;         // raw request target, query included
  std::string authorization;  // the Authorization header; empty: none sent
  std::string content_type;
  std::string body;
};

// What the service would write back for a LocalRequest.
struct LocalAnswer {
  int status = 0;
  std::string body;
  std::string etag;         // empty: no ETag header
  std::string retry_after;  // empty: no Retry-After header
  bool dropped = false;     // the connection would be cut instead
};

class Service {
 public:
  // `log` (may be null) receives one record per request; it must outlive the service.
  Service(Options options, util::Logger* log);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Binds 127.0.0.1 and gives the base URL, "http://127.0.0.1:<port>".
  util::Result<std::string> Bind();
  // Serves requests until Stop(); call after Bind().
  util::Status Serve();
  // Safe from any thread, also before Serve() has started.
  void Stop();

  // Handles one request in-process, as the server does, without a
  // connection; needs no Bind() (storage URLs then lack scheme and host).
  // Faults that delay take effect here too. For fuzzing the handler.
  LocalAnswer Handle(const LocalRequest& request);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace photoservice

#endif  // SYNC_ENGINE_TOOLS_PHOTO_SERVICE_SERVICE_H_
