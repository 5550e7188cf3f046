/*
 * Checks the exact bytes Writer produces, that it passes on a failed write, and that lines from
 * several threads stay whole. The threaded tests give each thread a letter of its own and fill a
 * long field with it, then split the output at LF and parse every line: torn or mixed lines would
 * break the JSON, the letters or the line count.
 */
#include "ipc/writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "protocol/types.h"

namespace ipc {
namespace {

TEST(WriterTest, EnvelopeShapes) {
  util::StringOutputStream out;
  Writer w(&out);
  ASSERT_TRUE(w.Emit("pong", "7"));
  ASSERT_TRUE(w.Emit("pong", ""));
  ASSERT_TRUE(w.Emit("scan.complete", "", protocol::ScanCompleteData{"/r", 0}));
  ASSERT_TRUE(w.Emit("error", "9", protocol::ErrorData{"bad_request", "a<b>&c"}));
  EXPECT_EQ(out.contents(),
            "{\"type\":\"pong\",\"id\":\"7\"}\n"
            "{\"type\":\"pong\"}\n"
            "{\"type\":\"scan.complete\",\"data\":{\"root\":\"/r\",\"count\":0}}\n"
            "{\"type\":\"error\",\"id\":\"9\",\"data\":{\"code\":\"bad_request\","
            "\"message\":\"a\\u003cb\\u003e\\u0026c\"}}\n");
}

class BrokenOutputStream : public util::OutputStream {
 public:
  util::Status Write(std::string_view) override {
    return util::Fail(util::Error::FromErrno("write", EPIPE));
  }
};

TEST(WriterTest, WriteFailureIsReturned) {
  BrokenOutputStream out;
  Writer w(&out);
  const auto st = w.Emit("pong", "1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sys_errno(), EPIPE);
}

// Counts writes so the test can see that one line is one write.
class CountingOutputStream : public util::StringOutputStream {
 public:
  util::Status Write(std::string_view data) override {
    ++writes;
    return StringOutputStream::Write(data);
  }
  std::atomic<int> writes{0};
};

TEST(WriterTest, ConcurrentEmittersGiveWholeLines) {
  CountingOutputStream out;
  Writer w(&out);
  const int threads = 8, per_thread = 300;
  {
    // The jthreads join when this scope ends, so all writes are done before the counter and the
    // contents are read.
    std::vector<std::jthread> emitters;
    for (int t = 0; t < threads; ++t) {
      emitters.emplace_back([&w, t] {
        // Thread 2, for example, sends 2002 times 'c', so both the length and the letter tell the
        // threads apart.
        const std::string long_path(2000 + t, static_cast<char>('a' + t));
        for (int i = 0; i < per_thread; ++i) {
          (void)w.Emit("file.discovered", "", protocol::FileData{"/r", long_path, "x", ".jpg", i});
        }
      });
    }
  }
  EXPECT_EQ(out.writes.load(), threads * per_thread);
  std::istringstream lines(out.contents());
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // With exceptions turned off, a line that does not parse gives a discarded value, which the
    // next check reports.
    const auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line.substr(0, 80);
    const std::string path = j["data"]["path"];
    EXPECT_EQ(path, std::string(path.size(), path[0]));
  }
  EXPECT_EQ(count, threads * per_thread);
}

// A line of over 70000 bytes is more than a pipe takes atomically, so the kernel alone would not
// keep concurrent lines apart; the writer's lock has to.
TEST(WriterTest, ConcurrentLinesLongerThanAnAtomicPipeWriteStayWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string received;
  // Must run beside the emitters: the 200 lines come to some 14 MB, and a full pipe would block
  // them for ever if nobody read.
  std::jthread drain([&] {
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, n);
  });
  {
    util::FdOutputStream out(fds[1]);
    Writer w(&out);
    std::vector<std::jthread> emitters;
    for (int t = 0; t < 4; ++t) {
      emitters.emplace_back([&w, t] {
        const protocol::RootData big{std::string(70000, static_cast<char>('a' + t))};
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(w.Emit("x", "", big));
      });
    }
  }
  // Closing the write end lets the drain loop see the end of the data. Joining first would wait
  // for ever, and `received` may be read only after the join.
  close(fds[1]);
  drain.join();
  close(fds[0]);
  std::istringstream lines(received);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded());
    const std::string root = j["data"]["root"];
    EXPECT_EQ(root, std::string(70000, root[0]));
  }
  EXPECT_EQ(count, 200);
}

}  // namespace
}  // namespace ipc
