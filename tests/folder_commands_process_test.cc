// configure, watch and unwatch against the built engine, with real folders,
// a real database and live file-system notifications.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <span>

#include "engine/core/fingerprint.h"
#include "engine/data_dir/file_names.h"
#include "store/status.h"
#include "store/store.h"
#include "support/engine_session.h"
#include "support/host_dirs.h"
#include "support/paths.h"
#include "support/temp_dir.h"
#include "util/process_identity.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::EngineSession;
using testsupport::Json;
using testsupport::Types;

class FolderCommandsTest : public testing::Test, protected testsupport::HostDirs {
 protected:
  std::string db_path() const { return data_dir() + "/sync-engine.db"; }

  std::string Put(const std::string& rel, const std::string& content) const {
    return tmp_.WriteFile("root/" + rel, content);
  }

  static Json Cmd(const std::string& type, const std::string& id, const Json& data) {
    return Json{{"type", type}, {"id", id}, {"data", data}};
  }

  void Configure(EngineSession& s) {
    s.Send(Cmd("configure", "cfg", {{"dataDir", data_dir()}}));
    const auto answer = s.UntilAnswer("cfg");
    ASSERT_FALSE(answer.empty());
    ASSERT_EQ(answer.back()["type"], "configured") << answer.back().dump();
  }

  // Events of the preview worker, which runs beside the command and may
  // write between the lines of its answer. Each is followed by the worker's
  // own upload.progress.
  static bool FromWorker(const Json& e) {
    const std::string type = e.value("type", "");
    return type.starts_with("preview.") || type == "unsupported_format" ||
           type == "upload.complete" || type == "upload.failed";
  }

  // Sends watch and gives the answer's own events, up to its final
  // upload.progress; the worker's events in between are set aside in
  // `worker_events_` with the upload.progress each is followed by.
  std::vector<Json> Watch(EngineSession& s, const Json& data) {
    s.Send(Cmd("watch", "w", data));
    std::vector<Json> events;
    int owed = 0;  // worker events whose upload.progress has not come yet
    bool scanned = false;
    for (;;) {
      auto e = s.Next();
      if (!e) return events;
      if ((*e)["type"] == "root.idle") {  // follows whichever progress found the root done
        worker_events_.push_back(*e);
        continue;
      }
      if (FromWorker(*e)) {
        worker_events_.push_back(*e);
        ++owed;
        continue;
      }
      if ((*e)["type"] == "upload.progress" && owed > 0 && !events.empty() &&
          events.back()["type"] == "upload.progress") {
        --owed;  // the command's own progress already followed its event
        worker_events_.push_back(*e);
        continue;
      }
      events.push_back(*e);
      if ((*e)["type"] == "scan.complete") scanned = true;
      if (scanned && (*e)["type"] == "upload.progress") return events;
    }
  }

  std::vector<Json> worker_events_;

  struct Expectation {
    Json command;
    std::string want_message;  // empty: the command succeeds
  };

  // Sends each command in turn and checks its answer: an error with code
  // bad_request and the message wanted, or any other event.
  static void ExpectAnswers(EngineSession& s, std::span<const Expectation> cases) {
    for (const auto& c : cases) {
      s.Send(c.command);
      const std::string id = c.command["id"];
      const auto answer = s.UntilAnswer(id);
      ASSERT_FALSE(answer.empty()) << id;
      const Json& got = answer.back();
      if (c.want_message.empty()) {
        ASSERT_NE(got["type"], "error") << got.dump();
        continue;
      }
      ASSERT_EQ(got["type"], "error") << got.dump();
      EXPECT_EQ(got["data"]["code"], "bad_request");
      EXPECT_EQ(got["data"]["message"], c.want_message) << id;
    }
  }

  std::unique_ptr<store::Store> OpenStore() const {
    auto db = store::Store::Open(db_path());
    EXPECT_TRUE(db) << db.error().message();
    return std::move(*db);
  }

