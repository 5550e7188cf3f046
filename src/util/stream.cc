/*
 * Moves bytes through descriptors or memory behind the same interfaces. Descriptor calls
 * interrupted by a signal are retried; other failures return an error built from errno. The memory
 * sink takes its mutex both to append and to copy the text out.
 */
#include "util/stream.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace util {

Result<size_t> FdInputStream::Read(char* buf, size_t n) {
  if (wake_fd_ >= 0) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
      // Blocks without a timeout; a hang-up or error on either descriptor also ends the wait.
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::FromErrno("poll", errno));
      }
      break;
    }
    // Input already there is not read after a wake-up: the caller stops.
    if (fds[1].revents != 0) return Fail("read: woken to stop", ErrorCode::kCancelled);
  }
  for (;;) {
    const ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(Error::FromErrno("read", errno));
  }
}

Status FdOutputStream::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t put = ::write(fd_, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(put));
  }
  return {};
}

Status StringOutputStream::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  data_.append(data);
  return {};
}

std::string StringOutputStream::contents() const {
  std::lock_guard lock(mu_);
  return data_;
}

Result<size_t> StringInputStream::Read(char* buf, size_t n) {
  // pos_ never passes the size, so the subtraction cannot wrap; once all is served, take is 0,
  // which signals end of input.
  size_t take = std::min(n, data_.size() - pos_);
  if (chunk_ > 0) take = std::min(take, chunk_);
  std::memcpy(buf, data_.data() + pos_, take);
  pos_ += take;
  return take;
}

}  // namespace util
