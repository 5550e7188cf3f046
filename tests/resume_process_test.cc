// Large uploads cut short by a crash, through the built engine: the next
// start sends only the parts the service does not hold yet, under the same
// upload, unless the file changed or the service forgot the upload.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "engine/core/fingerprint.h"
#include "photo_service/service_process.h"
#include "store/store.h"
#include "support/engine_session.h"
#include "support/host_dirs.h"
#include "support/look_alike.h"
#include "support/sha256.h"
#include "support/temp_dir.h"
#include "support/video/fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::EngineSession;
using testsupport::Json;

constexpr char kToken[] = "tok-resume-41f0";
constexpr int64_t kPartsInFlight = 8;  // the engine's parts in flight per transfer
// Each stored part answered after this long: the time a test has to see
// how far a transfer got and kill the engine before the next wave lands.
constexpr char kSlowParts[] = R"({"endpoint":"storage.part","delayMs":600,"count":-1})";

class ResumeProcessTest : public testing::Test, protected testsupport::HostDirs {
 protected:
  void StartService(const std::vector<std::string>& args = {}) {
    auto started = photoservice::ServiceProcess::Start(kToken, args);
    ASSERT_TRUE(started) << started.error().message();
    service_ = std::move(*started);
  }

  Json Configure(const std::vector<std::pair<std::string, std::string>>& extra = {}) const {
    Json data = {{"dataDir", data_dir()}, {"apiBaseUrl", service_->url()}, {"accessToken", kToken}};
    for (const auto& [k, v] : extra) data[k] = v;
    return {{"type", "configure"}, {"id", "c"}, {"data", data}};
  }

  Json Watch(const std::string& mode) const {
    return {{"type", "watch"},
            {"id", "w"},
            {"data", {{"path", root()}, {"albumId", "album"}, {"folderId", "folder"}, {"mode", mode}}}};
  }

  // The open upload of `kind` at the service, or null.
  Json OpenUpload(const std::string& kind) {
    const auto state = service_->State();
    for (const Json& u : (*state)["uploads"]) {
      if (u["kind"] == kind) return u;
    }
    return Json();
  }

  // Waits until the service holds at least `parts` parts of the open upload
  // of `kind`, then kills the engine; gives that upload as the service held
  // it right after the kill.
  Json KillWhenStored(EngineSession& s, const std::string& kind, size_t parts) {
    WaitForStored(kind, parts);
    s.Kill(SIGKILL);
    EXPECT_TRUE(s.Wait(20s).has_value());
    return SettledUpload(kind);
  }

