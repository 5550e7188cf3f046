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

// Yields one Command per call; blank lines are skipped. A line longer than
// the cap is never held whole: it is read to its end and dropped. Used by one
// thread only.
class Reader {
 public:
  static constexpr size_t kBufferSize = 4096;
  // Longest line accepted, not counting its line feed. Real commands are a
  // few hundred bytes; the cap bounds the memory one line can take.
  static constexpr size_t kMaxLineBytes = size_t{1} << 20;

  // `in` must outlive the reader. `max_line` is the cap (smaller in tests).
  explicit Reader(util::InputStream* in, size_t max_line = kMaxLineBytes)
      : in_(in), max_line_(max_line) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next command. At end of input the error has code kEndOfInput; a line
  // that does not decode, or is longer than the cap, gives an error with code
  // kInvalidArgument and is consumed, so the next call reads the next line.
  // A failed read is returned unchanged.
  util::Result<protocol::Command> Read();

 private:
  // Appends the bytes before the next LF to `line` and consumes the LF. Past
  // the cap, `line` is emptied, the rest of the line is dropped as it is read
  // and `*overlong` is set. Gives the condition that ended the input, if it
  // ended before an LF.
  std::optional<util::Error> ReadLine(std::string* line, bool* overlong);

  util::InputStream* in_;
  size_t max_line_;
  std::array<char, kBufferSize> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  // End of input or a read failure seen while a line was still pending;
  // reported by the following call.
  std::optional<util::Error> pending_;
};

}  // namespace ipc

#endif  // SYNC_ENGINE_IPC_READER_H_
