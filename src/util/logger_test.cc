/*
 * Runs the logger against an in-memory stream and splits the collected text into lines, so that
 * counts and contents can be checked. The shape test matches raw text, since parsing would hide
 * the order of members; the other logger tests parse the lines. The time zone test changes
 * process-wide state and clears it at the end.
 */
#include "util/logger.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace util {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(LoggerTest, RecordShapeAndAttributeOrder) {
  StringOutputStream out;
  Logger log(&out);
  const Error err("open: no such file");
  const std::string path = "/a/<b>";
  log.Error("move: adopt failed", {{"path", path}, {"err", err}, {"round", 2}, {"ok", false}});
  const auto lines = Lines(out.contents());
  ASSERT_EQ(lines.size(), 1u);
  // The time varies from run to run, so only its form is matched; the angle brackets in the path
  // must come out as unicode escapes.
  const std::regex shape(
      R"re(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)","level":"ERROR",)re"
      R"re("msg":"move: adopt failed","path":"/a/\\u003cb\\u003e","err":"open: no such file",)re"
      R"re("round":2,"ok":false\})re");
  EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
}

TEST(LoggerTest, LevelsBelowInfoAreDropped) {
  StringOutputStream out;
  Logger log(&out);
  log.Debug("hidden");
  log.Info("a");
  log.Warn("b");
  const auto lines = Lines(out.contents());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["level"], "INFO");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["level"], "WARN");
}

TEST(LoggerTest, ConcurrentRecordsStayWhole) {
  StringOutputStream out;
  Logger log(&out);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.Info("tick", {{"thread", t}, {"i", i}});
    });
  }
  // Destroying a jthread joins it, so all 8 * 200 = 1600 records are written before the text is
  // read.
  threads.clear();
  const auto lines = Lines(out.contents());
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& line : lines) EXPECT_TRUE(nlohmann::json::accept(line)) << line;
}

TEST(FormatLocalTimeTest, UsesLocalOffset) {
  // 2021-03-04T05:06:07.089Z; the expected text depends on TZ, so set it.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatLocalTimeMillis(1614834367089), "2021-03-04T05:06:07.089Z");
  // POSIX offsets count westward, so CET-1 is one hour ahead of UTC and 05:06 becomes 06:06.
  setenv("TZ", "CET-1", 1);
  tzset();
  EXPECT_EQ(FormatLocalTimeMillis(1614834367089), "2021-03-04T06:06:07.089+01:00");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace util
