#include "engine/core/events.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace engine
