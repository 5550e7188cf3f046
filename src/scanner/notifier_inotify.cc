#include "scanner/notifier_inotify.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>

namespace scanner {
namespace {

// IN_MOVED_TO counts as a creation so that a folder moved into a root is
// walked like one copied in. IN_EXCL_UNLINK keeps files that are already
// unlinked but still open from producing writes for a name that is gone.
constexpr uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE |
                                IN_MOVED_FROM | IN_ATTRIB | IN_EXCL_UNLINK | IN_ONLYDIR;

constexpr size_t kReadBuffer = 64 * 1024;

unsigned kindsOf(uint32_t mask) {
  unsigned kinds = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) kinds |= kCreate;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) kinds |= kWrite;
  if (mask & IN_DELETE) kinds |= kRemove;
  if (mask & IN_MOVED_FROM) kinds |= kRename;
  if (mask & IN_ATTRIB) kinds |= kChmod;
  if (mask & IN_MOVE_SELF) kinds |= kMovedSelf;
  return kinds;
}

// The current value of a setting under /proc/sys, or empty when unreadable.
std::string readSetting(const char* file) {
  std::ifstream in(file);
  std::string value;
  in >> value;
  return value;
}

std::string settingText(const char* name, const char* file) {
  const std::string value = readSetting(file);
  return value.empty() ? name : std::string(name) + " = " + value;
}

}  // namespace

util::Error WatchError(const std::string& dir, int err) {
  if (err == ENOSPC) {
    return util::Error(
               "watch " + dir + ": the system limit on watched folders is reached (" +
               settingText("fs.inotify.max_user_watches", "/proc/sys/fs/inotify/max_user_watches") +
               "); raise the setting fs.inotify.max_user_watches, for example with "
               "\"sysctl fs.inotify.max_user_watches=524288\"")
        .WithDetail(std::make_shared<WatchLimit>());
  }
  return util::Error::FromErrno("watch " + dir, err);
}

util::Error InitError(int err) {
  if (err == EMFILE) {
    return util::Error(
        "cannot start watching folders: the system limit on file-change notifiers is reached (" +
        settingText("fs.inotify.max_user_instances", "/proc/sys/fs/inotify/max_user_instances") +
        ") or this process has too many open files; raise the setting "
        "fs.inotify.max_user_instances, for example with "
        "\"sysctl fs.inotify.max_user_instances=1024\"");
  }
  return util::Error::FromErrno("inotify_init1", err);
}

util::Result<std::unique_ptr<Notifier>> NewNotifier() {
  auto n = InotifyNotifier::Open();
  if (!n) return std::unexpected(n.error());
  return std::unique_ptr<Notifier>(std::move(*n));
}

util::Result<std::unique_ptr<InotifyNotifier>> InotifyNotifier::Open() {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return util::Fail(InitError(errno));
  const int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    const int err = errno;
    close(fd);
    return util::Fail(util::Error::FromErrno("eventfd", err));
  }
  return std::make_unique<InotifyNotifier>(Key{}, fd, wake_fd);
}

InotifyNotifier::~InotifyNotifier() { (void)Close(); }

util::Status InotifyNotifier::Add(const std::string& dir) {
  return add(dir, kWatchMask | IN_DONT_FOLLOW);
}

// Nothing watches a root's parent, so only its own watch can tell it was moved.
util::Status InotifyNotifier::AddRoot(const std::string& dir) {
  return add(dir, kWatchMask | IN_MOVE_SELF);
}

util::Status InotifyNotifier::add(const std::string& dir, uint32_t mask) {
  std::lock_guard lock(mu_);
  if (closed_.load()) return util::Fail("watch " + dir + ": notifier is closed");
  const int wd = inotify_add_watch(fd_, dir.c_str(), mask);
  if (wd < 0) return util::Fail(WatchError(dir, errno));
  // A directory moved away or replaced (a folder renamed off a root and a new
  // one made in its place) leaves its watch following the old directory
  // elsewhere; once the path has a new directory, that watch only leaks.
  if (auto prev = wds_.find(dir); prev != wds_.end() && prev->second != wd) {
    paths_.erase(prev->second);
    (void)inotify_rm_watch(fd_, prev->second);
    wds_.erase(prev);
  }
  // The kernel gives the same descriptor for the same directory: a folder that
  // was moved keeps its watch, which now answers to the new path.
  auto [it, inserted] = paths_.try_emplace(wd, dir);
  if (!inserted && it->second != dir) {
    if (auto old = wds_.find(it->second); old != wds_.end() && old->second == wd) wds_.erase(old);
    it->second = dir;
  }
  wds_[dir] = wd;
  return {};
}