  // Waits until the service holds at least `parts` parts of the open upload
  // of `kind`.
  void WaitForStored(const std::string& kind, size_t parts) {
    bool reached = false;
    for (int i = 0; i < 12000 && !reached; ++i) {  // 60 s
      const Json u = OpenUpload(kind);
      reached = !u.is_null() && u["parts"].size() >= parts;
      if (!reached) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(reached) << "no " << kind << " upload reached " << parts << " parts";
  }

  // The open upload of `kind` once the engine's requests have settled.
  // Parts the engine had written to its sockets before it was stopped still
  // reach the service, late when the service's threads are busy: wait until
  // they have all been handled, so that what is sent next is counted alone.
  Json SettledUpload(const std::string& kind) {
    EXPECT_TRUE(service_->ClearFaults());
    size_t seen = service_->RequestsTo("").size();
    for (int quiet = 0, i = 0; quiet < 8 && i < 240; ++i) {  // 2 s of quiet, at most 60 s
      std::this_thread::sleep_for(250ms);
      const size_t now = service_->RequestsTo("").size();
      quiet = now == seen ? quiet + 1 : 0;
      seen = now;
    }
    return OpenUpload(kind);
  }

  // Starts an engine on an original-file root holding `path`, with slow
  // parts so that the kill lands before the last wave of parts is stored
  // (a whole part's delay to notice and kill, however busy the machine),
  // and kills it once the service holds `parts` parts; the transfer must
  // then be kept.
  Json KillDeliveringOriginal(const std::string& path, size_t parts) {
    EXPECT_TRUE(service_->AddFault(kSlowParts));
    Json at_kill;
    {
      EngineSession s;
      s.Send(Configure());
      s.Send(Watch("originals"));
      at_kill = KillWhenStored(s, "original", parts);
    }
    EXPECT_TRUE(Kept("original", path));
    return at_kill;
  }

  std::vector<Json> Requests(const std::string& endpoint) {
    return service_->RequestsTo(endpoint);
  }

  // Every part number the sign requests of `endpoint` asked for, under the
  // upload `upload_id` only when given.
  std::set<int> Signed(const std::string& endpoint, const std::string& upload_id = "") {
    std::set<int> out;
    for (const Json& r : Requests(endpoint)) {
      const Json body = Json::parse(r["body"].get<std::string>());
      if (!upload_id.empty() && body.value("uploadId", "") != upload_id) continue;
      for (const Json& n : body["partNumbers"]) out.insert(n.get<int>());
    }
    return out;
  }

  int64_t PartBytes() {
    int64_t bytes = 0;
    for (const Json& r : Requests("storage.part")) bytes += r["contentLength"].get<int64_t>();
    return bytes;
  }

  std::vector<Json> Photos() {
    const auto state = service_->State();
    return (*state)["photos"].get<std::vector<Json>>();
  }

  // Whether the engine still keeps a transfer of `path` in its database.
  bool Kept(const std::string& kind, const std::string& path) {
    auto db = store::Store::Open(data_dir() + "/sync-engine.db");
    EXPECT_TRUE(db) << db.error().message();
    auto kept = (*db)->FindTransfer({kind, path, "album", "folder"});
    EXPECT_TRUE(kept);
    return kept && kept->has_value();
  }

  // Checks what the restarted engine sent against what the service held at
  // the kill: only the parts it lacked, give or take those in flight.
  void ExpectOnlyMissingParts(const std::string& sign_endpoint, const Json& at_kill,
                              int64_t total, int64_t part_size) {
    const std::set<int> resigned = Signed(sign_endpoint);
    std::set<int> held;
    for (const Json& n : at_kill["parts"]) held.insert(n.get<int>());
    std::vector<int> again;
    std::ranges::set_intersection(resigned, held, std::back_inserter(again));
    EXPECT_LE(static_cast<int64_t>(again.size()), kPartsInFlight);
    EXPECT_EQ(Requests("storage.part").size(), resigned.size()) << "each signed part sent once";
    EXPECT_GE(static_cast<int64_t>(resigned.size() + held.size()), total) << "every part covered";
    EXPECT_LT(static_cast<int64_t>(resigned.size()), total) << "not sent from the start";
    std::printf("%s: %lld parts of %lld held at the kill; after the restart %zu parts (%lld bytes) "
                "sent, %zu of them (%lld bytes) again\n",
                sign_endpoint.c_str(), static_cast<long long>(held.size()),
                static_cast<long long>(total), resigned.size(),
                static_cast<long long>(PartBytes()), again.size(),
                static_cast<long long>(static_cast<int64_t>(again.size()) * part_size));
  }

  std::unique_ptr<photoservice::ServiceProcess> service_;
};

// An original of 256 MiB in 8 MiB parts, its engine killed with about three
// quarters of the parts stored: the next start completes the same upload on
// the same photo without opening another, sending only what was missing.
TEST_F(ResumeProcessTest, AKilledOriginalResumesWithOnlyTheMissingParts) {
  constexpr int64_t kSize = 256 << 20;
  constexpr int64_t kPart = 8 << 20;
  constexpr int64_t kParts = kSize / kPart;
  StartService();
  const std::string big = AddLarge("big.jpg", kSize);
  const Json at_kill = KillDeliveringOriginal(big, kParts * 3 / 4);
  ASSERT_FALSE(at_kill.is_null());
  ASSERT_TRUE(service_->ClearFaults());
  ASSERT_TRUE(service_->ClearRequests());

  EngineSession s;
  s.Send(Configure());
  s.Send(Watch("originals"));
  const auto events = s.Until([](const Json& e) { return e["type"] == "original.complete"; }, 120s);
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back()["type"], "original.complete") << events.back().dump();
  EXPECT_EQ(s.Finish(), 0);

