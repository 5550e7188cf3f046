#include "util/process_identity.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace util {
namespace {

using namespace std::chrono_literals;

TEST(ProcStatTest, FieldsAfterAnyProcessName) {
  // Fields 6 to 21 are placeholders; 22 is the start time.
  const std::string tail = " 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 987654 23 24";
  const struct {
    std::string line;
    std::optional<ProcStat> want;
  } cases[] = {
      {"42 (ffmpeg) S 7 42" + tail, ProcStat{'S', 7, 42, 987654}},
      {"42 (a) b (c)) Z 1 40" + tail, ProcStat{'Z', 1, 40, 987654}},
      {"42 (x y) R 7 42 6 7", std::nullopt},  // cut short
      {"42 ffmpeg S 7 42" + tail, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = ParseProcStat(c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->state, c.want->state) << c.line;
    EXPECT_EQ(got->ppid, c.want->ppid) << c.line;
    EXPECT_EQ(got->pgrp, c.want->pgrp) << c.line;
    EXPECT_EQ(got->start, c.want->start) << c.line;
  }
}

// A child that waits, in a process group of its own, until killed.
pid_t startWaitingChild() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    for (;;) ::pause();
  }
  return pid;
}

// True once `pid` has ended (it is reaped here), within a generous bound.
bool endsWithin(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ProcessIdentityTest, KillsOnlyTheProcessThatStartedThen) {
  const pid_t child = startWaitingChild();
  ASSERT_GT(child, 0);
  const auto start = ProcessStartTime(child);
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(ProcessStartTime(child), start) << "the same process, the same start";

  // A record whose start time differs names an earlier holder of the id.
  EXPECT_FALSE(KillIfStartedAt(child, *start + 1));
  EXPECT_EQ(::kill(child, 0), 0) << "a stranger with a reused id was signalled";

  EXPECT_TRUE(KillIfStartedAt(child, *start));
  EXPECT_TRUE(endsWithin(child, std::chrono::seconds(10)));
  EXPECT_FALSE(ProcessStartTime(child).has_value());
  EXPECT_FALSE(KillIfStartedAt(child, *start)) << "nothing left to end";
}

}  // namespace
}  // namespace util
