#include "engine/core/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/writer.h"
#include "util/stream.h"
#include "util/thread_priority.h"

namespace engine {
namespace {

// Keeps every line but those naming "refused", whose write fails.
class RefusingOutputStream : public util::StringOutputStream {
 public:
  util::Status Write(std::string_view data) override {
    if (data.find("refused") != std::string_view::npos) return util::Fail("refused by test");
    return StringOutputStream::Write(data);
  }
};

// An event with a report once its line is written: the report comes after
// the line is out, in the order of the lines, whether the sender writes or
// queues (a background thread); a line that could not be written reports
// nothing, as its event never reached the host.
TEST(EventsTest, AWrittenLineIsReportedOnceItIsOut) {
  for (const bool background : {false, true}) {
    SCOPED_TRACE(background ? "queued by a background thread" : "written by the sender");
    RefusingOutputStream out;
    util::StringOutputStream log_out;
    util::Logger log(&log_out);
    ipc::Writer writer(&out);
    Events events(&writer, &log);
    std::mutex mu;
    std::vector<std::string> reported;
    std::thread sender([&] {
      if (background) ASSERT_TRUE(util::LowerThreadPriority());
      ASSERT_EQ(util::ThreadIsBackground(), background);
      for (const char* type : {"first", "refused", "third"}) {
        events.Emit(protocol::Event{type, {}, {}}, [&, type] {
          // The line is out before its report.
          EXPECT_NE(out.contents().find(type), std::string::npos) << type;
          std::lock_guard lock(mu);
          reported.push_back(type);
        });
      }
    });
    sender.join();
    events.Close();
    EXPECT_EQ(reported, (std::vector<std::string>{"first", "third"}));
    EXPECT_EQ(out.contents(), "{\"type\":\"first\"}\n{\"type\":\"third\"}\n");
  }
}

// An output that takes no line until it is let go: a host that stopped
// reading, its pipe full.
class HeldOutputStream : public util::StringOutputStream {
 public:
  util::Status Write(std::string_view data) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !held_; });
    return StringOutputStream::Write(data);
  }
  void LetGo() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = true;
};

// A host that stops reading holds no worker up, whatever its priority,
// until it is kMaxQueuedBytes behind; then the workers wait for it, so what
// the engine keeps for it stays bounded, and nothing is lost.
TEST(EventsTest, AHostThatStopsReadingHoldsNobodyUpUntilItIsFarBehind) {
  HeldOutputStream out;
  util::StringOutputStream log_out;
  util::Logger log(&log_out);
  ipc::Writer writer(&out);
  Events events(&writer, &log);
  const std::string payload(1 << 20, 'x');  // ~1 MiB a line
  const int fits = static_cast<int>(kMaxQueuedBytes / payload.size()) - 1;
  // A worker, not the thread that made the events (the command loop's).
  std::thread([&] {
    for (int i = 0; i < fits; ++i) events.Emit(protocol::Event{"line", {}, payload}, {});
  }).join();

  std::atomic<bool> sent{false};
  std::thread beyond([&] {
    for (int i = 0; i < 3; ++i) events.Emit(protocol::Event{"line", {}, payload}, {});
    sent = true;
  });
  // Generous: a sender that should wait has long had the time not to.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(sent) << "a sender went on although the host is far behind";
  out.LetGo();
  beyond.join();
  events.Close();
  size_t lines = 0;
  for (char c : out.contents()) lines += c == '\n';
  EXPECT_EQ(lines, static_cast<size_t>(fits + 3));
}

}  // namespace
}  // namespace engine
