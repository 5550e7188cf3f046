// A minimal HTTP/1.1 server on 127.0.0.1 that reads request bodies and throws
// them away, answering every request 200 with an ETag. Only for measuring
// uploaders: it must be fast enough never to be what is measured.
#ifndef SYNC_ENGINE_BENCH_API_UPLOAD_SINK_H_
#define SYNC_ENGINE_BENCH_API_UPLOAD_SINK_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace bench {

class UploadSink {
 public:
  // Listens on a free loopback port; aborts the program when it cannot.
  UploadSink();
  // Closes the listener and every connection, then joins all threads.
  ~UploadSink();
  UploadSink(const UploadSink&) = delete;
  UploadSink& operator=(const UploadSink&) = delete;

  int port() const { return port_; }
  // Body bytes received so far, over all connections.
  int64_t bytes() const { return bytes_.load(); }

 private:
  void acceptLoop(std::stop_token stop);
  void serve(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int64_t> bytes_{0};
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::jthread> workers_;
  std::jthread acceptor_;
};

}  // namespace bench

#endif  // SYNC_ENGINE_BENCH_API_UPLOAD_SINK_H_
