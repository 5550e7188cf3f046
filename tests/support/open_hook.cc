/*
 * Holds other processes' opens of chosen folders by means of fanotify permission events. Start
 * sets up the group, its marks and an eventfd, then hands them to an object whose thread polls
 * both descriptors. That thread runs the matching actions before it answers an open, and the
 * destructor wakes it through the eventfd.
 */
#include "support/open_hook.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace testsupport {

std::unique_ptr<OpenHook> OpenHook::Start(std::vector<Folder> folders, std::string* why) {
  const int fd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
  if (fd < 0) {
    *why = std::string("fanotify_init: ") + std::strerror(errno);
    return nullptr;
  }
  std::vector<Watched> watched;
  for (Folder& f : folders) {
    struct stat st {};
    if (::stat(f.path.c_str(), &st) != 0 ||
        fanotify_mark(fd, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ONDIR, AT_FDCWD, f.path.c_str()) != 0) {
      *why = "mark " + f.path + ": " + std::strerror(errno);
      close(fd);
      return nullptr;
    }
    // Events bring an open descriptor and not a path, so folders are recognised by device and
    // inode.
    watched.push_back({st.st_dev, st.st_ino, std::move(f.action)});
  }
  const int wake_fd = eventfd(0, EFD_CLOEXEC);
  if (wake_fd < 0) {
    *why = std::string("eventfd: ") + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  return std::make_unique<OpenHook>(Key{}, fd, wake_fd, std::move(watched));
}

OpenHook::OpenHook(Key, int fd, int wake_fd, std::vector<Watched> watched)
    : fd_(fd), wake_fd_(wake_fd), watched_(std::move(watched)), thread_([this] { run(); }) {}

OpenHook::~OpenHook() {
  const uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  // The thread must have finished with both descriptors before they are closed.
  thread_.join();
  // Closing the group lets every open still waiting on it go on.
  close(fd_);
  close(wake_fd_);
}

void OpenHook::run() {
  alignas(fanotify_event_metadata) char buf[4096];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the group, so stopping wins over events still queued.
    if (fds[1].revents != 0) return;
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) continue;
    auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
    for (ssize_t left = n; FAN_EVENT_OK(m, left); m = FAN_EVENT_NEXT(m, left)) {
      if (m->fd < 0) continue;
      struct stat st {};
      // Opens by this process run no action but are still answered below.
      if (m->pid != getpid() && fstat(m->fd, &st) == 0) {
        for (const Watched& w : watched_) {
          if (w.device == st.st_dev && w.inode == st.st_ino) w.action();
        }
      }
      // The opener stays blocked until this write, so it comes after the actions.
      const fanotify_response allow{m->fd, FAN_ALLOW};
      (void)!write(fd_, &allow, sizeof allow);
      close(m->fd);
    }
  }
}

}  // namespace testsupport