  // Marks a recorded file as uploaded with a preview, as the upload stages would.
  void SeedUploaded(const std::string& path, const std::string& photo_id,
                    const std::string& folder_id = "F1") const {
    auto db = OpenStore();
    std::ofstream(data_dir() + "/p.jpg") << "preview";
    std::ofstream(data_dir() + "/t.jpg") << "thumb";
    ASSERT_TRUE(db->SetPreview(path, data_dir() + "/p.jpg", data_dir() + "/t.jpg", 10, 10));
    ASSERT_TRUE(db->SetUploaded(path, photo_id));
    const auto hashes = engine::hashContent(path);
    ASSERT_TRUE(hashes);
    ASSERT_TRUE(db->SetContentHash(path, hashes->sample, hashes->whole));
    auto row = db->Get(path);
    ASSERT_TRUE(row && *row);
    ASSERT_EQ((*row)->folder_id, folder_id);
    ASSERT_TRUE(db->Close());
  }

  store::File Row(const std::string& path) const {
    auto db = OpenStore();
    auto row = db->Get(path);
    EXPECT_TRUE(row && *row) << path;
    return row && *row ? **row : store::File{};
  }

};

TEST_F(FolderCommandsTest, WatchAnswersInOrderAndRecordsEveryMediaFile) {
  Put("a.jpg", "aaaa");
  Put("sub/B.PNG", "bb");
  Put("notes.txt", "not media");
  Put(".hidden/c.jpg", "hidden folder");
  Put("sub/.d.jpg", "hidden file");
  EngineSession s;
  Configure(s);
  const auto events = Watch(s, {{"path", root() + "/"}, {"albumId", "A"}, {"folderId", "F"}});
  ASSERT_EQ(Types(events),
            (std::vector<std::string>{"watching", "file.discovered", "upload.progress",
                                      "file.discovered", "upload.progress", "scan.complete",
                                      "upload.progress"}));
  EXPECT_EQ(events[0], Json::parse(R"({"type":"watching","id":"w","data":{"path":")" + root() +
                                   R"("}})"));
  EXPECT_EQ(events[1]["data"], Json({{"root", root()},
                                     {"path", root() + "/a.jpg"},
                                     {"relPath", "a.jpg"},
                                     {"ext", ".jpg"},
                                     {"size", 4}}));
  EXPECT_EQ(events[2]["data"], Json({{"root", root()},
                                     {"found", 1},
                                     {"uploaded", 0},
                                     {"duplicates", 0},
                                     {"failed", 0},
                                     {"pendingPlayback", 0},
                                     {"pendingPreviews", 1},
                                     {"pendingUploads", 0},
                                     {"pendingReuploads", 0},
                                     {"pendingOriginals", 0},
                                     {"pending", 1}}));
  EXPECT_EQ(events[3]["data"]["relPath"], "sub/B.PNG");
  EXPECT_EQ(events[3]["data"]["ext"], ".png");
  EXPECT_EQ(events[5]["data"], Json({{"root", root()}, {"count", 2}}));
  EXPECT_FALSE(events[5].contains("id"));
  EXPECT_EQ(events[6]["data"]["found"], 2);
  ASSERT_EQ(s.Finish(), 0);

  const store::File row = Row(root() + "/sub/B.PNG");
  // The preview worker may or may not have reached it before the shutdown.
  EXPECT_TRUE(row.status == store::status::kDiscovered || row.status == store::status::kFailed)
      << row.status;
  EXPECT_EQ(row.album_id, "A");
  EXPECT_EQ(row.folder_id, "F");
  EXPECT_EQ(row.size, 2);
}

