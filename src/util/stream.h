// Byte streams behind a narrow interface, so the protocol and the logger can
// run over pipes in production and over memory in tests.
#ifndef SYNC_ENGINE_UTIL_STREAM_H_
#define SYNC_ENGINE_UTIL_STREAM_H_

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

class InputStream {
 public:
  virtual ~InputStream() = default;
  // Reads up to n bytes into buf. Gives the count read, 0 at end of input.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // Writes all of data, or fails. Callers serialise calls themselves.
  virtual Status Write(std::string_view data) = 0;
};

// A file descriptor the stream does not own (standard input, a pipe end).
// With a wake descriptor, a Read that waits for input also ends, with code
// kCancelled, as soon as that descriptor becomes readable.
class FdInputStream : public InputStream {
 public:
  explicit FdInputStream(int fd, int wake_fd = -1) : fd_(fd), wake_fd_(wake_fd) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
  int wake_fd_;
};

class FdOutputStream : public OutputStream {
 public:
  explicit FdOutputStream(int fd) : fd_(fd) {}
  // One write(2) for the whole buffer; continues only after a partial write.
  Status Write(std::string_view data) override;

 private:
  int fd_;
};

// Accepts and drops everything (benchmarks that must not measure a sink).
class DiscardOutputStream : public OutputStream {
 public:
  Status Write(std::string_view) override { return {}; }
};

// Collects everything written; safe to read while other threads write.
class StringOutputStream : public OutputStream {
 public:
  Status Write(std::string_view data) override;
  std::string contents() const;

 private:
  mutable std::mutex mu_;
  std::string data_;
};

// Serves a fixed text, optionally in chunks of at most `chunk` bytes per Read.
class StringInputStream : public InputStream {
 public:
  explicit StringInputStream(std::string data, size_t chunk = 0)
      : data_(std::move(data)), chunk_(chunk) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t chunk_;
};

}  // namespace util

#endif  // SYNC_ENGINE_UTIL_STREAM_H_
