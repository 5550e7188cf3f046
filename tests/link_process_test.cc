// The upload limit through the built engine on a shaped link. Run through
// scripts/link-bed (see CMakeLists.txt beside this file), which puts this
// test, the engine and the local photo service in a private network
// namespace whose loopback is a link of a set rate; skipped where such
// namespaces are refused.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "photo_service/service_process.h"
#include "support/engine_session.h"
#include "support/host_dirs.h"

namespace {

using namespace std::chrono_literals;
using testsupport::EngineSession;
using testsupport::Json;
using Clock = std::chrono::steady_clock;

constexpr char kToken[] = "tok-link-5d2a";

class LinkProcessTest : public testing::Test, protected testsupport::HostDirs {
 protected:
  void SetUp() override {
    if (const char* refused = std::getenv("SYNC_ENGINE_LINK_BED_REFUSED")) {
      GTEST_SKIP() << "no shaped link here: " << refused;
    }
    if (std::getenv("SYNC_ENGINE_LINK_RATE") == nullptr) {
      GTEST_SKIP() << "needs a shaped link: run through scripts/link-bed";
    }
    // Small parts and a distant service: many PUTs, each waiting for its answer.
    auto started = photoservice::ServiceProcess::Start(
        kToken, {"--part-size", std::to_string(256 << 10), "--latency-ms", "20"});
    ASSERT_TRUE(started) << started.error().message();
    service_ = std::move(*started);
  }

  Json Configure(const std::string& id, int64_t limit) const {
    return {{"type", "configure"},
            {"id", id},
            {"data",
             {{"dataDir", data_dir()},
              {"apiBaseUrl", service_->url()},
              {"accessToken", kToken},
              {"maxUploadBytesPerSecond", limit}}}};
  }

  // One reading of the bytes the service has received, timed at the middle
  // of the control call that read it.
  struct Reading {
    Clock::time_point at;
    int64_t bytes = 0;
  };
  Reading Read() {
    const auto before = Clock::now();
    const auto bytes = service_->ReceivedPutBytes();
    const auto after = Clock::now();
    EXPECT_TRUE(bytes) << bytes.error().message();
    return {before + (after - before) / 2, bytes.value_or(0)};
  }

  // Bytes per second the service receives over `window`.
  double RateOver(std::chrono::milliseconds window) {
    const Reading first = Read();
    std::this_thread::sleep_for(window);
    const Reading last = Read();
    return static_cast<double>(last.bytes - first.bytes) /
           std::chrono::duration<double>(last.at - first.at).count();
  }

  // Waits (generously) until the service has received `bytes` in all.
  void AwaitReceived(int64_t bytes) {
    const auto deadline = Clock::now() + 60s;
    while (Read().bytes < bytes && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_GE(Read().bytes, bytes) << "the transfer did not get going";
  }

  std::unique_ptr<photoservice::ServiceProcess> service_;
};

// The link (100 Mbit/s in CMakeLists.txt) is far faster than either limit,
// so what arrives is what the engine lets go. Each window holds seconds of
// sending against a burst of 50 ms, and both rates are read from bytes the
// service counted, so the 5 % bound leaves room for no luck at all.
TEST_F(LinkProcessTest, TheLimitHoldsAndFollowsEachConfigure) {
  constexpr int64_t kSize = 16 << 20;
  AddLarge("big.jpg", kSize);
  EngineSession s;
  s.Send(Configure("c1", 2'000'000));
  ASSERT_EQ(s.UntilAnswer("c1").back()["type"], "configured");
  s.Send({{"type", "watch"},
          {"id", "w"},
          {"data", {{"path", root()}, {"albumId", "a"}, {"folderId", "f"}, {"mode", "originals"}}}});
  ASSERT_EQ(s.UntilAnswer("w").back()["type"], "watching");

  ASSERT_NO_FATAL_FAILURE(AwaitReceived(1 << 20));
  const double first = RateOver(3s);
  EXPECT_NEAR(first, 2'000'000, 100'000);

  // Lowered in the middle of the transfer: the parts in flight slow down.
  s.Send(Configure("c2", 1'000'000));
  ASSERT_EQ(s.UntilAnswer("c2").back()["type"], "configured");
  const double second = RateOver(3s);
  EXPECT_NEAR(second, 1'000'000, 50'000);

  // The engine answers at once while its uploads wait for the limit.
  const auto asked = Clock::now();
  s.Send({{"type", "ping"}, {"id", "p"}});
  ASSERT_EQ(s.UntilAnswer("p").back()["type"], "pong");
  EXPECT_LT(Clock::now() - asked, 2s);

  // Lifted: the rest goes at the link's pace and the original arrives whole.
  s.Send(Configure("c3", 0));
  ASSERT_EQ(s.UntilAnswer("c3").back()["type"], "configured");
  const auto done = s.Until([](const Json& e) {
    return e["type"] == "original.complete" || e["type"] == "original.failed";
  }, 120s);
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(done.back()["type"], "original.complete") << done.back().dump();
  EXPECT_GE(Read().bytes, kSize);
  std::printf("limited to 2000000 then 1000000 B/s: received %.0f and %.0f B/s\n", first, second);
}

}  // namespace
