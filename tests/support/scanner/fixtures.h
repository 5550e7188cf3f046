// Test helpers: collecting callbacks from other threads, and running a piece
// of a test in a child process (to drop root's privileges or change limits).
#ifndef SYNC_ENGINE_TESTS_SUPPORT_SCANNER_FIXTURES_H_
#define SYNC_ENGINE_TESTS_SUPPORT_SCANNER_FIXTURES_H_

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace scanner::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous bound for anything that should happen "soon" on a loaded machine.
constexpr std::chrono::milliseconds kPatience = 15s;

struct Call {
  std::string root;
  std::string path;
  Clock::time_point at;
};

// Thread-safe record of callback calls.
class Recorder {
 public:
  void Add(const std::string& root, const std::string& path) {
    std::lock_guard lock(mu_);
    calls_.push_back(Call{root, path, Clock::now()});
    cv_.notify_all();
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const Call& c : Calls()) out.push_back(c.path);
    return out;
  }

  // Waits until `path` has been recorded; the first call for it, or nullopt after `timeout`.
  std::optional<Call> WaitFor(const std::string& path,
                              std::chrono::milliseconds timeout = kPatience) {
    std::unique_lock lock(mu_);
    std::optional<Call> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const Call& c : calls_) {
        if (c.path == path) {
          found = c;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Waits until at least `n` calls have been recorded.
  bool WaitForCount(size_t n, std::chrono::milliseconds timeout = kPatience) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

// A one-way gate a callback can wait at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Marks the gate as reached and waits (bounded) until it is opened.
  void Pass() {
    std::unique_lock lock(mu_);
    reached_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, kPatience, [&] { return open_; });
  }
  bool WaitReached(std::chrono::milliseconds timeout = kPatience) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return reached_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool reached_ = false;
};

// Outcome of RunInChild.
struct ChildResult {
  int exit_code = -1;  // -1 when the child did not exit normally
  std::string output;  // what the body returned
};

// Runs `body` in a forked child and hands back the text it returns. With
// `as_nobody`, the child first becomes uid/gid 65534, so that permission
// checks apply even when the tests run as root. A body may _exit(77) to say
// the environment does not allow the test.
inline ChildResult RunInChild(const std::function<std::string()>& body, bool as_nobody) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) {
    close(fds[0]);
    if (as_nobody && geteuid() == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    }
    const std::string out = body();
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) _exit(4);
      done += static_cast<size_t>(n);
    }
    close(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  ChildResult result;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) result.output.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

// Moves the calling process (a RunInChild body) into a user and mount
// namespace of its own, mapped to its own user, with every mount private:
// it may then mount and unmount without privileges. False when refused.
inline bool EnterPrivateMounts() {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  auto write_file = [](const char* file, const std::string& text) {
    const int fd = open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
  };
  return write_file("/proc/self/setgroups", "deny") &&
         write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
         write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace scanner::testing

#endif  // SYNC_ENGINE_TESTS_SUPPORT_SCANNER_FIXTURES_H_
