// Several preview workers over one queue, with a real store, real files and
// the real reconciliation: a file changed while its preview renders, and
// the memory budget that keeps large renders apart.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "engine/core/fingerprint.h"
#include "engine/engine_fixture.h"
#include "engine/previews/preview_worker.h"
#include "engine/roots/moves.h"
#include "engine/roots/reconcile.h"
#include "engine/sending/deliver_worker.h"
#include "preview/decoder.h"
#include "store/status.h"
#include "support/temp_dir.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PreviewWorkersTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ctx_.config.watchRoot(root_, RootAssoc{.album_id = "A", .folder_id = "F"});
  }

  void TearDown() override {
    ctx_.preview_jobs.Close();
    EngineFixture::TearDown();
  }

  // The workers, with the budget as the settings say by now.
  void Start(int workers) {
    previews_.emplace(ctx_, deliveries_);
    ctx_.preview_jobs.Start([this](PreviewJob& job) { previews_->run(job); }, workers);
  }

  std::string Sample(const std::string& sample, const std::string& name) {
    return testsupport::PlaceSample(sample, root_ + "/" + name);
  }

  // What a change notification does: reconcile, and queue the preview.
  void Process(const std::string& path) { reconciler_.processPath(root_, path); }

  std::vector<Json> EventsOf(const std::string& type) {
    std::vector<Json> out;
    std::istringstream lines(out_.contents());
    for (std::string line; std::getline(lines, line);) {
      Json e = Json::parse(line);
      if (e["type"] == type) out.push_back(e);
    }
    return out;
  }

  // Waits, up to tens of seconds, for `done`.
  static bool Until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  MoveDetector moves_{ctx_};
  Reconciler reconciler_{ctx_, moves_};
  DeliverWorker deliveries_{ctx_, failures_, retry_};
  std::optional<PreviewWorker> previews_;
};

// The file is replaced while its first job waits for memory: the second job
// waits for the first, the first's result is dropped, and the row, the
// preview file and the one event all show the newer picture.
TEST_F(PreviewWorkersTest, AFileChangedWhileItRendersEndsWithTheNewerPreview) {
  Start(4);
  const std::string path = Sample("exif-orientation/Landscape_1.jpg", "a.jpg");
  // All the memory is taken, so the first job stops right before decoding,
  // its row already read.
  std::optional<MemoryBudget::Reservation> everything(
      previews_->budget().Reserve(previews_->budget().limit()));
  Process(path);
  ASSERT_TRUE(Until([&] { return previews_->budget().waiting() == 1; }));

  Sample("exif-orientation/Portrait_1.jpg", "a.jpg");
  Process(path);
  ASSERT_TRUE(Until([&] { return previews_->inProgress().waiting() == 1; }))
      << "the second job waits for the first, not for memory";
  EXPECT_EQ(previews_->budget().waiting(), 1);

  everything.reset();
  ASSERT_TRUE(Until([&] { return Row(path).status == store::status::kPreviewed; }));
  ctx_.preview_jobs.Close();  // both jobs have run to their end

  const auto generated = EventsOf("preview.generated");
  ASSERT_EQ(generated.size(), 1u) << out_.contents();
  EXPECT_EQ(generated[0]["data"]["width"], 1200) << "the portrait, not the landscape";
  EXPECT_EQ(generated[0]["data"]["height"], 1800);
  const store::File row = Row(path);
  EXPECT_EQ(row.width, 1200);
  EXPECT_EQ(row.size, static_cast<int64_t>(fs::file_size(path)));
  EXPECT_EQ(row.content_hash, fingerprint(path).value());
  EXPECT_EQ(preview::Bounds(row.preview_path).value_or(preview::Size{}),
            (preview::Size{1200, 1800}));
  EXPECT_NE(log_out_.contents().find("preview: file changed while it was prepared; result dropped"),
            std::string::npos);
  EXPECT_EQ(previews_->budget().peakHolders(), 1)
      << "the jobs never ran together, the test's own hold included";
}

// A budget smaller than any one job: four workers render one at a time, and
// every file still gets its preview (a job larger than the budget runs
// alone instead of waiting for ever).
TEST_F(PreviewWorkersTest, ABudgetSmallerThanTwoJobsRunsThemOneAtATime) {
  settings_.preview_memory = 1;
  Start(4);
  constexpr int kFiles = 8;
  for (int i = 0; i < kFiles; ++i) {
    Process(Sample("exif-orientation/Landscape_" + std::to_string(i % 9) + ".jpg",
                   "f" + std::to_string(i) + ".jpg"));
  }
  ASSERT_TRUE(Until([&] { return EventsOf("preview.generated").size() == kFiles; }))
      << out_.contents();
  ctx_.preview_jobs.Close();
  EXPECT_EQ(previews_->budget().peakHolders(), 1);
  EXPECT_EQ(previews_->budget().held(), 0) << "every reservation was given back";
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(Row(root_ + "/f" + std::to_string(i) + ".jpg").status, store::status::kPreviewed);
  }
}

}  // namespace
}  // namespace engine
