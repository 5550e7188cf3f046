#include "video/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/video/fixtures.h"

namespace video {
namespace {

using namespace std::chrono_literals;

ProcessOptions collectBoth() {
  ProcessOptions o;
  o.collect_out = true;
  o.collect_err = true;
  return o;
}

// The engine ignores SIGPIPE, blocks signals on some threads and holds
// descriptors without close-on-exec (database, notifier, host pipes); none
// of that may reach a tool it starts.
TEST(RunProcessTest, ChildStartsClean) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);  // deliberately without O_CLOEXEC
  const int leaked_a = ::fcntl(pipe_fds[0], F_DUPFD, 100);
  const int leaked_b = ::fcntl(pipe_fds[1], F_DUPFD, 100);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);

  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string want;
  };
  const Case cases[] = {
      {"arguments reach the program as given, no shell",
       {"/usr/bin/printf", "[%s]\n", "a b", "", "$HOME", "'q'", "*", ";echo x"},
       "[a b]\n[]\n[$HOME]\n['q']\n[*]\n[;echo x]\n"},
      {"standard input is /dev/null", {"/usr/bin/readlink", "/proc/self/fd/0"}, "/dev/null\n"},
      // glibc keeps its two internal signals (32 and 33) to itself and
      // refuses to change them; no program can use them, so they are
      // masked out here.
      {"no signal ignored or blocked",
       {"/bin/sh", "-c",
        "grep -E '^Sig(Blk|Ign)' /proc/self/status | while read key mask; do "
        "echo $key $(( 0x$mask & ~0x180000000 )); done"},
       "SigBlk: 0\nSigIgn: 0\n"},
      {"own process group",
       {"/bin/sh", "-c",
        "read pid comm state ppid pgrp rest < /proc/$$/stat; [ \"$pid\" = \"$pgrp\" ] && echo own"},
       "own\n"},
      {"no descriptor beyond 0-2",
       {"/bin/sh", "-c",
        "for fd in 3 " + std::to_string(leaked_a) + " " + std::to_string(leaked_b) +
            "; do [ -e /proc/$$/fd/$fd ] && echo open $fd; done; echo checked"},
       "checked\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = RunProcess(Context{}, c.argv, collectBoth());
    ASSERT_TRUE(r.status.has_value()) << r.status.error().message() << " " << r.err;
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.err, "");
  }

  ::close(leaked_a);
  ::close(leaked_b);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  EXPECT_TRUE(NoChildren());
}

TEST(RunProcessTest, RunFailureTexts) {
  testsupport::TempDir dir;
  const std::string not_executable = dir.WriteFile("plain.txt", "hello\n");
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string want;  // empty: success
  };
  const Case cases[] = {
      {"success", {"/bin/true"}, ""},
      {"non-zero exit", {"/bin/sh", "-c", "exit 3"}, "exit status 3"},
      {"signal", {"/bin/sh", "-c", "kill -SEGV $$"}, "killed by signal 11"},
      {"missing program",
       {"/nonexistent/ffprobe", "-version"},
       "start /nonexistent/ffprobe: No such file or directory"},
      {"not executable", {not_executable}, "start " + not_executable + ": Permission denied"},
      {"relative names are not searched for", {"true"}, "start true: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = RunProcess(Context{}, c.argv, collectBoth());
    if (c.want.empty()) {
      EXPECT_TRUE(r.status.has_value()) << r.status.error().message();
    } else {
      ASSERT_FALSE(r.status.has_value());
      EXPECT_EQ(r.status.error().message(), c.want);
      EXPECT_FALSE(r.status.error().Is(util::ErrorCode::kCancelled));
    }
  }
  EXPECT_TRUE(NoChildren());
}

// A child that fills one pipe while the parent waits on the other would
// block for ever; 4 MB on each is far beyond a pipe's buffer.
TEST(RunProcessTest, ReadsBothStreamsWhileTheChildRuns) {
  ProcessOptions options = collectBoth();
  std::string handed_on;
  options.on_out = [&](std::string_view piece) { handed_on.append(piece); };
  const ProcessResult r = RunProcess(
      Context{}.WithTimeout(120s),
      {"/bin/sh", "-c",
       "head -c 4000000 /dev/zero; head -c 4000000 /dev/zero >&2; echo end; echo end >&2"},
      options);
  ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
  EXPECT_EQ(r.out.size(), 4000004u);
  EXPECT_EQ(r.err.size(), 4000004u);
  EXPECT_TRUE(r.out.ends_with("end\n"));
  EXPECT_TRUE(r.err.ends_with("end\n"));
  EXPECT_EQ(handed_on, r.out);
}

TEST(RunProcessTest, ErrorIntoOutputKeepsTheOrderWritten) {
  ProcessOptions options;
  options.collect_out = true;
  options.err_to_out = true;
  const ProcessResult r = RunProcess(
      Context{}, {"/bin/sh", "-c", "echo one; echo two >&2; echo three; echo four >&2"}, options);
  ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
  EXPECT_EQ(r.out, "one\ntwo\nthree\nfour\n");
}