TEST_F(FolderCommandsTest, ValidationMessages) {
  Put("a.jpg", "a");
  const std::string file = root() + "/a.jpg";
  EngineSession s;
  const Expectation cases[] = {
      {Cmd("watch", "1", {{"path", root()}}), "not configured: send `configure` first"},
      {Json{{"type", "watch"}, {"id", "2"}}, "not configured: send `configure` first"},
      {Cmd("configure", "3", {{"dataDir", ""}}), "dataDir is required"},
      {Cmd("configure", "3b", {{"dataDir", data_dir()}, {"maxUploadBytesPerSecond", -1}}),
       "maxUploadBytesPerSecond must not be negative"},
      {Json{{"type", "configure"}, {"id", "4"}}, "data: missing, expected an object"},
      {Cmd("configure", "5", {{"dataDir", tmp_.Join("new/data")}}), ""},  // made, see below
      {Cmd("configure", "6", {{"dataDir", data_dir()}}), ""},
      {Json{{"type", "watch"}, {"id", "7"}}, "data: missing, expected an object"},
      {Cmd("watch", "8", {{"path", ""}}), "path is required"},
      {Cmd("watch", "9", {{"path", file}}), "path is not a directory"},
      {Cmd("watch", "10", {{"path", root() + "/nope"}}),
       "stat " + root() + "/nope: No such file or directory"},
      {Cmd("watch", "11", {{"path", root()}, {"previewMaxEdge", "2048"}}),
       R"(previewMaxEdge: expected an integer, got "2048")"},
      {Cmd("watch", "12", Json::array()), "data: expected an object, got a list"},
      {Cmd("watch", "12b", {{"path", root()}, {"watermarkOpacity", 0.4}}),
       "watermarkOpacity: expected an integer, got 0.4"},
      // A configure that fails leaves the engine unconfigured, not half-configured.
      {Cmd("configure", "13", {{"dataDir", file + "/data"}}),
       "data directory " + file + "/data: mkdir " + file + ": Not a directory"},
      {Cmd("watch", "14", {{"path", root()}}), "not configured: send `configure` first"},
      {Cmd("configure", "15", {{"dataDir", data_dir()}}), ""},
      {Cmd("watch", "16", {{"path", root()}}), ""},
  };
  ExpectAnswers(s, cases);
  EXPECT_EQ(s.Finish(), 0);
  // A missing data directory is made, parents too, for its owner alone.
  for (const std::string& dir : {tmp_.Join("new"), tmp_.Join("new/data")}) {
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
  }
  EXPECT_TRUE(fs::exists(tmp_.Join("new/data/sync-engine.db")));
}

