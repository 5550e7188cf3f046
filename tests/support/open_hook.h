// A test's action run at the moment another process opens a given folder,
// while that open waits: a change made there lands at one exact point of
// the engine's walk (between listing a folder and going into the next one),
// with no race to win. Uses the system's permission events on opens, which
// need an administrator's privilege.
#ifndef SYNC_ENGINE_TESTS_SUPPORT_OPEN_HOOK_H_
#define SYNC_ENGINE_TESTS_SUPPORT_OPEN_HOOK_H_

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class OpenHook {
  struct Key {};  // restricts construction to Start
  struct Watched {
    dev_t device;
    ino_t inode;
    std::function<void()> action;
  };

 public:
  struct Folder {
    std::string path;
    std::function<void()> action;  // runs on the hook's thread, the open waiting
  };

  // Starts calling each folder's action whenever a process other than this
  // one opens that folder. Null, with the reason in `why`, when the system
  // refuses (no privilege, no support for permission events).
  static std::unique_ptr<OpenHook> Start(std::vector<Folder> folders, std::string* why);

  OpenHook(Key, int fd, int wake_fd, std::vector<Watched> watched);
  // Stops; an open waiting for its action goes on.
  ~OpenHook();
  OpenHook(const OpenHook&) = delete;
  OpenHook& operator=(const OpenHook&) = delete;

 private:
  void run();

  int fd_;
  int wake_fd_;
  std::vector<Watched> watched_;
  std::jthread thread_;  // last: reads the fields above
};

}  // namespace testsupport

#endif  // SYNC_ENGINE_TESTS_SUPPORT_OPEN_HOOK_H_
