// RunProcess on POSIX systems: posix_spawn, pipes and one poll loop.
//
// Two calls here are Linux-only and are what a macOS build swaps out:
// posix_spawn_file_actions_addclosefrom_np (there: POSIX_SPAWN_CLOEXEC_DEFAULT)
// and pidfd_open (there: a kqueue EVFILT_PROC watch). Without a pidfd the
// loop falls back to looking at the child every 10 ms.
#include "video/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>

#include "util/unique_fd.h"

extern char** environ;

namespace video {
namespace {

using util::UniqueFd;

// Bytes taken from one pipe before the loop looks at the clock and the stop
// request again, so that a child writing without pause cannot delay its own kill.
constexpr size_t kReadBurst = 1 << 20;
constexpr int kFallbackPollMs = 10;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// The parent's ends are close-on-exec so that a child started by another
// thread at the same moment does not inherit them; posix_spawn's dup2 gives
// this child its copies without the flag.
util::Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::Fail(util::Error::FromErrno("pipe", errno));
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (::fcntl(p.read.get(), F_SETFL, O_NONBLOCK) != 0) {
    return util::Fail(util::Error::FromErrno("pipe", errno));
  }
  return p;
}

class SpawnFileActions {
 public:
  SpawnFileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  // Each returns 0 or an error number, like the posix_spawn calls.
  int DevNull(int fd, int flags) {
    return ::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", flags, 0);
  }
  int Dup2(int from, int to) { return ::posix_spawn_file_actions_adddup2(&actions_, from, to); }
  int CloseFrom(int fd) { return ::posix_spawn_file_actions_addclosefrom_np(&actions_, fd); }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attr_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  // Every signal back to its default action (an ignored SIGPIPE would
  // otherwise survive exec), nothing blocked, and a new process group so
  // that one kill reaches the program and whatever it starts. glibc keeps
  // its two internal signals (32, 33) ignored; no program can use them.
  int CleanSignalsOwnGroup() {
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &all)) return rc;
    if (int rc = ::posix_spawnattr_setsigmask(&attr_, &none)) return rc;
    if (int rc = ::posix_spawnattr_setpgroup(&attr_, 0)) return rc;
    return ::posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// A started child, owned until it is reaped: whichever way RunProcess
// leaves, the group is killed and the child waited for. The group is only
// ever signalled while the child is unreaped, so its id cannot have been
// handed to another process.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) {
      KillGroup();
      Reap();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  void KillGroup() {
    ::kill(-pid_, SIGKILL);
    // In case the program moved itself to another group.
    ::kill(pid_, SIGKILL);
  }

  // True once the child has ended; it stays unreaped (WNOWAIT).
  bool Ended() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno != EINTR) return true;  // nothing left to wait for
    }
    return info.si_pid == pid_;
  }

  // Waits for the end and gives the wait status.
  int Reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

// One output pipe of the child and where its bytes go.
struct Stream {
  UniqueFd fd;
  std::string* collect = nullptr;
  const std::function<void(std::string_view)>* hand_on = nullptr;

  // Reads what is there, at most kReadBurst bytes; closes the pipe at its end.
  void ReadAvailable() {
    char buf[65536];
    size_t taken = 0;
    while (fd.valid() && taken < kReadBurst) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        const std::string_view piece(buf, static_cast<size_t>(n));
        if (collect != nullptr) collect->append(piece);
        if (hand_on != nullptr && *hand_on) (*hand_on)(piece);
        taken += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        return;
      } else {
        fd.reset();  // end of stream, or an error that ends it just the same
      }
    }
  }
};

int msUntil(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

util::Error startError(const std::string& path, int err) {
  return util::Error::FromErrno("start " + path, err);
}

util::Status exitStatus(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return util::Fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status))
    return util::Fail("killed by signal " + std::to_string(WTERMSIG(status)));
  return util::Fail("ended with wait status " + std::to_string(status));
}

util::Error cancelledError() { return util::Error("cancelled", util::ErrorCode::kCancelled); }
util::Error deadlineError() { return util::Error("deadline exceeded"); }

}  // namespace

