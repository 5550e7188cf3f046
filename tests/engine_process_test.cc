// Runs the built engine as a host would: pipes on its standard streams.
#include <signal.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/paths.h"

namespace {

using testsupport::ChildProcess;
using namespace std::chrono_literals;

constexpr auto kWait = 20s;  // generous: sanitizer builds start slowly

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
    lines.push_back(text.substr(start, lf - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Waits until the engine has logged its first record (its signal handling
// is in place) and its main thread is blocked reading standard input.
void WaitStarted(ChildProcess& engine) {
  const auto line = engine.err().ReadLine(kWait);
  ASSERT_TRUE(line);
  ASSERT_NE(line->find("\"msg\":\"sync engine started\""), std::string::npos) << *line;
  const std::string syscall = "/proc/" + std::to_string(engine.pid()) + "/syscall";
  for (int i = 0; i < 4000; ++i) {
    std::ifstream in(syscall);
    std::string number;
    in >> number;
    // Only standard input is waited for there (with the stop signal's pipe).
    if (number == std::to_string(SYS_read) || number == std::to_string(SYS_poll)) return;
    std::this_thread::sleep_for(5ms);
  }
  FAIL() << "the engine never waited for input";
}

TEST(EngineProcessTest, ScriptedSessionExactBytes) {
  ChildProcess engine({testsupport::EngineBinary()});
  engine.Write(
      "{\"type\":\"hello\",\"id\":\"1\"}\n"
      "{\"type\":\"ping\"}\n"
      "{\"type\":\"ping\",\"id\":\"p\"}\n"
      "\n   \t\r\n"
      "{\"type\":\"nope\",\"id\":\"9\"}\n"
      "{\"type\":\"ping\",\"id\":5}\n"
      "null\n"
      "{\"type\":\"shutdown\",\"id\":\"s\"}\n"
      "{\"type\":\"ping\",\"id\":\"never\"}\n");
  EXPECT_EQ(engine.Wait(kWait), 0);
  EXPECT_EQ(engine.out().ReadAll(kWait),
            "{\"type\":\"ready\",\"id\":\"1\",\"data\":{\"engineVersion\":\"dev\",\"protocolVersion\":1}}\n"
            "{\"type\":\"pong\"}\n"
            "{\"type\":\"pong\",\"id\":\"p\"}\n"
            "{\"type\":\"error\",\"id\":\"9\",\"data\":{\"code\":\"unknown_command\","
            "\"message\":\"no handler for command type: nope\"}}\n"
            "{\"type\":\"error\",\"data\":{\"code\":\"bad_request\",\"message\":\"id: expected a "
            "string, got 5\"}}\n"
            "{\"type\":\"error\",\"data\":{\"code\":\"unknown_command\","
            "\"message\":\"no handler for command type: \"}}\n");
  const auto log = SplitLines(engine.err().ReadAll(kWait));
  ASSERT_EQ(log.size(), 3u);
  EXPECT_NE(log[1].find("\"level\":\"INFO\",\"msg\":\"preview workers started\",\"workers\":"),
            std::string::npos)
      << log[1];
  EXPECT_NE(log[2].find("\"level\":\"INFO\",\"msg\":\"shutdown requested; stopping\"}"),
            std::string::npos);
}

TEST(EngineProcessTest, EndOfInputStopsLikeShutdown) {
  ChildProcess engine({testsupport::EngineBinary()});
  engine.Write("{\"type\":\"ping\",\"id\":\"last\"}");  // no final LF
  engine.CloseStdin();
  EXPECT_EQ(engine.Wait(kWait), 0);
  EXPECT_EQ(engine.out().ReadAll(kWait), "{\"type\":\"pong\",\"id\":\"last\"}\n");
  EXPECT_NE(engine.err().ReadAll(kWait).find("input closed; stopping"), std::string::npos);
}

TEST(EngineProcessTest, VersionOnlyAsFirstArgument) {
  for (const std::string flag : {"--version", "-v"}) {
    ChildProcess engine({testsupport::EngineBinary(), flag, "ignored"});
    // Standard input stays open: the version must not wait for it.
    EXPECT_EQ(engine.Wait(kWait), 0) << flag;
    EXPECT_EQ(engine.out().ReadAll(kWait), "dev\n");
    EXPECT_EQ(engine.err().ReadAll(kWait), "");
  }
  ChildProcess engine({testsupport::EngineBinary(), "x", "--version"});
  engine.WriteLine("{\"type\":\"ping\",\"id\":\"1\"}");
  EXPECT_EQ(engine.out().ReadLine(kWait), "{\"type\":\"pong\",\"id\":\"1\"}");
  engine.CloseStdin();
  EXPECT_EQ(engine.Wait(kWait), 0);
}

// An idle engine waiting for its host stops at once on a signal: a host, a
// service manager or a logout never has to wait for another line.
TEST(EngineProcessTest, SignalWhileWaitingStopsAtOnce) {
  for (const int signo : {SIGTERM, SIGINT}) {
    ChildProcess engine({testsupport::EngineBinary()});
    WaitStarted(engine);
    const auto sent = std::chrono::steady_clock::now();
    engine.Signal(signo);
    EXPECT_EQ(engine.Wait(kWait), 0) << "signal " << signo;
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s) << "signal " << signo;
    EXPECT_EQ(engine.out().ReadAll(kWait), "");
    EXPECT_NE(engine.err().ReadAll(kWait).find("context cancelled; stopping"), std::string::npos);
  }
}

TEST(EngineProcessTest, SignalThenEndOfInputExitsZero) {
  ChildProcess engine({testsupport::EngineBinary()});
  WaitStarted(engine);
  engine.Signal(SIGTERM);
  engine.CloseStdin();
  EXPECT_EQ(engine.Wait(kWait), 0);
}

TEST(EngineProcessTest, UnreadableInputExitsOne) {
  // Reading a directory fails with EISDIR: a broken input, not an end of input.
  ChildProcess engine({testsupport::EngineBinary()}, {.stdin_path = "/"});
  EXPECT_EQ(engine.Wait(kWait), 1);
  EXPECT_NE(engine.err().ReadAll(kWait).find("\"msg\":\"engine exited with error\",\"err\":"),
            std::string::npos);
}

TEST(EngineProcessTest, BadInputGetsOneErrorAndTheNextLineIsServed) {
  const int deep = 100000;
  const struct {
    std::string name;
    std::string line;
    std::string want_code = "bad_request";
  } cases[] = {
      {"10 MB id", "{\"type\":\"ping\",\"id\":\"" + std::string(10 << 20, 'x') + "\"\n"},
      {"10 MB line", "{\"type\":\"nope\",\"data\":\"" + std::string(10 << 20, 'x') + "\"}\n"},
      {"payload just under the line cap",
       "{\"type\":\"nope\",\"data\":\"" + std::string((1 << 20) - 64, 'x') + "\"}\n",
       "unknown_command"},
      {"100000 levels", "{\"type\":\"ping\",\"data\":" + std::string(deep, '[') +
                            std::string(deep, ']') + "}\n"},
      {"100000 open objects", std::string(deep, '{') + "\n"},
      {"invalid UTF-8", "{\"type\":\"p\xC3\x28ng\"}\n"},
      {"NUL byte", std::string("{\"type\":\"ping\0\"}\n", 17)},
      {"binary garbage", std::string("\x00\x01\xfe\xff\x80\x7f\x1b[0m\x02", 12) + "\n"},
      {"non-object", "[\"ping\"]\n"},
      {"number", "42\n"},
      {"numeric id", "{\"type\":\"ping\",\"id\":5}\n"},
      {"unterminated", "{\"type\":\"ping\"\n"},
  };
  ChildProcess engine({testsupport::EngineBinary()});
  for (const auto& c : cases) {
    ASSERT_TRUE(engine.Write(c.line)) << c.name;
    ASSERT_TRUE(engine.WriteLine("{\"type\":\"ping\",\"id\":\"after\"}"));
    const auto error = engine.out().ReadLine(kWait);
    ASSERT_TRUE(error) << c.name;
    const auto j = nlohmann::json::parse(*error, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << c.name << ": " << error->substr(0, 200);
    EXPECT_EQ(j["type"], "error") << c.name;
    EXPECT_FALSE(j.contains("id")) << c.name;
    EXPECT_EQ(j["data"]["code"], c.want_code) << c.name;
    EXPECT_LT(error->size(), 4096u) << c.name << ": the error must not echo the input";
    EXPECT_EQ(engine.out().ReadLine(kWait), "{\"type\":\"pong\",\"id\":\"after\"}") << c.name;
  }
  engine.CloseStdin();
  EXPECT_EQ(engine.Wait(kWait), 0);
}

// Peak resident memory of a process in KiB (VmHWM), or -1.
long PeakResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// A line past the cap is read to its end and dropped as it arrives: one
// error, no id, memory about as before, and the next line is served.
TEST(EngineProcessTest, AHugeLineIsSkippedInBoundedMemory) {
  ChildProcess engine({testsupport::EngineBinary()});
  WaitStarted(engine);
  const long before = PeakResidentKiB(engine.pid());
  ASSERT_GT(before, 0);
  const std::string chunk(1 << 20, 'x');
  ASSERT_TRUE(engine.Write("{\"type\":\"ping\",\"id\":\""));
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(engine.Write(chunk));
  ASSERT_TRUE(engine.Write("\"}\n{\"type\":\"ping\",\"id\":\"after\"}\n"));
  EXPECT_EQ(engine.out().ReadLine(kWait),
            "{\"type\":\"error\",\"data\":{\"code\":\"bad_request\",\"message\":"
            "\"line longer than the limit of 1048576 bytes; skipped\"}}");
  EXPECT_EQ(engine.out().ReadLine(kWait), "{\"type\":\"pong\",\"id\":\"after\"}");
  // Held whole, the line alone would have added 128 MiB.
  EXPECT_LT(PeakResidentKiB(engine.pid()) - before, 32 * 1024) << "KiB";
  engine.CloseStdin();
  EXPECT_EQ(engine.Wait(kWait), 0);
}

}  // namespace