// Values that cannot be right are refused by the command that carried them,
// before it changes anything.
TEST_F(FolderCommandsTest, BadValuesAreRefusedByTheirCommand) {
  const std::string a = Put("a.jpg", "a");
  {
    EngineSession s;
    Configure(s);
    ASSERT_EQ(Watch(s, {{"path", root()}, {"albumId", "A1"}, {"folderId", "F1"}}).size(), 5u);
    ASSERT_EQ(s.Finish(), 0);
  }
  SeedUploaded(a, "photo-1");
  const std::string nul("\0/..", 4);
  // Nothing listens there, and nothing here needs the service.
  const Json service = {{"dataDir", data_dir()}, {"apiBaseUrl", "http://127.0.0.1:9"},
                        {"accessToken", "t"}};
  auto with = [](Json data, const Json& extra) {
    data.update(extra);
    return data;
  };
  const std::string other = tmp_.Join("other");
  fs::create_directories(other);
  const std::string url_message = "apiBaseUrl must be an http or https URL with a host";
  const Expectation cases[] = {
      {Cmd("configure", "c1", {{"dataDir", data_dir() + nul}}), "dataDir contains a NUL byte"},
      {Cmd("configure", "c2", with(service, {{"apiBaseUrl", "not a url"}})), url_message},
      {Cmd("configure", "c3", with(service, {{"apiBaseUrl", "ftp://127.0.0.1/"}})), url_message},
      {Cmd("configure", "c4", with(service, {{"apiBaseUrl", "http://"}})), url_message},
      {Cmd("configure", "c5", with(service, {{"apiBaseUrl", "127.0.0.1:9"}})), url_message},
      {Cmd("configure", "c6", with(service, {{"dataDir", tmp_.Join("fresh")}, {"apiBaseUrl", "x"}})),
       url_message},
      {Cmd("configure", "c7", with(service, {{"ffmpegPath", "bin/ffmpeg"}})),
       "ffmpegPath must be an absolute path"},
      {Cmd("configure", "c8", with(service, {{"ffprobePath", "ffprobe"}})),
       "ffprobePath must be an absolute path"},
      {Cmd("configure", "c9", with(service, {{"ffmpegPath", "/usr/bin/ffmpeg" + nul}})),
       "ffmpegPath contains a NUL byte"},
      {Cmd("configure", "c10", service), ""},
      {Cmd("watch", "w1", {{"path", root() + nul}}), "path contains a NUL byte"},
      {Cmd("watch", "w1b", {{"path", root()}, {"events", "everything"}}),
       R"(events must be "all" or "summary")"},
      {Cmd("watch", "w2", {{"path", root()}, {"albumId", "A1"}, {"folderId", "F1"}}), ""},
      {Cmd("unwatch", "u1", {{"path", root() + nul}}), "path contains a NUL byte"},
      {Cmd("deliver", "d1", {{"root", root() + nul}}), "root contains a NUL byte"},
      {Cmd("deliver", "d2", {{"root", other}}), "root is not watched: " + other},
      {Cmd("deliver", "d3", {{"root", root()}, {"targetFolderId", "picks"},
                             {"photoIds", {"photo-1", "nope", "nope", "gone"}}}),
       "photoIds not held by root " + root() + ": nope, gone"},
      {Cmd("unwatch", "u2", {{"path", root()}}), ""},
      {Cmd("deliver", "d4", {{"root", root()}}), "root is not watched: " + root()},
  };
  EngineSession s;
  ExpectAnswers(s, cases);
  for (const Json& e : s.Drain(500ms)) {
    EXPECT_NE(e.value("type", ""), "delivering") << e.dump();
    EXPECT_FALSE(e.value("type", "").starts_with("original.")) << e.dump();
  }
  EXPECT_EQ(s.Finish(), 0);
  EXPECT_FALSE(fs::exists(tmp_.Join("fresh"))) << "a refused configure makes no data directory";
}

TEST_F(FolderCommandsTest, RootsAreAbsoluteAndCleaned) {
  fs::create_directories(root() + "/x y 'q' \xC3\xA9");
  EngineSession s({}, tmp_.path().string());
  Configure(s);
  const auto events = Watch(s, {{"path", "./root/../root//x y 'q' \xC3\xA9/."}});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0]["data"]["path"], root() + "/x y 'q' \xC3\xA9");

  s.Send(Cmd("unwatch", "u1", {{"path", "never/watched/"}}));
  EXPECT_EQ(s.UntilAnswer("u1").back(),
            Json::parse(R"({"type":"unwatched","id":"u1","data":{"path":")" +
                        tmp_.Join("never/watched") + R"("}})"));
  s.SendRaw(R"({"type":"unwatch","id":"u2","data":{}})");
  const auto u2 = s.UntilAnswer("u2");
  ASSERT_FALSE(u2.empty());
  EXPECT_EQ(u2.back()["data"]["path"], tmp_.path().string()) << u2.back().dump()
      << "an empty path is the working directory";
  EXPECT_EQ(s.Finish(), 0);
}

