// The record of what each file still owes the service, against a plain
// model of the same life: random sequences of owing (a new version, an
// original asked for, a playable copy made), confirming, failing and
// removing. After every step the record holds what the model owes, and the
// pending counters equal plain aggregates over the record.
#include "store/owed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "store/deliveries.h"
#include "store/status.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace store {

void PrintTo(const Owed& o, std::ostream* os) {
  *os << o.what << (o.own_photo ? " at its photo " : " elsewhere ") << o.state << " (size " << o.size
      << ")";
}

namespace {

using testsupport::TempDir;

constexpr char kRoot[] = "/r";
constexpr char kOtherAlbum[] = "a2";
constexpr char kOtherFolder[] = "f2";

// One file as plainly as it can be told.
struct ModelFile {
  bool exists = false;
  int64_t size = 0;
  std::string status;
  std::string photo_id;
  std::string original;  // original_status
  bool has_playback = false;
  std::string playback;           // playback_status
  std::string delivery;           // "" (never asked), or a delivery_status
  int64_t delivered_size = -1;    // the version the other folder holds
};

// What the model owes, in the record's words.
std::vector<Owed> Expected(const std::string& path, const ModelFile& f) {
  std::vector<Owed> owed;
  if (!f.exists) return owed;
  const auto add = [&](std::string_view what, bool own, std::string_view state) {
    owed.push_back(Owed{path, kRoot, std::string(what), own ? "a" : kOtherAlbum,
                        own ? "f" : kOtherFolder, own, f.size, 1000, std::string(state)});
  };
  const bool removed = f.status == status::kRemoved;
  const bool current = f.status == status::kUploaded && !f.photo_id.empty();
  if (f.status == status::kDiscovered || f.status == status::kPreviewed) add(owed::kPhoto, true, owed::kDue);
  if (f.status == status::kUploadRetry) add(owed::kPhoto, true, owed::kRetrying);
  // Given up on: its upload, or its preview.
  if (f.status == status::kUploadFailed || f.status == status::kFailed) {
    add(owed::kPhoto, true, owed::kFailed);
  }
  if (!removed && f.original == original_status::kPending) {
    add(owed::kOriginal, true, current ? owed::kDue : owed::kWaiting);
  }
  if (!removed && f.original == original_status::kDeliveryFailed) add(owed::kOriginal, true, owed::kFailed);
  if (!removed && f.has_playback && f.playback != playback_status::kUploaded) {
    add(owed::kPlayback, true,
        !current                                 ? owed::kWaiting
        : f.playback == playback_status::kFailed ? owed::kRetrying
                                                 : owed::kDue);
  }
  if (!removed && f.delivery == delivery_status::kPending) {
    add(owed::kOriginal, false, f.status == status::kUploaded ? owed::kDue : owed::kWaiting);
  }
  if (!removed && f.delivery == delivery_status::kFailed) add(owed::kOriginal, false, owed::kFailed);
  return owed;
}

bool Before(const Owed& a, const Owed& b) {
  return std::tie(a.what, a.album_id, a.state) < std::tie(b.what, b.album_id, b.state);
}

class OwedRecordTest : public testing::Test {
 protected:
  void Open(const std::string& name) {
    store_.reset();
    auto opened = Store::Open(dir_.Join(name), [] { return int64_t{1}; });
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
  }

  static std::string PathOf(int i) { return std::string(kRoot) + "/f" + std::to_string(i) + ".mov"; }

  File Seen(const std::string& path) { return store_->Get(path).value().value(); }

