// Writes events to the host, one JSON object per line; safe from any thread.
#ifndef SYNC_ENGINE_IPC_WRITER_H_
#define SYNC_ENGINE_IPC_WRITER_H_

#include <mutex>
#include <string>
#include <string_view>

#include "protocol/envelope.h"
#include "protocol/records.h"
#include "util/error.h"
#include "util/stream.h"

namespace ipc {

class Writer {
 public:
  // `out` must outlive the writer.
  explicit Writer(util::OutputStream* out) : out_(out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Writes one event line with the record as its payload. Encoding happens
  // before the lock is taken; the line reaches the stream in one write, so
  // concurrent lines never interleave. A failed write is returned, not retried.
  template <class Record>
  util::Status Emit(std::string_view type, std::string_view id, const Record& data) {
    return Write(protocol::Event{std::string(type), std::string(id), protocol::Encode(data)});
  }
  // An event without payload.
  util::Status Emit(std::string_view type, std::string_view id) {
    return Write(protocol::Event{std::string(type), std::string(id), {}});
  }

  util::Status Write(const protocol::Event& event);

 private:
  util::OutputStream* out_;
  std::mutex mu_;
};

}  // namespace ipc

#endif  // SYNC_ENGINE_IPC_WRITER_H_