TEST(RunProcessTest, StreamsNotAskedForAreDiscarded) {
  const ProcessResult r =
      RunProcess(Context{}, {"/bin/sh", "-c", "echo out; echo err >&2"}, ProcessOptions{});
  ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// The script starts a helper that, like the script, holds `fifo` open: while
// anything of the run is alive the FIFO has a reader. It prints "ready" once
// both hold it.
std::vector<std::string> holdFifoAndHang(const std::string& fifo) {
  return {"/bin/sh", "-c",
          "exec 3<>'" + fifo + "'; sleep 1000 & echo ready; echo some error >&2; sleep 1000"};
}

TEST(RunProcessTest, DeadlineKillsTheProgramAndWhatItStarted) {
  testsupport::TempDir dir;
  const std::string fifo = MakeFifo(dir, "alive");
  const auto start = Clock::now();
  const ProcessResult r =
      RunProcess(Context{}.WithTimeout(3s), holdFifoAndHang(fifo), collectBoth());
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().message(), "deadline exceeded");
  EXPECT_FALSE(r.status.error().Is(util::ErrorCode::kCancelled));
  EXPECT_EQ(r.out, "ready\n");  // the helper had started before the deadline
  EXPECT_EQ(r.err, "some error\n");
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 20s);
  EXPECT_TRUE(WaitUntil([&] { return !FifoHasReader(fifo); }, 10s)) << "a helper survived";
  EXPECT_TRUE(NoChildren());
}

TEST(RunProcessTest, StopRequestKillsAtOnce) {
  testsupport::TempDir dir;
  const std::string fifo = MakeFifo(dir, "alive");
  std::stop_source stop;
  std::atomic<bool> ready = false;
  ProcessOptions options = collectBoth();
  options.on_out = [&](std::string_view piece) {
    if (piece.find("ready") != std::string_view::npos) ready = true;
  };
  // The request comes from another thread, as the engine's shutdown does.
  std::jthread canceller([&] {
    if (WaitUntil([&] { return ready.load(); }, 60s)) stop.request_stop();
  });
  const auto start = Clock::now();
  const ProcessResult r = RunProcess(Context{stop.get_token()}, holdFifoAndHang(fifo), options);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().message(), "cancelled");
  EXPECT_TRUE(r.status.error().Is(util::ErrorCode::kCancelled));
  EXPECT_TRUE(ready);
  EXPECT_LT(took, 30s);
  EXPECT_TRUE(WaitUntil([&] { return !FifoHasReader(fifo); }, 10s)) << "a helper survived";
  EXPECT_TRUE(NoChildren());
}

TEST(RunProcessTest, NothingStartsOnceStoppedOrPastTheDeadline) {
  testsupport::TempDir dir;
  std::stop_source stopped;
  stopped.request_stop();
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stopped" : "past the deadline");
    const Context ctx = stop ? Context{stopped.get_token()} : Context{{}, Clock::now() - 1s};
    const std::string marker = dir.Join(stop ? "stopped" : "late");
    const ProcessResult r = RunProcess(ctx, {"/usr/bin/touch", marker}, ProcessOptions{});
    ASSERT_FALSE(r.status.has_value());
    EXPECT_EQ(r.status.error().message(), stop ? "cancelled" : "deadline exceeded");
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

// A helper that outlives the program would keep the output pipe open and
// make the caller wait for it; it is killed when the program ends.
TEST(RunProcessTest, HelpersAreKilledWhenTheProgramEnds) {
  testsupport::TempDir dir;
  const std::string fifo = MakeFifo(dir, "alive");
  const auto start = Clock::now();
  const ProcessResult r = RunProcess(
      Context{}.WithTimeout(60s),
      {"/bin/sh", "-c", "exec 3<>'" + fifo + "'; sleep 1000 & echo done"}, collectBoth());
  ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
  EXPECT_EQ(r.out, "done\n");
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_TRUE(WaitUntil([&] { return !FifoHasReader(fifo); }, 10s)) << "the helper survived";
  EXPECT_TRUE(NoChildren());
}

// A process killed while it runs a program takes the program with it: an
// engine killed during a transcode must not leave ffmpeg writing on.
TEST(RunProcessTest, TheProgramDiesWithTheProcessThatStartedIt) {
  testsupport::TempDir dir;
  const std::string fifo = MakeFifo(dir, "alive");
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    // No helper: one it started itself would be its own child, not ours.
    (void)RunProcess(Context{}, {"/bin/sh", "-c", "exec 3<>'" + fifo + "'; exec sleep 1000"},
                     ProcessOptions{});
    ::_exit(0);
  }
  const bool started = WaitUntil([&] { return FifoHasReader(fifo); }, 60s);
  ::kill(starter, SIGKILL);
  ::waitpid(starter, nullptr, 0);
  ASSERT_TRUE(started);
  EXPECT_TRUE(WaitUntil([&] { return !FifoHasReader(fifo); }, 10s))
      << "the program outlived the process that started it";
}

TEST(RunProcessTest, RunsFromSeveralThreadsAtOnce) {
  constexpr int kThreads = 6;
  std::string outs[kThreads];
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&outs, i] {
        ProcessOptions options;
        options.collect_out = true;
        for (int k = 0; k < 10; ++k) {
          const ProcessResult r = RunProcess(Context{}.WithTimeout(60s),
                                             {"/usr/bin/printf", "%s", std::to_string(i)}, options);
          if (r.status) outs[i] += r.out;
        }
      });
    }
  }
  for (int i = 0; i < kThreads; ++i)
    EXPECT_EQ(outs[i], std::string(10, static_cast<char>('0' + i)));
  EXPECT_TRUE(NoChildren());
}

}  // namespace
}  // namespace video
