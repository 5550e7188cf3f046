/*
 * Checks that lowering a thread's priority touches that thread alone, keeps its niceness and
 * passes to whatever it starts. The tests change priorities only inside OnThread, on a thread that
 * ends at once, because an ordinary user cannot take a thread out of the idle class again and the
 * runner's own thread must stay as it was. What the thread saw comes back as a value, and the
 * expectations run on the runner's thread.
 */
#include "util/thread_priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace util {
namespace {

constexpr int kIdleDisk = 3 << 13;  // the idle I/O class, level 0

// The priority of a thread as another thread reads it.
ThreadPriority PriorityOf(pid_t tid) {
  // Asks the kernel directly, so the code under test does not vouch for itself; a failed disk
  // query stays -1 here, where CurrentThreadPriority would give 0.
  return ThreadPriority{::sched_getscheduler(tid), ::getpriority(PRIO_PROCESS, tid),
                        static_cast<int>(::syscall(SYS_ioprio_get, 1, tid))};
}

// Runs `fn` on a new thread and gives what it returned.
template <class Fn>
auto OnThread(Fn fn) {
  // The result type must be default-constructible and assignable. The join orders the thread's
  // write before the return.
  decltype(fn()) out{};
  std::thread([&] { out = fn(); }).join();
  return out;
}

TEST(ThreadPriorityTest, LowersOnlyTheCallingThread) {
  const ThreadPriority before = CurrentThreadPriority();
  const bool lowered = OnThread([] {
    const bool ok = LowerThreadPriority().has_value() && LowerThreadPriority().has_value();
    return ok && ThreadIsBackground();
  });
  EXPECT_TRUE(lowered) << "and lowering twice is no error";
  EXPECT_EQ(CurrentThreadPriority(), before) << "the caller of the thread is untouched";
  EXPECT_FALSE(ThreadIsBackground());
}

TEST(ThreadPriorityTest, BackgroundClassIsReadBackAndNicenessKept) {
  // A thread niced as a host may nice the engine: lowering keeps its niceness.
  const auto got = OnThread([] {
    (void)::setpriority(PRIO_PROCESS, 0, ::getpriority(PRIO_PROCESS, 0) + 3);
    // Read back rather than computed, since niceness stops at 19: 18 + 3 gives 19.
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    (void)LowerThreadPriority();
    const ThreadPriority seen = PriorityOf(static_cast<pid_t>(::gettid()));
    return std::pair{nice, seen};
  });
  EXPECT_EQ(got.second.policy, SCHED_IDLE);
  EXPECT_EQ(got.second.nice, got.first);
  EXPECT_EQ(got.second.io, kIdleDisk);
}

TEST(ThreadPriorityTest, ThreadsAndProgramsStartedByALoweredThreadStartLowered) {
  const auto got = OnThread([] {
    (void)LowerThreadPriority();
    ThreadPriority inner;
    std::thread([&] { inner = PriorityOf(static_cast<pid_t>(::gettid())); }).join();
    // A program's class, as the child of fork and exec sees it.
    const pid_t child = ::fork();
    // The child leaves through _exit, so it runs none of the test runner's exit handlers.
    if (child == 0) {
      const bool idle = ::sched_getscheduler(0) == SCHED_IDLE &&
                        ::syscall(SYS_ioprio_get, 1, 0) == kIdleDisk;
      ::_exit(idle ? 0 : 1);
    }
    // Should waitpid fail, -1 stays, which WIFEXITED rejects, so the test fails.
    int status = -1;
    ::waitpid(child, &status, 0);
    return std::pair{inner, status};
  });
  EXPECT_EQ(got.first.policy, SCHED_IDLE);
  EXPECT_EQ(got.first.io, kIdleDisk);
  EXPECT_TRUE(WIFEXITED(got.second) && WEXITSTATUS(got.second) == 0);
}

TEST(ThreadPriorityTest, DiskAloneGoesIdleAndBack) {
  const auto got = OnThread([] {
    const ThreadPriority before = CurrentThreadPriority();
    const bool lowered = LowerThreadDisk().has_value();
    const ThreadPriority during = CurrentThreadPriority();
    const bool restored = RestoreThreadDisk(before).has_value();
    return std::tuple{before, lowered, during, restored, CurrentThreadPriority()};
  });
  const auto& [before, lowered, during, restored, after] = got;
  ASSERT_TRUE(lowered && restored);
  EXPECT_EQ(during.io, kIdleDisk);
  EXPECT_EQ(during.policy, before.policy) << "the processor class stays";
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace util
