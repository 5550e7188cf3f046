// Background work yields the processors and the disk: the built engine's
// preview, video and upkeep workers, its walk and the programs they start
// run at the idle class, the command loop and the rest at the priority the
// engine was started with, and configure's fullSpeed takes that back and
// gives it again at run time. The engine runs as an ordinary user, niced as
// a host may start it: an ordinary user cannot raise a lowered thread.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/engine_session.h"
#include "support/proc_stats.h"
#include "support/temp_dir.h"
#include "support/video/fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::EngineSession;
using testsupport::Json;
using testsupport::TaskSched;

constexpr int kPreviewWorkers = 2;
// The preview workers, the video worker, the upkeep worker and the walk.
constexpr int kBackgroundThreads = kPreviewWorkers + 3;
constexpr int kNice = 5;
constexpr int kIdleDisk = 3 << 13;

class BackgroundPriorityTest : public testing::Test {
 protected:
  BackgroundPriorityTest() {
    fs::create_directories(tmp_.Join("root"));
    clip_ = video::MakePhoneClip(tmp_, "root/clip.mp4", 1);
    // Each program the engine starts notes its class, then is the real one.
    for (const auto& [name, real] :
         {std::pair{"ffmpeg", video::kFfmpeg}, std::pair{"ffprobe", video::kFfprobe}}) {
      wrappers_.push_back(video::WriteScript(
          tmp_, name,
          "echo \"$(cut -d' ' -f19,41 /proc/$$/stat) $(ionice -p $$)\" >> " + Noted() + "\n"
          "exec " + std::string(real) + " \"$@\"\n"));
    }
    for (const auto& p : fs::recursive_directory_iterator(tmp_.path())) {
      fs::permissions(p.path(), fs::perms::all);
    }
    fs::permissions(tmp_.path(), fs::perms::all);
  }

  std::string Noted() const { return tmp_.Join("noted"); }

  // Started as nobody under nice, with two preview workers.
  EngineSession Start() const {
    setenv("SYNC_ENGINE_PREVIEW_WORKERS", std::to_string(kPreviewWorkers).c_str(), 1);
    return EngineSession({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                          "/usr/bin/nice", "-n", std::to_string(kNice)});
  }

  void Configure(EngineSession& s, const std::string& id, bool full_speed) const {
    Json data = {{"dataDir", tmp_.Join("data")},
                 {"ffmpegPath", wrappers_[0]},
                 {"ffprobePath", wrappers_[1]}};
    if (full_speed) data["fullSpeed"] = true;
    s.Send({{"type", "configure"}, {"id", id}, {"data", data}});
    const auto answer = s.UntilAnswer(id);
    ASSERT_FALSE(answer.empty());
    ASSERT_EQ(answer.back()["type"], "configured") << answer.back().dump();
  }

  // Waits until the engine's threads show `idle` threads at the idle class
  // (and the idle disk class), every other one at the inherited class.
  static bool Settles(const EngineSession& s, int idle) {
    return video::WaitUntil(
        [&] {
          const auto tasks = testsupport::TaskScheduling(s.pid());
          const auto lowered = std::ranges::count_if(tasks, [](const TaskSched& t) {
            return t.policy == SCHED_IDLE && t.io == kIdleDisk;
          });
          const auto inherited = std::ranges::count_if(
              tasks, [](const TaskSched& t) { return t.policy == SCHED_OTHER && t.io != kIdleDisk; });
          return lowered == idle && lowered + inherited == std::ssize(tasks);
        },
        10s);
  }

  static std::string Describe(const EngineSession& s) {
    std::string out;
    for (const auto& t : testsupport::TaskScheduling(s.pid())) {
      out += std::to_string(t.tid) + ": nice " + std::to_string(t.nice) + " policy " +
             std::to_string(t.policy) + " io " + std::to_string(t.io) + "\n";
    }
    return out;
  }

  testsupport::TempDir tmp_;
  std::string clip_;
  std::vector<std::string> wrappers_;
};

TEST_F(BackgroundPriorityTest, WorkersAndTheirProgramsAtIdleCommandLoopAsStarted) {
  EngineSession s = Start();
  Configure(s, "cfg", false);
  ASSERT_TRUE(Settles(s, kBackgroundThreads)) << Describe(s);
  const auto tasks = testsupport::TaskScheduling(s.pid());
  for (const auto& t : tasks) {
    EXPECT_EQ(t.nice, kNice) << "nothing goes below, nor above, the niceness inherited\n"
                             << Describe(s);
    if (t.tid == s.pid()) EXPECT_EQ(t.policy, SCHED_OTHER) << "the command loop";
  }

  // The walk and the video worker find the clip; the programs it starts
  // inherit the worker's class.
  s.Send({{"type", "watch"}, {"id", "w"}, {"data", {{"path", tmp_.Join("root")}}}});
  const auto events = s.Until(
      [](const Json& e) { return e["type"] == "preview.generated" || e["type"] == "preview.failed"; },
      60s);
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back()["type"], "preview.generated") << s.Log();
  std::ifstream noted(Noted());
  std::vector<std::string> lines;
  for (std::string line; std::getline(noted, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty()) << "the wrappers ran";
  for (const auto& line : lines) {
    EXPECT_EQ(line, std::to_string(kNice) + " " + std::to_string(SCHED_IDLE) + " idle");
  }

  s.Send({{"type", "ping"}, {"id", "p"}});
  const auto pong = s.UntilAnswer("p");
  ASSERT_FALSE(pong.empty());
  EXPECT_EQ(pong.back()["type"], "pong");
  EXPECT_EQ(s.Finish(), 0);
}

TEST_F(BackgroundPriorityTest, FullSpeedReturnsToTheInheritedClassAndBack) {
  EngineSession s = Start();
  Configure(s, "fast", true);
  ASSERT_TRUE(Settles(s, 0)) << "every thread at the inherited class\n" << Describe(s);
  for (const auto& t : testsupport::TaskScheduling(s.pid())) {
    EXPECT_EQ(t.nice, kNice) << "full speed is the inherited priority, never above\n"
                             << Describe(s);
  }

  // A later configure without it lowers the workers again, and a third one
  // raises them once more: their threads are new ones each time.
  Configure(s, "slow", false);
  ASSERT_TRUE(Settles(s, kBackgroundThreads)) << Describe(s);
  Configure(s, "fast-again", true);
  ASSERT_TRUE(Settles(s, 0)) << Describe(s);

  // At full speed the programs run at the inherited class too.
  s.Send({{"type", "watch"}, {"id", "w"}, {"data", {{"path", tmp_.Join("root")}}}});
  const auto events = s.Until([](const Json& e) { return e["type"] == "preview.generated"; }, 60s);
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back()["type"], "preview.generated") << s.Log();
  std::ifstream noted(Noted());
  int programs = 0;
  for (std::string line; std::getline(noted, line); ++programs) {
    EXPECT_EQ(line.substr(0, line.find(' ', 2)),
              std::to_string(kNice) + " " + std::to_string(SCHED_OTHER))
        << line;
    EXPECT_EQ(line.find("idle"), std::string::npos) << line;
  }
  EXPECT_GT(programs, 0);
  EXPECT_EQ(s.Finish(), 0);
}

}  // namespace