TEST_F(FolderCommandsTest, LiveChangesAreReportedOnce) {
  const std::string a = Put("a.jpg", "first");
  EngineSession s;
  Configure(s);
  ASSERT_EQ(Watch(s, {{"path", root()}}).size(), 5u);

  const std::string b = Put("new/b.jpg", "second file");
  auto events = s.Until([](const Json& e) { return e["type"] == "file.discovered"; });
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["data"]["path"], b);

  fs::last_write_time(a, fs::last_write_time(a) - 1h);
  events = s.Until([](const Json& e) { return e["type"] == "file.changed"; });
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["data"]["path"], a);
  EXPECT_EQ(events.back()["data"]["size"], 5);

  fs::remove(a);
  events = s.Until([](const Json& e) { return e["type"] == "file.removed"; });
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["data"]["path"], a);
  EXPECT_EQ(events.back()["data"]["size"], 0);
  EXPECT_EQ(s.Next()->at("type"), "upload.progress");

  // The copy of b is a new file: b is still there and not removed.
  fs::copy_file(b, root() + "/copy.jpg");
  events = s.Until([](const Json& e) { return e["type"] == "file.discovered"; });
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["data"]["path"], root() + "/copy.jpg");

  // What follows is the preview worker's view of these test files (they are
  // not images) and progress; no file is reported again.
  for (const auto& e : s.Drain(1500ms)) {
    EXPECT_FALSE(e["type"].get<std::string>().starts_with("file.")) << e.dump();
  }
  ASSERT_EQ(s.Finish(), 0);
  EXPECT_EQ(Row(a).status, store::status::kRemoved);
}

TEST_F(FolderCommandsTest, MovedFileKeepsItsPhoto) {
  const std::string a = Put("a.jpg", std::string(5000, 'm'));
  {
    EngineSession s;
    Configure(s);
    ASSERT_EQ(Watch(s, {{"path", root()}, {"albumId", "A1"}, {"folderId", "F1"}}).size(), 5u);
    ASSERT_EQ(s.Finish(), 0);
  }
  SeedUploaded(a, "photo-1");

  EngineSession s;
  Configure(s);
  const auto scan = Watch(s, {{"path", root()}, {"albumId", "A1"}, {"folderId", "F1"}});
  EXPECT_EQ(Types(scan), (std::vector<std::string>{"watching", "scan.complete", "upload.progress"}))
      << "an unchanged uploaded file is silent";

  const std::string b = root() + "/sub/b.jpg";
  fs::create_directories(root() + "/sub");
  fs::rename(a, b);
  auto events = s.Until([](const Json& e) { return e["type"] == "file.moved"; });
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["data"], Json({{"root", root()},
                                         {"from", "a.jpg"},
                                         {"to", "sub/b.jpg"},
                                         {"path", b},
                                         {"photoId", "photo-1"}}));
  for (const auto& e : events) EXPECT_NE(e["type"], "file.discovered") << e.dump();

  // Deleted and restored with the same content: its own removed row comes back.
  const std::string content = testsupport::ReadFile(b);
  fs::remove(b);
  events = s.Until([](const Json& e) { return e["type"] == "file.removed"; });
  ASSERT_FALSE(events.empty());
  s.Drain(1000ms);
  { std::ofstream(b, std::ios::binary) << content; }
  events = s.Until([](const Json& e) { return e["type"] == "file.moved"; });
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["data"]["from"], "sub/b.jpg");
  EXPECT_EQ(events.back()["data"]["to"], "sub/b.jpg");
  ASSERT_EQ(s.Finish(), 0);

  const store::File row = Row(b);
  EXPECT_EQ(row.status, store::status::kUploaded);
  EXPECT_EQ(row.photo_id, "photo-1");
  // The preview files follow the file: their old names are free for a new
  // file at the old path.
  EXPECT_EQ(row.preview_path, data_dir() + "/" + engine::previewName(b));
  EXPECT_EQ(row.thumb_path, data_dir() + "/" + engine::thumbName(b));
  EXPECT_EQ(testsupport::ReadFile(row.preview_path), "preview");
  EXPECT_FALSE(fs::exists(data_dir() + "/p.jpg"));
  auto db = OpenStore();
  EXPECT_FALSE(*db->Get(a)) << "the old path's row moved";
}

