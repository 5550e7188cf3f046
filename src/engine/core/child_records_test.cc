/*
 * Checks the records against real forked processes and a temporary data directory. One test
 * follows a record from Started to Ended; the other writes record files by hand, as an earlier
 * engine would have left them, and checks which processes and files survive endLeftBehind. Waiting
 * supplies the processes and can tell that one has ended without reaping it, which is left to its
 * destructor.
 */
#include "engine/core/child_records.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "util/process_identity.h"
#include "util/stream.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child that waits until killed; reaped by the destructor.
class Waiting {
 public:
  Waiting() : pid_(::fork()) {
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // The child stays in this loop, so it never returns into the test's own code.
      for (;;) ::pause();
    }
  }
  ~Waiting() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int pid() const { return pid_; }
  uint64_t start() const { return util::ProcessStartTime(pid_).value(); }
  // True once it has ended (ended children of the test stay unreaped zombies).
  bool EndsWithin(std::chrono::seconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    // Looks before it checks the clock, so a limit of 0s still makes one check.
    do {
      // Zeroed because waitid with WNOHANG also returns 0 when nothing has ended; si_pid then
      // stays 0 and does not match.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid_) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

 private:
  pid_t pid_;
};

std::string recordName(int pid, uint64_t start) {
  return std::to_string(pid) + "-" + std::to_string(start);
}

class ChildRecordsTest : public testing::Test {
 protected:
  std::string records_dir() const { return t_.Join(std::string("data/") + kChildrenDir); }

  // The order matters: log_ is built on out_, and records_ refers to log_.
  testsupport::TempDir t_;
  util::StringOutputStream out_;
  util::Logger log_{&out_};
  ChildRecords records_{log_};
};

TEST_F(ChildRecordsTest, RecordsEachChildWhileItRuns) {
  fs::create_directories(t_.Join("data"));
  records_.setDataDir(t_.Join("data"));
  Waiting child;
  records_.Started(child.pid());
  const std::string record = records_dir() + "/" + recordName(child.pid(), child.start());
  EXPECT_TRUE(fs::exists(record));
  records_.Ended(child.pid());
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(ChildRecordsTest, EndsOnlyWhatAnEarlierEngineLeftRunning) {
  fs::create_directories(records_dir());
  Waiting left, reused, own;
  const std::string left_record = t_.WriteFile(
      "data/children/" + recordName(left.pid(), left.start()), "");
  // The id now names a later process than the one recorded.
  const std::string reused_record = t_.WriteFile(
      "data/children/" + recordName(reused.pid(), reused.start() - 1), "");
  const std::string unrelated = t_.WriteFile("data/children/notes.txt", "");
  records_.setDataDir(t_.Join("data"));
  // Its record has the right start time and lies in the scanned folder, so only the entry in open_
  // spares it.
  records_.Started(own.pid());

  // One of four: left matches its start time, reused is off by one, own is in open_ and notes.txt
  // does not parse.
  EXPECT_EQ(records_.endLeftBehind(t_.Join("data")), 1u);
  EXPECT_TRUE(left.EndsWithin(10s));
  EXPECT_FALSE(reused.EndsWithin(0s)) << "a stranger with a reused id was ended";
  EXPECT_FALSE(own.EndsWithin(0s)) << "this engine's own child was ended";
  EXPECT_FALSE(fs::exists(left_record));
  EXPECT_FALSE(fs::exists(reused_record));
  EXPECT_TRUE(fs::exists(unrelated));
  EXPECT_TRUE(fs::exists(records_dir() + "/" + recordName(own.pid(), own.start())));
  EXPECT_NE(out_.contents().find("ended a program a stopped engine left running"),
            std::string::npos);
}

}  // namespace
}  // namespace engine