ProcessResult RunProcess(const Context& ctx, const std::vector<std::string>& argv,
                         const ProcessOptions& options) {
  ProcessResult result;
  if (argv.empty()) {
    result.status = util::Fail(startError("", EINVAL));
    return result;
  }
  if (ctx.stop.stop_requested()) {
    result.status = util::Fail(cancelledError());
    return result;
  }
  if (Clock::now() >= ctx.deadline) {
    result.status = util::Fail(deadlineError());
    return result;
  }

  const bool out_piped = options.collect_out || options.on_out;
  const bool err_piped = !options.err_to_out && options.collect_err;
  Stream out, err;
  UniqueFd out_write, err_write;
  if (out_piped) {
    auto p = makePipe();
    if (!p) {
      result.status = util::Fail(p.error());
      return result;
    }
    out.fd = std::move(p->read);
    out_write = std::move(p->write);
    if (options.collect_out) out.collect = &result.out;
    out.hand_on = &options.on_out;
  }
  if (err_piped) {
    auto p = makePipe();
    if (!p) {
      result.status = util::Fail(p.error());
      return result;
    }
    err.fd = std::move(p->read);
    err_write = std::move(p->write);
    err.collect = &result.err;
  }
  // A stop request from any thread wakes the poll below through this pipe.
  UniqueFd wake_read, wake_write;
  if (ctx.stop.stop_possible()) {
    auto p = makePipe();
    if (!p) {
      result.status = util::Fail(p.error());
      return result;
    }
    wake_read = std::move(p->read);
    wake_write = std::move(p->write);
  }

  SpawnFileActions actions;
  int rc = actions.DevNull(STDIN_FILENO, O_RDONLY);
  if (rc == 0) {
    rc = out_piped ? actions.Dup2(out_write.get(), STDOUT_FILENO)
                   : actions.DevNull(STDOUT_FILENO, O_WRONLY);
  }
  if (rc == 0) {
    if (options.err_to_out) {
      // Whatever standard output is by now, /dev/null included.
      rc = actions.Dup2(STDOUT_FILENO, STDERR_FILENO);
    } else {
      rc = err_piped ? actions.Dup2(err_write.get(), STDERR_FILENO)
                     : actions.DevNull(STDERR_FILENO, O_WRONLY);
    }
  }
  // The engine's own descriptors (store, notifier, host pipes) stay behind
  // even where they lack close-on-exec.
  if (rc == 0) rc = actions.CloseFrom(STDERR_FILENO + 1);
  SpawnAttributes attributes;
  if (rc == 0) rc = attributes.CleanSignalsOwnGroup();
  if (rc != 0) {
    result.status = util::Fail(startError(argv[0], rc));
    return result;
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // glibc reports a failed exec here, as the error number, not as an exit status.
  rc = ::posix_spawn(&pid, argv[0].c_str(), actions.get(), attributes.get(), args.data(), environ);
  if (rc != 0) {
    result.status = util::Fail(startError(argv[0], rc));
    return result;
  }
  Child child(pid);
  // Only the child holds the write ends now, so end of stream means it (and
  // everything it passed them to) is done writing.
  out_write.reset();
  err_write.reset();

  auto wake = [fd = wake_write.get()] {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  };
  std::optional<std::stop_callback<decltype(wake)>> on_stop;
  if (wake_write.valid()) on_stop.emplace(ctx.stop, wake);

  // Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool ended = false;
  enum class Stop { kNone, kDeadline, kCancelled } stop = Stop::kNone;
  for (;;) {
    if (ended && !out.fd.valid() && !err.fd.valid()) break;
    if (ctx.stop.stop_requested()) {
      stop = Stop::kCancelled;
      break;
    }
    int timeout = msUntil(ctx.deadline);
    if (timeout == 0) {
      stop = Stop::kDeadline;
      break;
    }
    if (!ended && !pidfd.valid() && (timeout < 0 || timeout > kFallbackPollMs)) {
      timeout = kFallbackPollMs;
    }

    pollfd fds[4];
    nfds_t n = 0;
    auto add = [&](const UniqueFd& fd) -> pollfd* {
      if (!fd.valid()) return nullptr;
      fds[n] = pollfd{fd.get(), POLLIN, 0};
      return &fds[n++];
    };
    const pollfd* out_poll = add(out.fd);
    const pollfd* err_poll = add(err.fd);
    add(wake_read);
    const pollfd* exit_poll = ended ? nullptr : add(pidfd);
    if (::poll(fds, n, timeout) < 0 && errno != EINTR) {
      result.status = util::Fail(util::Error::FromErrno("poll", errno));
      break;
    }
    if (out_poll != nullptr && out_poll->revents != 0) out.ReadAvailable();
    if (err_poll != nullptr && err_poll->revents != 0) err.ReadAvailable();
    if (!ended && (!pidfd.valid() || (exit_poll != nullptr && exit_poll->revents != 0)) &&
        child.Ended()) {
      ended = true;
      // Helpers left in the group would hold the pipes open; they go now,
      // while the program's unreaped id still pins the group's id.
      child.KillGroup();
    }
  }

  if (stop != Stop::kNone || !result.status) {
    child.KillGroup();
    // Keep what is already in the pipes (the last error lines, say), without
    // waiting for writers that may have escaped the group.
    out.ReadAvailable();
    err.ReadAvailable();
  }
  const int wait_status = child.Reap();
  if (!result.status) return result;
  if (stop == Stop::kCancelled) {
    result.status = util::Fail(cancelledError());
  } else if (stop == Stop::kDeadline) {
    result.status = util::Fail(deadlineError());
  } else {
    result.status = exitStatus(wait_status);
  }
  return result;
}

}  // namespace video
