/*
 * Drives the engine's command loop in memory: JSON commands, one per line, go in through a string
 * stream, and the tests compare the event lines that come out and search the log for expected
 * messages. Run blocks until the input ends, a shutdown command arrives, a cancellation is seen or
 * a read fails, so output and log are complete enough to check once it returns. Streams that fail
 * on purpose cover the error paths. The remaining tests check how Settings turns unset or unusable
 * values into defaults, and that the engine and its parts share one Settings object.
 */
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/types.h"
#include "util/machine.h"

namespace engine {
namespace {

// Member order matters: engine is built from the addresses of in, out and log, so it is declared
// last, which also destroys it before the streams and logger it uses.
struct Harness {
  explicit Harness(std::string input) : in(std::move(input)) {}
  util::StringInputStream in;
  util::StringOutputStream out;
  util::StringOutputStream err;
  util::Logger log{&err};
  std::unique_ptr<Engine> engine = Engine::New("dev", &in, &out, &log);
};

TEST(EngineTest, AnswersBuiltinsUnknownAndUndecodable) {
  Harness h(
      "{\"type\":\"hello\",\"id\":\"1\"}\n"
      "{\"type\":\"hello\",\"id\":\"2\",\"data\":{\"ignored\":true}}\n"
      "{\"type\":\"ping\"}\n"
      "{\"type\":\"nope\",\"id\":\"9\"}\n"
      "not json\n"
      "{\"type\":\"ping\",\"id\":\"7\"}\n");
  ASSERT_TRUE(h.engine->Run({}));
  // Whole-string comparison fixes the order of the answers and of the JSON keys. A command without
  // an id gets an event without one, and data sent with hello changes nothing. The undecodable
  // line costs one error event and the loop carries on, since the ping after it is answered. Its
  // parse error is at column 2 because "n" could begin null, but "no" cannot.
  EXPECT_EQ(h.out.contents(),
            "{\"type\":\"ready\",\"id\":\"1\",\"data\":{\"engineVersion\":\"dev\",\"protocolVersion\":1}}\n"
            "{\"type\":\"ready\",\"id\":\"2\",\"data\":{\"engineVersion\":\"dev\",\"protocolVersion\":1}}\n"
            "{\"type\":\"pong\"}\n"
            "{\"type\":\"error\",\"id\":\"9\",\"data\":{\"code\":\"unknown_command\","
            "\"message\":\"no handler for command type: nope\"}}\n"
            "{\"type\":\"error\",\"data\":{\"code\":\"bad_request\",\"message\":\"invalid JSON: parse "
            "error at line 1, column 2: syntax error while parsing value - invalid literal; last "
            "read: 'no'\"}}\n"
            "{\"type\":\"pong\",\"id\":\"7\"}\n");
  const std::string log = h.err.contents();
  // The closing brace in the pattern requires protocol to be the last field of the log record.
  EXPECT_NE(log.find("\"msg\":\"sync engine started\",\"version\":\"dev\",\"protocol\":1}"),
            std::string::npos);
  EXPECT_NE(log.find("\"msg\":\"input closed; stopping\""), std::string::npos);
}

TEST(EngineTest, ShutdownStopsBeforeLaterLines) {
  Harness h("{\"type\":\"shutdown\",\"id\":\"s\"}\n{\"type\":\"ping\"}\n");
  ASSERT_TRUE(h.engine->Run({}));
  // Empty output shows two things: shutdown has no answering event, even with an id, and the ping
  // queued behind it is not handled.
  EXPECT_EQ(h.out.contents(), "");
  EXPECT_NE(h.err.contents().find("shutdown requested; stopping"), std::string::npos);
  EXPECT_TRUE(h.engine->Close());
  // Closing twice must succeed both times, so callers need not track whether the engine is already
  // closed.
  EXPECT_TRUE(h.engine->Close());
}

TEST(EngineTest, CancellationIsTestedBeforeEachRead) {
  Harness h("{\"type\":\"ping\"}\n");
  std::stop_source cancel;
  // Requested before Run starts, so the waiting ping can go unanswered only if the token is tested
  // ahead of the first read.
  cancel.request_stop();
  const auto st = h.engine->Run(util::Cancellation(cancel.get_token()));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(util::ErrorCode::kCancelled));
  EXPECT_EQ(h.out.contents(), "") << "nothing is read once cancelled";
  EXPECT_NE(h.err.contents().find("context cancelled; stopping"), std::string::npos);
}

TEST(EngineTest, HandlerFailureBecomesBadRequestAndRegisterReplaces) {
  Harness h("{\"type\":\"x\",\"id\":\"a\"}\n{\"type\":\"ping\",\"id\":\"b\"}\n");
  // The error carries no code of its own; the loop turns it into a bad_request event under the
  // command's id and moves on to the next line.
  h.engine->Register("x", [](const protocol::Command&) -> util::Status {
    return util::Fail("path is required");
  });
  // Registering a built-in's name replaces its handler: the expected output has one custom event
  // for id b and no pong. The lambda may hold h by reference because h outlives the Run call that
  // invokes it.
  h.engine->Register("ping", [&h](const protocol::Command& c) -> util::Status {
    h.engine->Emit("custom", c.id, protocol::RootData{c.type});
    return {};
  });
  ASSERT_TRUE(h.engine->Run({}));
  EXPECT_EQ(h.out.contents(),
            "{\"type\":\"error\",\"id\":\"a\",\"data\":{\"code\":\"bad_request\","
            "\"message\":\"path is required\"}}\n"
            "{\"type\":\"custom\",\"id\":\"b\",\"data\":{\"root\":\"ping\"}}\n");
}

// Fails each write with the chosen errno and keeps none of the text, so a test using it has to
// look at the log.
class BrokenOutputStream : public util::OutputStream {
 public:
  explicit BrokenOutputStream(int err) : err_(err) {}
  util::Status Write(std::string_view) override {
    return util::Fail(util::Error::FromErrno("write", err_));
  }