  EXPECT_TRUE(Requests("original.folderInit").empty()) << "the kept upload went on";
  ExpectOnlyMissingParts("original.signParts", at_kill, kParts, kPart);
  const auto photos = Photos();
  ASSERT_EQ(photos.size(), 1u);
  EXPECT_EQ(photos[0]["id"], at_kill["photoId"]);
  EXPECT_EQ(photos[0]["original"]["sha256"], testsupport::Sha256OfFile(big));
  EXPECT_TRUE(OpenUpload("original").is_null());
  EXPECT_FALSE(Kept("original", big)) << "a completed transfer is forgotten";
}

// The playable copy of a video, in 1 KiB parts, killed likewise: the next
// start's watch finishes the same upload.
TEST_F(ResumeProcessTest, AKilledPlayableCopyResumesWithOnlyTheMissingParts) {
  constexpr int64_t kPart = 1024;
  StartService({"--part-size", std::to_string(kPart)});
  testsupport::TempDir clips;
  const std::string clip = root() + "/phone.mp4";
  fs::rename(video::MakePhoneClip(clips, "phone.mp4", 2), clip);
  testsupport::Settle(clip);
  const std::vector<std::pair<std::string, std::string>> tools = {{"ffmpegPath", video::kFfmpeg},
                                                                  {"ffprobePath", video::kFfprobe}};
  ASSERT_TRUE(service_->AddFault(kSlowParts));
  Json at_kill;
  std::string playable;
  int64_t parts = 0;
  {
    EngineSession s;
    s.Send(Configure(tools));
    s.Send(Watch(""));
    const auto events = s.Until([](const Json& e) { return e["type"] == "preview.generated"; }, 120s);
    ASSERT_FALSE(events.empty());
    playable = events.back()["data"]["playbackPath"];
    parts = (static_cast<int64_t>(fs::file_size(playable)) + kPart - 1) / kPart;
    ASSERT_GT(parts, 2 * kPartsInFlight) << "too few parts to cut the transfer short";
    // About three quarters, and before the last parts are in flight.
    at_kill = KillWhenStored(s, "playback", std::min((parts * 3 + 3) / 4, parts - kPartsInFlight));
  }
  ASSERT_FALSE(at_kill.is_null());
  const std::string clip_path = fs::path(clip).lexically_normal().string();
  ASSERT_TRUE(Kept("playback", clip_path));
  // Read now: once the service holds it the data directory lets it go.
  const std::string playable_sha = testsupport::Sha256OfFile(playable);
  ASSERT_TRUE(service_->ClearFaults());
  ASSERT_TRUE(service_->ClearRequests());

  EngineSession s;
  s.Send(Configure(tools));
  s.Send(Watch(""));
  const auto events = s.Until(
      [](const Json& e) { return e["type"] == "video.progress" && e["data"]["stage"] == "done"; },
      120s);
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back()["type"], "video.progress") << events.back().dump();
  EXPECT_EQ(s.Finish(), 0);

  EXPECT_TRUE(Requests("playback.init").empty()) << "the kept upload went on";
  ExpectOnlyMissingParts("playback.signParts", at_kill, parts, kPart);
  const auto photos = Photos();
  ASSERT_EQ(photos.size(), 1u);
  EXPECT_EQ(photos[0]["playback"]["sha256"], playable_sha);
  EXPECT_FALSE(Kept("playback", clip_path));
  EXPECT_FALSE(fs::exists(playable)) << "let go once the service holds it";
}