TEST_F(FolderCommandsTest, RewatchIntoAnotherFolderRequeuesUploadedFilesSilently) {
  const std::string a = Put("a.jpg", "a");
  const std::string b = Put("b.jpg", "b");
  {
    EngineSession s;
    Configure(s);
    ASSERT_EQ(Watch(s, {{"path", root()}, {"albumId", "A1"}, {"folderId", "F1"}}).size(), 7u);
    // Both previews fail (the files are no images); waiting for that keeps
    // the worker's events out of the next session's answers.
    int failed = 0;
    for (const Json& e : worker_events_) failed += e["type"] == "preview.failed";
    if (failed < 2) {
      const auto rest = s.Until([&failed](const Json& e) {
        return e["type"] == "preview.failed" && ++failed == 2;
      });
      ASSERT_EQ(failed, 2) << "both previews were tried";
    }
    ASSERT_EQ(s.Finish(), 0);
  }
  SeedUploaded(a, "photo-a");

  EngineSession s;
  Configure(s);
  const auto same = Watch(s, {{"path", root()}, {"albumId", "A1"}, {"folderId", "F1"}});
  EXPECT_EQ(Types(same), (std::vector<std::string>{"watching", "scan.complete", "upload.progress"}));
  EXPECT_EQ(Row(a).status, store::status::kUploaded);

  const auto moved = Watch(s, {{"path", root()}, {"albumId", "A2"}, {"folderId", "F2"}});
  EXPECT_EQ(Types(moved), (std::vector<std::string>{"watching", "scan.complete", "upload.progress"}));
  ASSERT_EQ(s.Finish(), 0);
  const store::File ra = Row(a);
  EXPECT_EQ(ra.status, store::status::kPreviewed);
  EXPECT_EQ(ra.photo_id, "");
  EXPECT_EQ(ra.album_id, "A2");
  EXPECT_EQ(ra.folder_id, "F2");
  const store::File rb = Row(b);
  EXPECT_NE(rb.status, store::status::kUploaded);
  EXPECT_EQ(rb.folder_id, "F2") << "rows not yet uploaded are retargeted";
}

// A run killed while it wrote leaves temporaries and working files in the
// data directory; taking the directory into use clears exactly those, and a
// configure of the directory already in use leaves its files to the workers.
TEST_F(FolderCommandsTest, ConfigureClearsWhatAKilledRunLeftHalfWritten) {
  const std::string digest(40, 'c');  // a path's SHA-1, as the engine names its files
  struct Case {
    std::string rel;
    bool left_over;
  };
  const Case cases[] = {
      {"previews/" + digest + ".jpg.tmp-0a1b2c3d", true},
      {"previews/" + digest + "_thumb.jpg.tmp-ffffffff", true},
      {"previews/" + digest + "_poster.jpg", true},
      {"previews/" + digest + "_wm.png", true},
      {"previews/orig-" + digest + ".jpg", true},
      {"previews/orig-" + digest + "_thumb.jpg", true},
      {"playback/" + digest + ".partial.mp4", true},
      {"previews/" + digest + ".jpg", false},  // finished outputs
      {"previews/" + digest + "_thumb.jpg", false},
      {"playback/" + digest + ".mp4", false},
      {"previews/" + digest + ".jpg.tmp-0A1B2C3D", false},  // not names the engine gives
      {"previews/" + digest + ".jpg.tmp-0a1b2c", false},
      {"previews/orig-" + digest + "_poster.jpg", false},
      {"previews/" + digest.substr(1) + "_poster.jpg", false},
      {"x.jpg.tmp-0a1b2c3d", false},  // outside the engine's folders, or below them
      {"previews/kept/" + digest + ".jpg.tmp-0a1b2c3d", false},
  };
  for (const Case& c : cases) tmp_.WriteFile("data/" + c.rel, "bytes");
  EngineSession s;
  Configure(s);
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(data_dir() + "/" + c.rel), !c.left_over) << c.rel;
  }

  const std::string in_hand = tmp_.WriteFile("data/" + cases[0].rel, "being written");
  Configure(s);
  EXPECT_TRUE(fs::exists(in_hand)) << "the directory in use keeps its workers' files";
  // The same directory named another way is still the one in use.
  fs::create_directory_symlink(data_dir(), tmp_.Join("data-link"));
  s.Send(Cmd("configure", "link", {{"dataDir", tmp_.Join("data-link")}}));
  const auto answer = s.UntilAnswer("link");
  ASSERT_FALSE(answer.empty());
  ASSERT_EQ(answer.back()["type"], "configured") << answer.back().dump();
  EXPECT_TRUE(fs::exists(in_hand)) << "the directory in use, named through a link, was swept";
  ASSERT_EQ(s.Finish(), 0);
}