 private:
  int err_;
};

// A failed write is logged and the loop goes on; an output whose reader is
// gone is said once and handed to the embedder, which decides to stop.
TEST(EngineTest, FailedEventWritesAreLoggedAndAClosedOutputIsReportedOnce) {
  // Both inputs trigger two events, one for ping and one for hello. With EIO each failure is
  // logged, giving two records and no callback; with EPIPE the first failure gives one record and
  // one callback, and the second adds neither.
  const struct {
    int err;
    const char* logged;
    size_t times_logged;
    int host_gone;
  } cases[] = {
      {EIO, "\"msg\":\"failed to emit event\"", 2, 0},
      {EPIPE, "\"msg\":\"host closed its end of the output; stopping\"", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    util::StringInputStream in("{\"type\":\"ping\"}\n{\"type\":\"hello\"}\n");
    BrokenOutputStream out(c.err);
    util::StringOutputStream err;
    util::Logger log(&err);
    auto engine = Engine::New("dev", &in, &out, &log);
    int host_gone = 0;
    // The callback only counts and does not cancel, so the loop runs on to the end of its input,
    // as the last check confirms.
    engine->OnHostGone([&host_gone] { ++host_gone; });
    ASSERT_TRUE(engine->Run({}));
    const std::string logged = err.contents();
    size_t times = 0;
    // Restarting one character past each hit finds every occurrence and guarantees progress.
    for (size_t at = logged.find(c.logged); at != std::string::npos;
         at = logged.find(c.logged, at + 1)) {
      ++times;
    }
    EXPECT_EQ(times, c.times_logged) << logged;
    EXPECT_EQ(host_gone, c.host_gone);
    EXPECT_NE(logged.find("input closed; stopping"), std::string::npos);
  }
}

class FailingInputStream : public util::InputStream {
 public:
  util::Result<size_t> Read(char*, size_t) override {
    return util::Fail(util::Error::FromErrno("read", EIO));
  }
};

TEST(EngineTest, BrokenInputEndsTheLoopWithItsError) {
  FailingInputStream in;
  util::StringOutputStream out, err;
  util::Logger log(&err);
  auto engine = Engine::New("dev", &in, &out, &log);
  const auto st = engine->Run({});
  ASSERT_FALSE(st);
  // The errno of the failed read must reach Run's caller unchanged, not just a generic failure.
  EXPECT_EQ(st.error().sys_errno(), EIO);
  EXPECT_EQ(out.contents(), "") << "a dead input must not turn into a stream of error events";
}

TEST(EngineTest, SettingsDefaultsApplyWhereRead) {
  Settings s;
  EXPECT_EQ(s.WatchDelay(), std::chrono::milliseconds(300));
  EXPECT_EQ(s.StableProbe(), std::chrono::milliseconds(400));
  EXPECT_EQ(s.RetryBase(), std::chrono::seconds(15));
  EXPECT_EQ(s.RootPollInterval(), std::chrono::seconds(5));
  EXPECT_EQ(s.MaxAttempts(), 5);
  // A negative duration counts as unset: WatchDelay() still gives 300 ms while the field itself
  // keeps -1. Defaults are applied by the accessors and not written back.
  s.watch_delay = std::chrono::milliseconds(-1);
  s.stable_probe = std::chrono::milliseconds(20);
  s.max_upload_attempts = 2;
  EXPECT_EQ(s.WatchDelay(), std::chrono::milliseconds(300));
  EXPECT_EQ(s.StableProbe(), std::chrono::milliseconds(20));
  EXPECT_EQ(s.MaxAttempts(), 2);
  EXPECT_EQ(s.watch_delay, std::chrono::milliseconds(-1)) << "the zero value is never replaced";
}

TEST(EngineTest, PreviewPoolSizeAndBudget) {
  Settings s;
  // Unset, the pool follows the processor count within 1 to 8, so 16 processors give 8 workers.
  EXPECT_EQ(s.PreviewWorkers(), std::clamp(util::UsableProcessors(), 1, 8));
  const int64_t quarter = util::PhysicalMemory() / 4;
  // The default budget is a quarter of physical memory, at most 1 GiB: 2 GiB of memory gives 512
  // MiB, 16 GiB gives 1 GiB.
  EXPECT_EQ(s.PreviewMemory(), std::min<int64_t>(int64_t{1} << 30, quarter));
  // An explicit count has the same upper bound, so 64 becomes 8.
  for (const auto& [set, want] : std::vector<std::pair<int, int>>{{1, 1}, {4, 4}, {8, 8}, {64, 8}}) {
    s.preview_workers = set;
    EXPECT_EQ(s.PreviewWorkers(), want) << set;
  }
  s.preview_memory = 5;
  EXPECT_EQ(s.PreviewMemory(), 5);
}

// The settings given to New are the ones every part reads, for the life of
// the engine (not a copy that ends with construction).
TEST(EngineTest, SettingsGivenToNewAreTheOnesThePartsRead) {
  util::StringInputStream in("");
  util::StringOutputStream out, err;
  util::Logger log(&err);
  Settings given;
  given.stable_probe = std::chrono::milliseconds(20);
  given.preview_workers = 3;
  auto engine = Engine::New("dev", &in, &out, &log, given);
  // Comparing addresses, not values, proves that the context refers to the engine's own member; an
  // equal copy would fail here.
  EXPECT_EQ(&engine->context().settings, &engine->settings);
  EXPECT_EQ(engine->context().settings.StableProbe(), std::chrono::milliseconds(20));
  // The input is empty, so Run starts the workers and then ends; the log record shows the pool
  // really took the 3 given above.
  ASSERT_TRUE(engine->Run({}));
  EXPECT_NE(err.contents().find("\"msg\":\"preview workers started\",\"workers\":3,"),
            std::string::npos)
      << err.contents();
}

// The environment sets the preview pool for tests and benchmarks; anything
// but a positive whole number leaves the default.
TEST(EngineTest, PreviewSettingsFromTheEnvironment) {
  struct Case {
    const char* workers;
    const char* memory_mb;
    int want_workers;
    int64_t want_memory;
  };
  // Memory is given in units of 2^20, so "64" becomes 67108864. Zero, negative, fractional, partly
  // numeric and overflowing text all leave the field at 0, which the accessors read as unset.
  const Case cases[] = {
      {"4", "64", 4, int64_t{64} << 20},
      {"1", "1", 1, int64_t{1} << 20},
      {nullptr, nullptr, 0, 0},
      {"", "", 0, 0},
      {"-2", "0", 0, 0},
      {"3x", "1.5", 0, 0},
      {"99999999999999999999", "99999999999999999999", 0, 0},
  };
  // The caller's own values (a test run may set them) come back afterwards.
  auto saved = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    // Copied into a string because a later setenv or unsetenv may invalidate the pointer from
    // getenv. An unset variable stays distinct from an empty one.
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto saved_workers = saved("SYNC_ENGINE_PREVIEW_WORKERS");
  const auto saved_memory = saved("SYNC_ENGINE_PREVIEW_MEMORY_MB");
  auto put = [](const char* name, const char* value) {
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  };
  for (const Case& c : cases) {
    put("SYNC_ENGINE_PREVIEW_WORKERS", c.workers);
    put("SYNC_ENGINE_PREVIEW_MEMORY_MB", c.memory_mb);
    const Settings s = Settings::FromEnvironment();
    EXPECT_EQ(s.preview_workers, c.want_workers) << (c.workers ? c.workers : "(unset)");
    EXPECT_EQ(s.preview_memory, c.want_memory) << (c.memory_mb ? c.memory_mb : "(unset)");
  }
  // Reached even after a mismatch, because EXPECT checks, unlike ASSERT, do not leave the
  // function.
  put("SYNC_ENGINE_PREVIEW_WORKERS", saved_workers ? saved_workers->c_str() : nullptr);
  put("SYNC_ENGINE_PREVIEW_MEMORY_MB", saved_memory ? saved_memory->c_str() : nullptr);
}

}  // namespace
}  // namespace engine