// A kept upload that must not go on: the file was edited after the kill, or
// the service lost the upload (reset, as a restarted service would). The
// next start gives the old upload up (aborting it where the service still
// knows it) and sends the file afresh; the object is the file as it is now.
TEST_F(ResumeProcessTest, AChangedFileOrALostUploadStartsAfresh) {
  constexpr int64_t kSize = 64 << 20;
  // 32 parts, signed in one batch: the kill after the first wave comes
  // three waves before the upload could complete.
  constexpr int64_t kPart = 2 << 20;
  const struct {
    const char* name;
    bool edit;  // else: the service forgets everything
  } cases[] = {{"file edited", true}, {"service lost the upload", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartService({"--part-size", std::to_string(kPart)});
    fs::remove_all(root());
    fs::remove_all(data_dir());
    fs::create_directories(root());
    fs::create_directories(data_dir());
    const std::string big = AddLarge("big.jpg", kSize);
    const Json at_kill = KillDeliveringOriginal(big, 2);
    ASSERT_FALSE(at_kill.is_null());
    if (c.edit) {
      std::fstream f(big, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(kSize / 2);
      f << "edited after the crash";
      f.close();
      fs::last_write_time(big, fs::file_time_type::clock::now() - 30min);
      ASSERT_TRUE(service_->ClearFaults());
      ASSERT_TRUE(service_->ClearRequests());
    } else {
      ASSERT_TRUE(service_->Reset());
    }

    EngineSession s;
    s.Send(Configure());
    s.Send(Watch("originals"));
    const auto events = s.Until(
        [](const Json& e) {
          return e["type"] == "original.complete" || e["type"] == "original.failed";
        },
        120s);
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back()["type"], "original.complete") << events.back().dump();
    EXPECT_EQ(s.Finish(), 0);

    // A fresh upload: to the photo the file already has, or to a new one
    // when the service lost that too.
    EXPECT_EQ(Requests(c.edit ? "original.init" : "original.folderInit").size(), 1u);
    if (c.edit) EXPECT_TRUE(Requests("original.folderInit").empty()) << "no second photo";
    const auto aborts = Requests("original.abort");
    ASSERT_EQ(aborts.size(), 1u) << "the kept upload is given up";
    EXPECT_NE(aborts[0]["target"].get<std::string>().find(at_kill["photoId"].get<std::string>()),
              std::string::npos);
    if (c.edit) {
      EXPECT_EQ(Requests("original.signParts").size(), 1u) << "nothing signed under the old upload";
    } else {
      EXPECT_EQ(Requests("original.signParts").size(), 2u) << "one refused, one for the fresh upload";
    }
    std::vector<Json> with_original;
    for (const Json& p : Photos()) {
      if (!p["original"].is_null()) with_original.push_back(p);
    }
    ASSERT_EQ(with_original.size(), 1u);
    EXPECT_EQ(with_original[0]["original"]["sha256"], testsupport::Sha256OfFile(big));
    EXPECT_EQ(PartBytes(), kSize) << "the whole file, once";
    EXPECT_TRUE(OpenUpload("original").is_null()) << "no upload left open";
    EXPECT_FALSE(Kept("original", big));
    service_.reset();
  }
}

// Parts rewritten while the engine was stopped, away from the sampled
// blocks and with the modification time put back (as `touch -r` or `rsync
// -t` leave a file): the kept parts are read again before the transfer goes
// on, and only those that changed are sent again, under the kept upload;
// the object completed is the file as it is now, and the row records that
// version's hash in place of the one it had.
TEST_F(ResumeProcessTest, PartsRewrittenUnderAKeptTimeAreSentAgain) {
  constexpr int64_t kSize = 32 << 20;
  constexpr int64_t kPart = 1 << 20;
  StartService({"--part-size", std::to_string(kPart)});
  const std::string big = AddLarge("big.jpg", kSize);
  // Two waves held: the second started only as parts of the first were
  // kept, so parts 1 to 8 are kept by the engine.
  const Json at_kill = KillDeliveringOriginal(big, 2 * kPartsInFlight);
  ASSERT_FALSE(at_kill.is_null());
  std::set<int> kept_parts;
  std::string recorded_hash;
  {
    auto db = store::Store::Open(data_dir() + "/sync-engine.db");
    ASSERT_TRUE(db);
    const auto kept = (*db)->FindTransfer({"original", big, "album", "folder"});
    ASSERT_TRUE(kept && *kept);
    for (const auto& [part, etag] : (*kept)->parts) kept_parts.insert(part);
    const auto row = (*db)->Get(big);
    ASSERT_TRUE(row && *row);
    recorded_hash = (*row)->file_hash;
  }
  ASSERT_TRUE(kept_parts.contains(2)) << "part 2 kept before the kill";
  std::printf("%zu parts kept at the kill, part 12 %s\n", kept_parts.size(),
              kept_parts.contains(12) ? "among them" : "not");
  ASSERT_EQ(recorded_hash, engine::hashContent(big).value().whole);
  // Inside parts 2 and 12, between the sampled blocks. Part 12 was in the
  // second wave: mostly kept by the time of the kill, but not always.
  testsupport::RewriteKeepingTime(big, kPart + kPart / 2, 1000, 'x');
  testsupport::RewriteKeepingTime(big, 11 * kPart + (100 << 10), 1000, 'y');
  ASSERT_TRUE(service_->ClearFaults());
  ASSERT_TRUE(service_->ClearRequests());

  EngineSession s;
  s.Send(Configure());
  s.Send(Watch("originals"));
  const auto events = s.Until(
      [](const Json& e) { return e["type"] == "original.complete" || e["type"] == "original.failed"; },
      120s);
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back()["type"], "original.complete") << events.back().dump();
  EXPECT_EQ(s.Finish(), 0);

  const std::set<int> resigned = Signed("original.signParts");
  EXPECT_TRUE(resigned.contains(2)) << "the changed kept part is sent again";
  EXPECT_TRUE(resigned.contains(12)) << "the changed part is sent, kept or not";
  for (const int part : kept_parts) {
    if (part != 2 && part != 12) EXPECT_FALSE(resigned.contains(part)) << "unchanged part " << part;
  }
  for (int part = 1; part <= kSize / kPart; ++part) {
    if (!kept_parts.contains(part)) EXPECT_TRUE(resigned.contains(part)) << "missing part " << part;
  }
  EXPECT_EQ(Requests("storage.part").size(), resigned.size()) << "each signed part sent once";
  EXPECT_TRUE(Requests("original.abort").empty()) << "the kept upload went on";
  EXPECT_TRUE(Requests("original.folderInit").empty()) << "no second photo";
  EXPECT_TRUE(Requests("original.init").empty()) << "no second upload";
  std::vector<Json> with_original;
  for (const Json& p : Photos()) {
    if (!p["original"].is_null()) with_original.push_back(p);
  }
  ASSERT_EQ(with_original.size(), 1u);
  EXPECT_EQ(with_original[0]["id"], at_kill["photoId"]);
  EXPECT_EQ(with_original[0]["original"]["sha256"], testsupport::Sha256OfFile(big));
  EXPECT_TRUE(OpenUpload("original").is_null());
  EXPECT_FALSE(Kept("original", big));
  auto db = store::Store::Open(data_dir() + "/sync-engine.db");
  ASSERT_TRUE(db);
  const auto row = (*db)->Get(big);
  ASSERT_TRUE(row && *row);
  const std::string now_hash = engine::hashContent(big).value().whole;
  EXPECT_NE(now_hash, recorded_hash);
  EXPECT_EQ((*row)->file_hash, now_hash) << "the row names the version delivered";
}

