// Reads the host's commands from a byte stream, one JSON object per line.
#ifndef SYNC_ENGINE_IPC_READER_H_
#define SYNC_ENGINE_IPC_READER_H_

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/envelope.h"
#include "util/error.h"
#include "util/stream.h"

namespace ipc {

// Removes trailing LF, CR, space and tab, then leading space and tab. No
// other character counts as blank.
std::string_view TrimLine(std::string_view line);

// Yields one Command per call. Lines may be of any length; blank lines are
// skipped. Used by one thread only.
class Reader {
 public:
  static constexpr size_t kBufferSize = 4096;

  // `in` must outlive the reader.
  explicit Reader(util::InputStream* in) : in_(in) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next command. At end of input the error has code kEndOfInput; a line
  // that does not decode gives its decoding error and is consumed, so the
  // next call reads the next line. A failed read is returned unchanged.
  util::Result<protocol::Command> Read();

 private:
  // Appends bytes up to and including the next LF to `line`. Gives the
  // condition that ended the input, if it ended before an LF.
  std::optional<util::Error> ReadLine(std::string* line);

  util::InputStream* in_;
  std::array<char, kBufferSize> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  // End of input or a read failure seen while a line was still pending;
  // reported by the following call.
  std::optional<util::Error> pending_;
};

}  // namespace ipc

#endif  // SYNC_ENGINE_IPC_READER_H_