// One engine per data directory: a second is refused it, by any name, and
// the first goes on as if nothing happened; once the first has exited, the
// directory is free.
TEST_F(FolderCommandsTest, ASecondEngineIsRefusedTheDataDirectoryInUse) {
  const std::string file = Put("a.jpg", "aaaa");
  fs::create_directory_symlink(data_dir(), tmp_.Join("data-link"));
  EngineSession first;
  Configure(first);
  EngineSession second;
  const std::string refused = "data directory in use by another engine: ";
  const struct {
    Json command;
    std::string want_message;
  } cases[] = {
      {Cmd("configure", "1", {{"dataDir", data_dir()}}), refused + data_dir()},
      {Cmd("configure", "2", {{"dataDir", tmp_.Join("data-link")}}),
       refused + tmp_.Join("data-link")},
      {Cmd("watch", "3", {{"path", root()}}), "not configured: send `configure` first"},
  };
  for (const auto& c : cases) {
    second.Send(c.command);
    const auto answer = second.UntilAnswer(c.command["id"]);
    ASSERT_FALSE(answer.empty());
    ASSERT_EQ(answer.back()["type"], "error") << answer.back().dump();
    EXPECT_EQ(answer.back()["data"]["message"], c.want_message);
  }

  const auto events = Watch(first, {{"path", root()}});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(Types(events).front(), "watching");
  EXPECT_EQ(events.back()["data"]["found"], 1);
  ASSERT_EQ(first.Finish(), 0);
  EXPECT_EQ(Row(file).path, file) << "the first engine's store was left intact";

  second.Send(Cmd("configure", "4", {{"dataDir", data_dir()}}));
  const auto answer = second.UntilAnswer("4");
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer.back()["type"], "configured") << answer.back().dump();
  EXPECT_EQ(second.Finish(), 0);
}

TEST_F(FolderCommandsTest, NonUtf8NamesKeepTheirBytesInTheStore) {
  const std::string odd = root() + "/caf\xE9.jpg";  // Latin-1 byte, not UTF-8
  { std::ofstream(odd) << "x"; }
  EngineSession s;
  Configure(s);
  const auto events = Watch(s, {{"path", root()}});
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[1]["data"]["path"], root() + "/caf\xEF\xBF\xBD.jpg");
  ASSERT_EQ(s.Finish(), 0);
  EXPECT_EQ(Row(odd).path, odd);
}

TEST_F(FolderCommandsTest, UnreadableSubfolderIsSkippedAndTheRestWatched) {
  // Root may read anything: run the engine as an unprivileged user.
  Put("ok.jpg", "x");
  Put("locked/x.jpg", "x");
  fs::permissions(tmp_.path(), fs::perms::all);
  for (const auto& p : fs::recursive_directory_iterator(tmp_.path())) {
    fs::permissions(p.path(), fs::perms::all);
  }
  fs::permissions(root() + "/locked", fs::perms::none);
  EngineSession s({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  const std::string read_only = tmp_.Join("read-only");
  fs::create_directories(read_only);
  fs::permissions(read_only, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                                 fs::perms::group_exec | fs::perms::others_exec);
  s.Send(Cmd("configure", "ro", {{"dataDir", read_only}}));
  const auto refused = s.UntilAnswer("ro");
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused.back()["data"]["message"],
            "data directory " + read_only + ": unable to open database file")
      << "a data directory the engine cannot write is refused at once";
  Configure(s);
  // Watching a folder needs read access to it: the one the engine cannot
  // read is skipped and told before the files, the rest watched and recorded.
  const auto events = Watch(s, {{"path", root()}});
  ASSERT_EQ(Types(events),
            (std::vector<std::string>{"watching", "folder.skipped", "file.discovered",
                                      "upload.progress", "scan.complete", "upload.progress"}))
      << s.Log();
  EXPECT_EQ(events[1]["data"]["path"], root() + "/locked");
  EXPECT_EQ(events[4]["data"]["count"], 1);

  // Once readable, watching the same root again takes it up.
  fs::permissions(root() + "/locked", fs::perms::all);
  const auto again = Watch(s, {{"path", root()}});
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again[again.size() - 2]["data"]["count"], 2);
  for (const Json& e : again) EXPECT_NE(e["type"], "folder.skipped") << e.dump();
  EXPECT_EQ(s.Finish(), 0);
}

