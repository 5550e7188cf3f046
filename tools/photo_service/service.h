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
  std::vector<Fault> faults;    // scripted from the start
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

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace photoservice

#endif  // SYNC_ENGINE_TOOLS_PHOTO_SERVICE_SERVICE_H_
