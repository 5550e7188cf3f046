// Files far larger than their pictures, previewed by the built engine: its
// peak resident memory follows the picture, not the file's size, and stays
// within the preview memory budget it is given. Each file is a small sample
// followed by a gigabyte of hole, so the test writes almost nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/engine_session.h"
#include "support/proc_stats.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::EngineSession;
using testsupport::Json;

constexpr long kBudgetMiB = 192;
constexpr off_t kFileBytes = off_t{1} << 30;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's shadow memory and red zones come on top of the engine's
// own; still far below the gigabyte a whole read of the file would hold.
constexpr long kPeakLimitMiB = 2 * kBudgetMiB;
#else
constexpr long kPeakLimitMiB = kBudgetMiB;
#endif

TEST(LargeFileProcessTest, AGigabyteFileIsPreviewedWithinTheMemoryBudget) {
  struct Case {
    const char* name;    // what the file is called in the watched folder
    const char* sample;  // the picture at its start
  };
  const Case cases[] = {
      // A JPEG with a gigabyte of data after its end.
      {"trailing.jpg", "camera-samples/Canon.jpg"},
      // A TIFF whose file is far larger than its directory and strips.
      {"large.tif", "camera-samples/ExifTool.tif"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp;
    const std::string root = tmp.Join("root");
    const std::string data = tmp.Join("data");
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(root);
    const std::string path = testsupport::PlaceSample(c.sample, root + "/" + c.name);
    ASSERT_EQ(::truncate(path.c_str(), kFileBytes), 0);
    testsupport::Settle(path);

    // One worker, so the one render is all the budget covers.
    EngineSession s({"/usr/bin/env", "SYNC_ENGINE_PREVIEW_WORKERS=1",
                     "SYNC_ENGINE_PREVIEW_MEMORY_MB=" + std::to_string(kBudgetMiB)});
    s.Send({{"type", "configure"}, {"id", "cfg"}, {"data", {{"dataDir", data}}}});
    ASSERT_EQ(s.UntilAnswer("cfg").back()["type"], "configured");
    s.Send({{"type", "watch"}, {"id", "w"}, {"data", {{"path", root}}}});
    const auto events = s.Until(
        [](const Json& e) { return e["type"] == "preview.generated" || e["type"] == "preview.failed"; },
        120s);
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back()["type"], "preview.generated") << events.back().dump();
    EXPECT_GT(events.back()["data"]["width"].get<int64_t>(), 0);

    // The render and the hash of the whole file that follows it are done
    // by the time the event is sent.
    const long peak = testsupport::PeakResidentMiB(s.pid());
    std::printf("%s: %lld MiB file, engine peak resident memory %ld MiB\n", c.name,
                static_cast<long long>(kFileBytes >> 20), peak);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, kPeakLimitMiB);
    EXPECT_EQ(s.Finish(), 0);
  }
}

}  // namespace