  // One random step on file `i`, applied to the store and the model alike;
  // steps that would not apply to the file as it is do nothing.
  void Step(std::mt19937& rng, int i) {
    const std::string path = PathOf(i);
    ModelFile& m = model_[path];
    const bool removed = m.status == status::kRemoved;
    const bool waits = m.status == status::kPreviewed || m.status == status::kUploadRetry;
    switch (std::uniform_int_distribution<int>(0, 14)(rng)) {
      case 0:  // a new version on disk (or the file found)
      case 1: {
        m.size += m.exists ? 1 : 10;
        File f{.path = path, .root = kRoot, .rel_path = path.substr(3), .size = m.size,
               .mod_time_ns = 1000, .album_id = "a", .folder_id = "f"};
        ASSERT_TRUE(store_->Upsert(f));
        if (m.exists) {
          if (m.original == original_status::kDelivered) m.original = original_status::kPending;
          m.playback = "";
          if (m.delivery == delivery_status::kDelivered && m.delivered_size != m.size) {
            m.delivery = delivery_status::kPending;
          }
        }
        m.exists = true;
        m.status = status::kDiscovered;
        return;
      }
      case 2:  // its preview made
        if (m.status != status::kDiscovered) return;
        ASSERT_TRUE(store_->SetPreviewIfSeen(Seen(path), {"/p.jpg", "/t.jpg", 1, 1, "c", "h", ""}).value());
        m.status = status::kPreviewed;
        return;
      case 3:  // its photo confirmed by the service
      case 4:
        if (!waits) return;
        ASSERT_TRUE(store_->SetUploadedIfSeen(Seen(path), "p" + std::to_string(i)).value());
        m.status = status::kUploaded;
        m.photo_id = "p" + std::to_string(i);
        return;
      case 5:  // its upload failed, for now or for good
        if (!waits) return;
        m.status = rng() % 2 ? status::kUploadRetry : status::kUploadFailed;
        ASSERT_TRUE(store_->SetStatusIfSeen(Seen(path), m.status).value());
        return;
      case 6:  // the host asks for the root's originals
        ASSERT_TRUE(store_->WantOriginals(kRoot));
        for (auto& [p, f] : model_) {
          if (f.exists && f.status != status::kRemoved && !f.photo_id.empty() &&
              f.original != original_status::kDelivered) {
            f.original = original_status::kPending;
          }
        }
        return;
      case 7:  // the original reached the photo, or failed
        if (m.status != status::kUploaded || m.original != original_status::kPending) return;
        m.original = rng() % 2 ? original_status::kDelivered : original_status::kDeliveryFailed;
        ASSERT_TRUE(store_->SetOriginalStatusIfSeen(Seen(path), m.original).value());
        return;
      case 8:  // a video's playable copy made
        if (!m.exists || removed || m.has_playback) return;
        ASSERT_TRUE(store_->SetPlayback(path, "/v.mp4", 1000));
        m.has_playback = true;
        return;
      case 9:  // the playable copy reached the photo, or failed
        if (m.status != status::kUploaded || !m.has_playback ||
            m.playback == playback_status::kUploaded) {
          return;
        }
        m.playback = rng() % 2 ? playback_status::kUploaded : playback_status::kFailed;
        ASSERT_TRUE(store_->SetPlaybackStatusIfSeen(Seen(path), m.playback).value());
        return;
      case 10:  // gone from disk
        if (!m.exists || removed) return;
        ASSERT_TRUE(store_->SetRemoved(path).value());
        m.status = status::kRemoved;
        return;
      case 11:  // its original asked into another folder
        if (!m.exists || m.delivery == delivery_status::kDelivered) return;
        ASSERT_TRUE(store_->WantDelivery({path, kOtherAlbum, kOtherFolder}));
        m.delivery = delivery_status::kPending;
        return;
      case 12:  // that delivery done
        if (m.delivery != delivery_status::kPending || m.status != status::kUploaded) return;
        ASSERT_TRUE(store_
                        ->SetDeliveryDelivered(Delivery{{path, kOtherAlbum, kOtherFolder}, "q",
                                                        "", m.size, 1000, "c", 0})
                        .value());
        m.delivery = delivery_status::kDelivered;
        m.delivered_size = m.size;
        return;
      case 13:  // or failed
        if (m.delivery != delivery_status::kPending) return;
        ASSERT_TRUE(store_->SetDeliveryFailed({path, kOtherAlbum, kOtherFolder}));
        m.delivery = delivery_status::kFailed;
        return;
      default:  // a preview that could not be made
        if (m.status != status::kDiscovered) return;
        ASSERT_TRUE(store_->SetStatusIfSeen(Seen(path), status::kFailed).value());
        m.status = status::kFailed;
        return;
    }
  }

  // The record, the model and the counters agree.
  void Check(int files) {
    std::vector<Owed> all;
    for (int i = 0; i < files; ++i) {
      const std::string path = PathOf(i);
      auto got = store_->ListOwed(path);
      ASSERT_TRUE(got) << got.error().message();
      auto want = Expected(path, model_[path]);
      std::ranges::sort(*got, Before);
      std::ranges::sort(want, Before);
      ASSERT_EQ(*got, want) << path;
      all.insert(all.end(), want.begin(), want.end());
    }
    const auto count = [&](std::string_view what, bool own, std::initializer_list<std::string_view> states) {
      return std::ranges::count_if(all, [&](const Owed& o) {
        return o.what == what && o.own_photo == own &&
               std::ranges::find(states, o.state) != states.end();
      });
    };
    const PendingCounts pending = store_->CountPending(kRoot).value();
    EXPECT_EQ(pending.previews + pending.uploads + pending.reuploads,
              count(owed::kPhoto, true, {owed::kDue, owed::kRetrying}));
    EXPECT_EQ(pending.originals, count(owed::kOriginal, true, {owed::kDue}));
    EXPECT_EQ(pending.playback, count(owed::kPlayback, true, {owed::kDue, owed::kRetrying}));
    EXPECT_EQ(store_->Counts(kRoot).value().failed, count(owed::kPhoto, true, {owed::kFailed}));
    // A page of the root's record goes on where the one before ended.
    std::vector<Owed> paged;
    std::string after;
    for (;;) {
      auto page = store_->ListOwedIn(kRoot, "", after, 2, 3);
      ASSERT_TRUE(page) << page.error().message();
      paged.insert(paged.end(), page->owed.begin(), page->owed.end());
      std::set<std::string> paths;
      for (const Owed& o : page->owed) paths.insert(o.path);
      // A page short of files goes on after the last row looked at.
      if (paths.size() == 2) {
        after = page->owed.back().path;
      } else if (page->looked_to.empty()) {
        break;
      } else {
        after = page->looked_to;
      }
    }
    EXPECT_EQ(paged.size(), all.size());
  }

  TempDir dir_;
  std::unique_ptr<Store> store_;
  std::map<std::string, ModelFile> model_;
};

TEST_F(OwedRecordTest, RandomLivesOweWhatAPlainModelOwes) {
  constexpr int kFiles = 5;
  for (const unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Open("seed-" + std::to_string(seed) + ".db");
    model_.clear();
    std::mt19937 rng(seed);
    for (int step = 0; step < 400; ++step) {
      Step(rng, static_cast<int>(rng() % kFiles));
      if (HasFatalFailure()) return;
      Check(kFiles);
      // Now and then as a restarted engine finds it.
      if (step % 97 == 96) Open("seed-" + std::to_string(seed) + ".db");
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace store