// A program an earlier engine left running in the data directory (recorded
// by its id and start time) is ended when the directory is taken into use;
// the record of one long gone is dropped.
TEST_F(FolderCommandsTest, ConfigureEndsWhatAnEarlierEngineLeftRunning) {
  testsupport::ChildProcess left({"/bin/sleep", "1000"});
  const auto start = util::ProcessStartTime(left.pid());
  ASSERT_TRUE(start.has_value());
  const std::string record =
      tmp_.WriteFile("data/children/" + std::to_string(left.pid()) + "-" +
                         std::to_string(*start), "");
  const std::string stale = tmp_.WriteFile("data/children/1-1", "");
  EngineSession s;
  Configure(s);
  EXPECT_EQ(left.Wait(10s), 128 + SIGKILL);
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_NE(s.Log().find("ended a program a stopped engine left running"), std::string::npos)
      << s.Log();
  EXPECT_EQ(s.Finish(), 0);
}

}  // namespace

namespace {

// `status` tells what a host would show: nothing before configure; then each
// watched root with its settings, counters and state (here: previewed, with
// nowhere to upload), and the queues.
TEST_F(FolderCommandsTest, StatusShowsEachRootAsTheHostWouldShowIt) {
  Put("a.jpg", testsupport::ReadFile(testsupport::TestDataDir() + "/images/camera-samples/Apple.jpg"));
  EngineSession s;
  s.Send(Cmd("status", "s0", Json::object()));
  const auto before = s.UntilAnswer("s0");
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(before.back()["type"], "status") << before.back().dump();
  EXPECT_EQ(before.back()["data"]["configured"], false);
  EXPECT_EQ(before.back()["data"]["roots"], Json::array());

  Configure(s);
  s.Send(Cmd("watch", "w", {{"path", root()}, {"albumId", "A"}, {"folderId", "F"}}));
  // Previewed; without credentials nothing can go up.
  const auto previewed =
      s.Until([](const Json& e) { return e["type"] == "preview.generated"; }, 60s);
  ASSERT_FALSE(previewed.empty());
  ASSERT_EQ(previewed.back()["type"], "preview.generated");
  s.Send(Cmd("status", "s1", Json::object()));
  const auto after = s.UntilAnswer("s1");
  ASSERT_FALSE(after.empty());
  const Json& data = after.back()["data"];
  EXPECT_EQ(data["configured"], true);
  EXPECT_EQ(data["uploadsConfigured"], false);
  EXPECT_FALSE(data.contains("pausedBy"));
  EXPECT_FALSE(data.contains("retryInMs"));
  ASSERT_EQ(data["roots"].size(), 1u) << data.dump();
  const Json& r = data["roots"][0];
  EXPECT_EQ(r["root"], root());
  EXPECT_EQ(r["albumId"], "A");
  EXPECT_EQ(r["folderId"], "F");
  EXPECT_EQ(r["state"], "paused");
  EXPECT_EQ(r["pausedBy"], "not_configured");
  EXPECT_EQ(r["counts"]["found"], 1);
  EXPECT_EQ(r["counts"]["pendingUploads"], 1);
  EXPECT_EQ(r["counts"]["pending"], 1);
  for (const char* queue : {"previews", "videos", "uploads", "deliveries", "playback"}) {
    EXPECT_EQ(data["queues"][queue], 0) << queue;
  }
  EXPECT_EQ(s.Finish(), 0);
}

}  // namespace
