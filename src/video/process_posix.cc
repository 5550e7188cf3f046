// RunProcess on POSIX systems: vfork and exec, pipes and one poll loop.
//
// The child is set up by hand rather than by posix_spawn because it must
// ask to die with the engine before exec, which posix_spawn cannot do: a
// killed engine would leave ffmpeg writing on for minutes. What differs
// between systems in that set-up is in child_setup.h; the one other
// Linux-only call here is pidfd_open (on macOS: a kqueue EVFILT_PROC watch).
// Without a pidfd the loop falls back to looking at the child every 10 ms.
#include "video/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>

#include "util/unique_fd.h"
#include "video/child_setup.h"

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

// Both ends are close-on-exec so that a child started by another thread at
// the same moment does not inherit them; the child's dup2 gives it its
// copies without the flag. The read end does not block, for the poll loop,
// unless `blocking_read`.
util::Result<Pipe> makePipe(bool blocking_read = false) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::Fail(util::Error::FromErrno("pipe", errno));
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (!blocking_read && ::fcntl(p.read.get(), F_SETFL, O_NONBLOCK) != 0) {
    return util::Fail(util::Error::FromErrno("pipe", errno));
  }
  return p;
}

util::Error startError(const std::string& path, int err) {
  return util::Error::FromErrno("start " + path, err);
}

// Everything the child needs between fork and exec, made beforehand: the
// child shares the parent's memory and may only read it.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int in_fd = -1;      // becomes standard input
  int out_fd = -1;     // becomes standard output
  int err_fd = -1;     // becomes standard error; -1: whatever standard output is
  int report_fd = -1;  // a failed start writes its error number here
  pid_t parent = 0;    // the engine, whose end the child must not outlive
  int fd_limit = 0;    // descriptors below this may be open
};

// A child that could not start the program tells why and leaves.
[[noreturn]] void failChild(int report_fd, int err) {
  [[maybe_unused]] ssize_t n = ::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

// The child, from fork to exec: async-signal-safe calls only, and nothing
// written but its own stack and descriptors.
[[noreturn]] void runChild(const ChildPlan& plan) {
  auto fail = [&plan](int err) { failChild(plan.report_fd, err); };
  // A group of its own, so that one kill reaches the program and whatever it starts.
  if (::setpgid(0, 0) != 0) fail(errno);
  // Every signal back to its default action: the engine's handlers must not
  // run here, and an ignored SIGPIPE would survive exec. Signals the system
  // keeps for itself refuse the change; they stay as they are.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  if (!child::DieWithParent(plan.parent)) ::_exit(127);
  if (::dup2(plan.in_fd, STDIN_FILENO) < 0) fail(errno);
  if (::dup2(plan.out_fd, STDOUT_FILENO) < 0) fail(errno);
  if (::dup2(plan.err_fd < 0 ? STDOUT_FILENO : plan.err_fd, STDERR_FILENO) < 0) fail(errno);
  // The engine's own descriptors (store, notifier, host pipes) stay behind
  // even where they lack close-on-exec; the report pipe closes at exec.
  child::CloseFrom(STDERR_FILENO + 1, plan.report_fd, plan.fd_limit);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  failChild(plan.report_fd, errno);
}

// vfork: the child borrows the parent's memory until exec instead of
// copying its page tables, which costs nothing however much memory the
// previews in flight hold. Every signal is blocked for the fork, so no
// handler of the engine runs in the child before it has reset them.
pid_t forkChild(const ChildPlan& plan) {
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::vfork();
  if (pid == 0) runChild(plan);
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return pid;
}

// Starts the child of `plan` and gives its id once it runs the program, or
// the error number of a start that failed (the child then is reaped).
// `report` is the pipe whose write end the plan names; its end of stream
// means exec has happened.
util::Result<pid_t> startChild(const ChildPlan& plan, Pipe report) {
  const pid_t pid = forkChild(plan);
  if (pid < 0) return util::Fail(startError(plan.path, errno));
  report.write.reset();
  int err = 0;
  ssize_t n;
  while ((n = ::read(report.read.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return pid;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return util::Fail(startError(plan.path, n == sizeof err ? err : EIO));
}

// A started child, owned until it is reaped: whichever way RunProcess
// leaves, the group is killed and the child waited for. The group is only
// ever signalled while the child is unreaped, so its id cannot have been
// handed to another process. The tracker, if any, hears of its start and end.
class Child {
 public:
  Child(pid_t pid, ChildTracker* tracker) : pid_(pid), tracker_(tracker) {
    if (tracker_ != nullptr) tracker_->Started(pid_);
  }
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
    if (tracker_ != nullptr) {
      // An ended child keeps its id until reaped; the record goes first.
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
             errno == EINTR) {
      }
      tracker_->Ended(pid_);
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
  ChildTracker* tracker_;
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

  // Opened here, not in the child: the child makes no call it need not.
  UniqueFd dev_null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!dev_null.valid()) {
    result.status = util::Fail(startError(argv[0], errno));
    return result;
  }
  auto report = makePipe(/*blocking_read=*/true);
  if (!report) {
    result.status = util::Fail(report.error());
    return result;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ChildPlan plan;
  plan.path = argv[0].c_str();
  plan.argv = args.data();
  plan.envp = environ;
  plan.in_fd = dev_null.get();
  plan.out_fd = out_piped ? out_write.get() : dev_null.get();
  // With err_to_out, standard error is whatever standard output is by then,
  // /dev/null included.
  plan.err_fd = options.err_to_out ? -1 : err_piped ? err_write.get() : dev_null.get();
  plan.report_fd = report->write.get();
  plan.parent = ::getpid();
  plan.fd_limit = static_cast<int>(std::clamp<long>(::sysconf(_SC_OPEN_MAX), 1024, INT_MAX));
  const auto started = startChild(plan, std::move(*report));
  if (!started) {
    result.status = util::Fail(started.error());
    return result;
  }
  const pid_t pid = *started;
  Child child(pid, ctx.children);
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
