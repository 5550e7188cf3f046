#include "ipc/reader.h"

#include <cstring>
#include <string>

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

std::optional<util::Error> Reader::ReadLine(std::string* line, bool* overlong) {
  if (pending_) return pending_;
  const auto keep = [&](const char* start, size_t n) {
    if (*overlong) return;
    if (line->size() + n <= max_line_) {
      line->append(start, n);
      return;
    }
    *overlong = true;
    std::string().swap(*line);  // gives the memory back at once
  };
  for (;;) {
    if (begin_ < end_) {
      const char* start = buf_.data() + begin_;
      const void* lf = std::memchr(start, '\n', end_ - begin_);
      if (lf != nullptr) {
        const size_t n = static_cast<size_t>(static_cast<const char*>(lf) - start);
        keep(start, n);
        begin_ += n + 1;
        return std::nullopt;
      }
      keep(start, end_ - begin_);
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
    bool overlong = false;
    const std::optional<util::Error> ended = ReadLine(&line, &overlong);
    // Like an undecodable line: reported now, an end of input right after it
    // by the next call.
    if (overlong) {
      return util::Fail("line longer than the limit of " + std::to_string(max_line_) +
                            " bytes; skipped",
                        util::ErrorCode::kInvalidArgument);
    }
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
