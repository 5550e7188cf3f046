/*
 * Starts a program with posix_spawn and gathers its output and error streams on a background
 * thread each, so that a child not held back never blocks on a full pipe while the test waits for
 * it. Each thread appends to a buffer under a mutex, and the reading calls sleep on a condition
 * variable until a line or the end of the stream arrives. The exit status is polled with waitpid
 * and kept, since a child can be reaped only once.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace testsupport {

// The thread is the last member declared, so the mutex, buffer and flags exist before Run touches
// them.
StreamCollector::StreamCollector(int fd, bool held)
    : fd_(fd), held_(held), thread_([this] { Run(); }) {}

StreamCollector::~StreamCollector() {
  // A collector still held would wait in Run for ever, and the join with it.
  Release();
  thread_.join();
  ::close(fd_);
}

void StreamCollector::Release() {
  std::lock_guard lock(mu_);
  held_ = false;
  cv_.notify_all();
}

void StreamCollector::Run() {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !held_; });
  }
  char buf[65536];
  for (;;) {
    // Read without the lock, so callers can take lines already received while this blocks.
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    // A read error ends the stream just as end of file does.
    if (n <= 0) {
      eof_ = true;
      cv_.notify_all();
      return;
    }
    data_.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
}

std::optional<std::string> StreamCollector::ReadLine(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  size_t lf = std::string::npos;
  cv_.wait_for(lock, timeout, [&] {
    lf = data_.find('\n', consumed_);
    return lf != std::string::npos || eof_;
  });
  if (lf == std::string::npos) return std::nullopt;
  // With "a\nb" received, the first call gives "a" and moves consumed_ to 2; "b" has no LF and is
  // left for ReadAll.
  std::string line = data_.substr(consumed_, lf - consumed_);
  consumed_ = lf + 1;
  return line;
}

std::string StreamCollector::ReadAll(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return eof_; });
  std::string rest = data_.substr(consumed_);
  consumed_ = data_.size();
  return rest;
}

std::string StreamCollector::Received() const {
  std::lock_guard lock(mu_);
  return data_;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's ends out of the child, which would otherwise hold its own
  // input open and never see it end. The dup2 copies on 0, 1 and 2 stay open.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_path.empty()) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, options.stdin_path.c_str(), O_RDONLY, 0);
  }
  // File actions run in the order added, so a relative stdin_path is resolved before the directory
  // changes.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn failed: " + argv[0]);
  stdin_fd_ = in[1];
  if (options.hold_stdout) (void)::fcntl(out[0], F_SETPIPE_SZ, 4096);
  stdout_ = std::make_unique<StreamCollector>(out[0], options.hold_stdout);
  stderr_ = std::make_unique<StreamCollector>(err[0]);
}

ChildProcess::~ChildProcess() {
  CloseStdin();
  if (!status_) {
    if (!Wait(5s)) {
      ::kill(pid_, SIGKILL);
      Wait(10s);
    }
  }
}

bool ChildProcess::Write(std::string_view data) {
  // The child may have exited; a broken pipe must not end the test binary.
  static const bool ignore_sigpipe = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)ignore_sigpipe;
  while (!data.empty()) {
    const ssize_t n = ::write(stdin_fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void ChildProcess::CloseStdin() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

void ChildProcess::Signal(int signo) { ::kill(pid_, signo); }

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      // An exit with 3 gives 3; a death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    // Checked after waitpid, so even a zero timeout polls once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace testsupport