util::Status InotifyNotifier::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  if (closed_.load()) return util::Fail("unwatch " + path + ": notifier is closed");
  const auto it = wds_.find(path);
  if (it == wds_.end())
    return util::Fail("unwatch " + path + ": not watched", util::ErrorCode::kNotFound);
  const int wd = it->second;
  wds_.erase(it);
  paths_.erase(wd);
  // Events still queued for wd find no path any more and are dropped.
  if (inotify_rm_watch(fd_, wd) != 0)
    return util::Fail(util::Error::FromErrno("unwatch " + path, errno));
  return {};
}

std::vector<std::string> InotifyNotifier::WatchList() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(wds_.size());
  for (const auto& [path, wd] : wds_) out.push_back(path);
  return out;
}

std::optional<NotifierItem> InotifyNotifier::Next() {
  std::lock_guard read_lock(read_mu_);
  if (buf_.empty()) buf_.resize(kReadBuffer);
  for (;;) {
    if (closed_.load()) return std::nullopt;
    if (!pending_.empty()) {
      NotifierItem item = std::move(pending_.front());
      pending_.pop_front();
      return item;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return util::Error::FromErrno("poll", errno);
    }
    if (fds[1].revents != 0) return std::nullopt;
    const ssize_t n = read(fd_, buf_.data(), buf_.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return util::Error::FromErrno("read notifications", errno);
    }
    std::lock_guard lock(mu_);
    parse(buf_.data(), static_cast<size_t>(n));
  }
}

void InotifyNotifier::parse(const char* buf, size_t len) {
  size_t off = 0;
  while (off + sizeof(inotify_event) <= len) {
    inotify_event ev;
    std::memcpy(&ev, buf + off, sizeof ev);  // the buffer carries no alignment promise
    const char* name = buf + off + sizeof(inotify_event);
    off += sizeof(inotify_event) + ev.len;
    if (ev.mask & IN_Q_OVERFLOW) {
      pending_.emplace_back(
          util::Error("notification queue overflowed: some folder changes were not reported "
                      "(fs.inotify.max_queued_events is too small for the rate of changes)")
              .WithDetail(std::make_shared<QueueOverflow>()));
      continue;
    }
    const auto it = paths_.find(ev.wd);
    if (it == paths_.end()) continue;  // removed watch; its late events are dropped
    if (ev.mask & IN_IGNORED) {
      // The directory is gone or its volume unmounted (IN_UNMOUNT came just
      // before): the kernel dropped the watch. Watches this notifier removed
      // itself are no longer in paths_, so only a loss is reported.
      Notification lost;
      lost.path = it->second;
      lost.kinds = kLost;
      lost.is_dir = true;
      if (auto w = wds_.find(it->second); w != wds_.end() && w->second == ev.wd) wds_.erase(w);
      paths_.erase(it);
      pending_.emplace_back(std::move(lost));
      continue;
    }
    const unsigned kinds = kindsOf(ev.mask);
    if (kinds == 0) continue;
    const size_t name_len = ev.len == 0 ? 0 : strnlen(name, ev.len);
    Notification n;
    n.path = name_len == 0 ? it->second
                           : (it->second.ends_with('/') ? it->second : it->second + "/") +
                                 std::string(name, name_len);
    n.kinds = kinds;
    n.is_dir = (ev.mask & IN_ISDIR) != 0;
    pending_.emplace_back(std::move(n));
  }
}

util::Status InotifyNotifier::Close() {
  if (closed_.exchange(true)) return {};
  const uint64_t one = 1;
  // The eventfd cannot be full after a single write, so this cannot fail in practice.
  (void)!write(wake_fd_, &one, sizeof one);
  std::lock_guard read_lock(read_mu_);
  std::lock_guard lock(mu_);
  util::Status status;
  if (close(fd_) != 0) status = util::Fail(util::Error::FromErrno("close notifier", errno));
  close(wake_fd_);
  fd_ = wake_fd_ = -1;
  paths_.clear();
  wds_.clear();
  pending_.clear();
  return status;
}

}  // namespace scanner
