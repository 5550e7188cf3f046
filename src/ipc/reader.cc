#include "ipc/reader.h"

#include <cstring>

namespace ipc {

std::string_view TrimLine(std::string_view line) {
  while (!line.empty()) {
    const char c = line.back();
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') break;
    line.remove_suffix(1);
  }
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

std::optional<util::Error> Reader::ReadLine(std::string* line) {
  if (pending_) return pending_;
  for (;;) {
    if (begin_ < end_) {
      const char* start = buf_.data() + begin_;
      const void* lf = std::memchr(start, '\n', end_ - begin_);
      if (lf != nullptr) {
        const size_t n = static_cast<size_t>(static_cast<const char*>(lf) - start) + 1;
        line->append(start, n);
        begin_ += n;
        return std::nullopt;
      }
      line->append(start, end_ - begin_);
      begin_ = end_ = 0;
    }
    auto got = in_->Read(buf_.data(), buf_.size());
    if (!got) {
      pending_ = got.error();
      return pending_;
    }
    if (*got == 0) {
      pending_ = util::Error("end of input", util::ErrorCode::kEndOfInput);
      return pending_;
    }
    begin_ = 0;
    end_ = *got;
  }
}

util::Result<protocol::Command> Reader::Read() {
  for (;;) {
    std::string line;
    const std::optional<util::Error> ended = ReadLine(&line);
    const std::string_view trimmed = TrimLine(line);
    if (trimmed.empty()) {
      if (ended) return util::Fail(*ended);
      continue;  // blank line
    }
    // A last line without LF is decoded now; its end of input is reported
    // by the next call, through pending_.
    return protocol::DecodeCommand(trimmed);
  }
}

}  // namespace ipc