// The host pauses in the middle of an original's transfer: the parts in
// flight stop, nothing is sent while the pause holds, local work goes on,
// and resume goes on under the same upload with only the parts still
// missing, to the same photo.
TEST_F(ResumeProcessTest, PauseStopsATransferAndResumeGoesOnWhereItStopped) {
  constexpr int64_t kSize = 32 << 20;
  constexpr int64_t kPart = 1 << 20;
  StartService({"--part-size", std::to_string(kPart)});
  const std::string big = AddLarge("big.jpg", kSize);
  ASSERT_TRUE(service_->AddFault(kSlowParts));

  EngineSession s;
  s.Send(Configure());
  s.Send(Watch("originals"));
  WaitForStored("original", kPartsInFlight);
  s.Send({{"type", "pause"}, {"id", "p"}});
  auto events = s.Until([](const Json& e) { return e["type"] == "paused"; }, 30s);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["id"], "p");
  const Json at_pause = SettledUpload("original");
  ASSERT_FALSE(at_pause.is_null());
  ASSERT_LT(at_pause["parts"].size(), static_cast<size_t>(kSize / kPart)) << "paused mid-transfer";
  ASSERT_TRUE(service_->ClearRequests());

  // While paused: a new photo is previewed and recorded, nothing is sent.
  AddSample("exif-orientation/Landscape_1.jpg", "new.jpg");
  s.Send({{"type", "status"}, {"id", "s"}});
  events = s.Until([](const Json& e) { return e["type"] == "status"; }, 30s);
  ASSERT_FALSE(events.empty());
  const Json status = events.back()["data"];
  EXPECT_EQ(status["pausedBy"], "host") << status.dump();
  ASSERT_EQ(status["roots"].size(), 1u);
  EXPECT_EQ(status["roots"][0]["state"], "paused") << status.dump();
  EXPECT_EQ(status["roots"][0]["pausedBy"], "host") << status.dump();
  events = s.Until([](const Json& e) { return e["type"] == "file.discovered"; }, 30s);
  ASSERT_FALSE(events.empty()) << "the walk of live changes goes on while paused";
  for (const Json& e : s.Drain(2s)) EXPECT_NE(e["type"], "original.complete") << e.dump();
  EXPECT_TRUE(Requests("").empty()) << "sent while paused: " << Requests("").size();

  s.Send({{"type", "resume"}, {"id", "r"}});
  events = s.Until([](const Json& e) { return e["type"] == "resumed"; }, 30s);
  ASSERT_FALSE(events.empty());
  int complete = 0;
  events = s.Until(
      [&complete](const Json& e) { return e["type"] == "original.complete" && ++complete == 2; },
      120s);
  ASSERT_EQ(complete, 2) << (events.empty() ? "" : events.back().dump());
  EXPECT_EQ(s.Finish(), 0);

  EXPECT_TRUE(Requests("original.abort").empty()) << "the paused upload is not given up";
  EXPECT_EQ(Requests("original.folderInit").size(), 1u) << "only the new file opens a photo";
  // The big file's parts after the resume: those the service lacked, give or
  // take those in flight at the pause.
  const std::set<int> resigned = Signed("original.signParts", at_pause["id"].get<std::string>());
  std::set<int> held;
  for (const Json& n : at_pause["parts"]) held.insert(n.get<int>());
  std::vector<int> again;
  std::ranges::set_intersection(resigned, held, std::back_inserter(again));
  EXPECT_LE(static_cast<int64_t>(again.size()), kPartsInFlight);
  EXPECT_GE(static_cast<int64_t>(resigned.size() + held.size()), kSize / kPart);
  EXPECT_LT(static_cast<int64_t>(resigned.size()), kSize / kPart) << "not sent from the start";
  std::vector<Json> with_original;
  for (const Json& p : Photos()) {
    if (!p["original"].is_null()) with_original.push_back(p);
  }
  ASSERT_EQ(with_original.size(), 2u) << "one photo per file, none twice";
  for (const Json& p : with_original) {
    if (p["original"]["size"] == kSize) {
      EXPECT_EQ(p["original"]["sha256"], testsupport::Sha256OfFile(big));
    }
  }
}

}  // namespace
