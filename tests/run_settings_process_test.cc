// Settings changed while the engine runs, through the built engine: the
// upload limit alone, without the credentials configure gave.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "photo_service/service_process.h"
#include "support/engine_session.h"
#include "support/host_dirs.h"

namespace {

using namespace std::chrono_literals;
using testsupport::EngineSession;
using testsupport::Json;
using Clock = std::chrono::steady_clock;

constexpr char kToken[] = "tok-settings-7e21";

class RunSettingsTest : public testing::Test, protected testsupport::HostDirs {
 protected:
  void SetUp() override {
    auto started = photoservice::ServiceProcess::Start(kToken);
    ASSERT_TRUE(started) << started.error().message();
    service_ = std::move(*started);
  }

  static Json Settings(const std::string& id, const Json& data) {
    return {{"type", "settings"}, {"id", id}, {"data", data}};
  }

  // The answer to the command with `id`.
  static Json Answer(EngineSession& s, const std::string& id) {
    const auto events = s.UntilAnswer(id, 30s);
    EXPECT_FALSE(events.empty()) << "no answer to " << id;
    return events.empty() ? Json() : events.back();
  }

  int64_t Received() {
    const auto bytes = service_->ReceivedPutBytes();
    EXPECT_TRUE(bytes) << bytes.error().message();
    return bytes.value_or(0);
  }

  // Bytes per second the service receives over `window`.
  double RateOver(std::chrono::milliseconds window) {
    const auto start = Clock::now();
    const int64_t first = Received();
    std::this_thread::sleep_for(window);
    const int64_t last = Received();
    return static_cast<double>(last - first) /
           std::chrono::duration<double>(Clock::now() - start).count();
  }

  std::unique_ptr<photoservice::ServiceProcess> service_;
};

// The limit set alone keeps the credentials, and the upload under way goes
// on at it; a bad value or a key that is not a run-time setting changes
// nothing; lifting it lets the original through.
TEST_F(RunSettingsTest, TheLimitChangesAloneAndUploadsGoOn) {
  constexpr int64_t kSize = 24 << 20;
  constexpr int64_t kLimit = 1 << 20;
  AddLarge("big.jpg", kSize);
  EngineSession s;
  s.Send({{"type", "configure"},
          {"id", "c"},
          {"data", {{"dataDir", data_dir()}, {"apiBaseUrl", service_->url()},
                    {"accessToken", kToken}}}});
  ASSERT_EQ(Answer(s, "c")["type"], "configured");

  // Set before anything goes up: loopback would carry the whole file in a blink.
  s.Send(Settings("s1", {{"maxUploadBytesPerSecond", kLimit}}));
  const Json set = Answer(s, "s1");
  ASSERT_EQ(set["type"], "settings") << set.dump();
  EXPECT_EQ(set["data"], (Json{{"maxUploadBytesPerSecond", kLimit}, {"fullSpeed", false}}));
  s.Send({{"type", "status"}, {"id", "st1"}});
  EXPECT_EQ(Answer(s, "st1")["data"]["uploadsConfigured"], true) << "the credentials stay";

  s.Send({{"type", "watch"},
          {"id", "w"},
          {"data", {{"path", root()}, {"albumId", "a"}, {"folderId", "f"}, {"mode", "originals"}}}});
  ASSERT_EQ(Answer(s, "w")["type"], "watching");
  const auto going = Clock::now() + 60s;
  while (Received() < (1 << 20) && Clock::now() < going) std::this_thread::sleep_for(20ms);
  ASSERT_GE(Received(), 1 << 20) << "the original did not go up";
  const double limited = RateOver(2s);
  EXPECT_GT(limited, 0.5 * kLimit);
  EXPECT_LT(limited, 1.5 * kLimit);

  const struct {
    const char* id;
    Json data;
    const char* error;
  } refused[] = {
      {"bad1", {{"maxUploadBytesPerSecond", -5}}, "maxUploadBytesPerSecond must not be negative"},
      {"bad2", {{"maxUploadBytesPerSecond", "fast"}},
       R"(maxUploadBytesPerSecond: expected an integer, got "fast")"},
      // The limit in it is not lifted either.
      {"bad3", {{"maxUploadBytesPerSecond", 0}, {"accessToken", "other"}},
       "accessToken: not a setting that can change alone (maxUploadBytesPerSecond, fullSpeed); "
       "send configure for the others"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.id);
    s.Send(Settings(c.id, c.data));
    const Json answer = Answer(s, c.id);
    EXPECT_EQ(answer["type"], "error");
    EXPECT_EQ(answer["data"]["message"], c.error);
  }
  s.Send(Settings("s2", Json::object()));
  EXPECT_EQ(Answer(s, "s2")["data"]["maxUploadBytesPerSecond"], kLimit);
  EXPECT_LT(RateOver(1s), 1.5 * kLimit) << "a refused command lifted the limit";
  s.Send({{"type", "status"}, {"id", "st2"}});
  const Json status = Answer(s, "st2");
  EXPECT_EQ(status["data"]["uploadsConfigured"], true);
  ASSERT_EQ(status["data"]["roots"].size(), 1u);
  EXPECT_EQ(status["data"]["roots"][0]["state"], "working") << status.dump();

  // Lifted: the rest goes at loopback's pace to the photo the upload began.
  s.Send(Settings("s3", {{"maxUploadBytesPerSecond", 0}}));
  EXPECT_EQ(Answer(s, "s3")["data"]["maxUploadBytesPerSecond"], 0);
  const auto done = s.Until([](const Json& e) {
    return e["type"] == "original.complete" || e["type"] == "original.failed";
  }, 60s);
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(done.back()["type"], "original.complete") << done.back().dump();
  EXPECT_GE(Received(), kSize);
  EXPECT_EQ(s.Finish(), 0);
  std::printf("limited to %lld B/s: received %.0f B/s\n", static_cast<long long>(kLimit), limited);
}

}  // namespace
