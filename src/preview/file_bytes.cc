#include "preview/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

// Reads until `limit` bytes, the size the file had when opened, or end of
// file, whichever comes first. Only regular files are read: opening is
// non-blocking, so a pipe named like a photo cannot hang the reader, and
// devices (a link to /dev/zero, say) never feed an endless read.
util::Result<std::string> readUpTo(const std::string& path, size_t limit, bool* complete) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return util::Fail(util::Error::FromErrno("open " + path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return util::Fail(util::Error::FromErrno("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return util::Fail("open " + path + ": not a regular file");
  const auto size = static_cast<size_t>(std::max<off_t>(st.st_size, 0));
  std::string data(std::min(limit, size), '\0');
  size_t have = 0;
  while (have < data.size()) {
    const ssize_t n = ::pread(fd.get(), data.data() + have, data.size() - have,
                              static_cast<off_t>(have));
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail(util::Error::FromErrno("read " + path, errno));
    }
    if (n == 0) break;  // shrank while we read: what is there is all of it
    have += static_cast<size_t>(n);
  }
  data.resize(have);
  if (complete) *complete = size <= limit;
  return data;
}

}  // namespace

util::Result<std::string> ReadWholeFile(const std::string& path) {
  return readUpTo(path, static_cast<size_t>(-1) / 2, nullptr);
}

util::Result<std::string> ReadFilePrefix(const std::string& path, size_t limit, bool* complete) {
  return readUpTo(path, limit, complete);
}

}  // namespace preview
