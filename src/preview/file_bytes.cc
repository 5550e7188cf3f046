#include "preview/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace preview {
namespace {

// Closes the descriptor on every path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads until `limit` bytes or end of file.
util::Result<std::string> readUpTo(const std::string& path, size_t limit, bool* complete) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return util::Fail(util::Error::FromErrno("open " + path, errno));
  struct stat st {};
  size_t expected = 0;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    expected = static_cast<size_t>(st.st_size);
  }
  std::string data;
  // The size is only a hint (the file may grow or shrink while we read).
  data.resize(std::min(limit, expected > 0 ? expected : size_t{1} << 16));
  size_t have = 0;
  for (;;) {
    if (have == data.size()) {
      // Full: probe before growing, so a file whose size was right costs
      // no second, larger buffer.
      char probe[4096];
      const size_t want = std::min(sizeof probe, limit - std::min(limit, have) + 1);
      ssize_t n = ::read(fd.get(), probe, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return util::Fail(util::Error::FromErrno("read " + path, errno));
      }
      if (n == 0 || have >= limit) {
        if (complete) *complete = (n == 0);
        return data;
      }
      const size_t take = std::min(static_cast<size_t>(n), limit - have);
      data.resize(std::min(limit, std::max(have * 2, have + (size_t{1} << 16))));
      std::memcpy(data.data() + have, probe, take);
      have += take;
      if (take < static_cast<size_t>(n)) {
        if (complete) *complete = false;
        data.resize(have);
        return data;
      }
      continue;
    }
    ssize_t n = ::read(fd.get(), data.data() + have, data.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail(util::Error::FromErrno("read " + path, errno));
    }
    if (n == 0) {
      if (complete) *complete = true;
      data.resize(have);
      return data;
    }
    have += static_cast<size_t>(n);
  }
}

}  // namespace

util::Result<std::string> ReadWholeFile(const std::string& path) {
  return readUpTo(path, static_cast<size_t>(-1) / 2, nullptr);
}

util::Result<std::string> ReadFilePrefix(const std::string& path, size_t limit, bool* complete) {
  return readUpTo(path, limit, complete);
}

}  // namespace preview
