// Roots set up the awkward ways hosts and users set them up, through the
// built engine: the data directory inside a root (or a root inside it), a
// root given as a symbolic link, a root renamed on disk and watched again,
// and hostile trees: odd names, paths as long as the system allows, link
// loops and a folder that turns unreadable.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "photo_service/service_process.h"
#include "store/status.h"
#include "store/store.h"
#include "support/engine_session.h"
#include "support/paths.h"
#include "support/temp_dir.h"
#include "util/unique_fd.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::EngineSession;
using testsupport::Json;

constexpr char kToken[] = "awkward-roots-token";

class AwkwardRootsTest : public testing::Test {
 protected:
  // Copies a sample photo to `to`, settled an hour ago so no stability wait.
  static std::string AddPhoto(const std::string& to, int sample) {
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(testsupport::TestDataDir() + "/images/exif-orientation/Portrait_" +
                      std::to_string(sample) + ".jpg",
                  to);
    fs::last_write_time(to, fs::file_time_type::clock::now() - 1h);
    return to;
  }

  void StartService() {
    auto started = photoservice::ServiceProcess::Start(kToken, {});
    ASSERT_TRUE(started) << started.error().message();
    service_ = std::move(*started);
  }

  void Configure(EngineSession& s, const std::string& data_dir) {
    Json data = {{"dataDir", data_dir}};
    if (service_) {
      data["apiBaseUrl"] = service_->url();
      data["accessToken"] = kToken;
    }
    s.Send({{"type", "configure"}, {"id", "c"}, {"data", data}});
    const auto answer = s.UntilAnswer("c");
    ASSERT_FALSE(answer.empty());
    ASSERT_EQ(answer.back()["type"], "configured") << answer.back().dump();
  }

  static void SendWatch(EngineSession& s, const std::string& root, const std::string& id = "w") {
    s.Send({{"type", "watch"},
            {"id", id},
            {"data", {{"path", root}, {"albumId", "album"}, {"folderId", "folder"}}}});
  }

  // Events up to the upload.progress that reports `n` photos of `root` on
  // the service.
  static std::vector<Json> UntilUploaded(EngineSession& s, const std::string& root, int n) {
    auto events = s.Until(
        [&](const Json& e) {
          return e["type"] == "upload.progress" && e["data"]["root"] == root &&
                 e["data"]["uploaded"] == n;
        },
        120s);
    EXPECT_FALSE(events.empty());
    if (!events.empty()) {
      EXPECT_EQ(events.back()["data"]["uploaded"], n) << events.back().dump();
    }
    return events;
  }

  size_t PhotosOnService() const {
    const auto state = service_->State();
    EXPECT_TRUE(state);
    return state ? (*state)["photos"].size() : 0;
  }

  // The recorded status of `path` in the store of `data_dir`; empty when none.
  static std::string StatusOf(const std::string& data_dir, const std::string& path) {
    auto db = store::Store::Open(data_dir + "/sync-engine.db");
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return {};
    const auto row = (*db)->Get(path);
    EXPECT_TRUE(row) << row.error().message();
    return row && *row ? (*row)->status : std::string();
  }

  static std::vector<Json> OfType(const std::vector<Json>& events, const std::string& type) {
    std::vector<Json> out;
    for (const Json& e : events) {
      if (e["type"] == type) out.push_back(e);
    }
    return out;
  }

  testsupport::TempDir tmp_;
  std::unique_ptr<photoservice::ServiceProcess> service_;
};

// The engine writes previews into its data directory; inside a root they
// must not be taken for photos, neither by the walk nor live.
TEST_F(AwkwardRootsTest, DataDirectoryInsideTheRootIsNotMedia) {
  StartService();
  const std::string root = tmp_.Join("photos");
  const std::string data_dir = root + "/engine-data";
  fs::create_directories(data_dir);
  // Left over from an earlier run: looks like a photo, lies in the data directory.
  AddPhoto(data_dir + "/previews/old-preview.jpg", 0);
  const int n = 3;
  for (int i = 0; i < n; ++i) AddPhoto(root + "/p" + std::to_string(i) + ".jpg", i);

  EngineSession s;
  Configure(s, data_dir);
  SendWatch(s, root);
  auto events = UntilUploaded(s, root, n);
  const auto scans = OfType(events, "scan.complete");
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(scans[0]["data"]["count"], n);
  EXPECT_EQ(OfType(events, "preview.generated").size(), static_cast<size_t>(n));

  // Live: a photo put into the data directory is ignored; the sentinel
  // beside it, notified later, is reported, so the first would have been by now.
  AddPhoto(data_dir + "/dropped.jpg", 4);
  AddPhoto(root + "/sentinel.jpg", 5);
  auto live = s.Until([](const Json& e) { return e["type"] == "file.discovered"; });
  ASSERT_FALSE(live.empty());
  EXPECT_EQ(live.back()["data"]["path"], root + "/sentinel.jpg");
  auto rest = UntilUploaded(s, root, n + 1);
  events.insert(events.end(), live.begin(), live.end());
  events.insert(events.end(), rest.begin(), rest.end());
  for (const Json& e : s.Drain(1500ms)) events.push_back(e);

  for (const Json& e : events) {
    const std::string type = e["type"];
    if (!type.starts_with("file.")) continue;
    EXPECT_FALSE(e["data"]["path"].get<std::string>().starts_with(data_dir)) << e.dump();
  }
  EXPECT_EQ(PhotosOnService(), static_cast<size_t>(n + 1)) << "one photo per file, no previews";
  EXPECT_EQ(s.Finish(), 0);
}

TEST_F(AwkwardRootsTest, RootInsideTheDataDirectoryHoldsNoMedia) {
  const std::string data_dir = tmp_.Join("data");
  const std::string root = data_dir + "/previews";
  AddPhoto(root + "/a.jpg", 0);
  EngineSession s;
  Configure(s, data_dir);
  SendWatch(s, root);
  const auto events = s.Until([](const Json& e) { return e["type"] == "scan.complete"; });
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["data"]["count"], 0);
  EXPECT_EQ(OfType(events, "file.discovered").size(), 0u);

  AddPhoto(root + "/b.jpg", 1);
  for (const Json& e : s.Drain(1500ms)) {
    EXPECT_FALSE(e["type"].get<std::string>().starts_with("file.")) << e.dump();
  }
  EXPECT_NE(s.Log().find("root lies in the data directory"), std::string::npos) << s.Log();
  EXPECT_EQ(s.Finish(), 0);
}

// The root is looked up through the link, walked through it and watched
// through it; files keep the link's name in every event.
TEST_F(AwkwardRootsTest, RootGivenAsASymbolicLinkIsFollowed) {
  const std::string real = tmp_.Join("real");
  const std::string link = tmp_.Join("link");
  AddPhoto(real + "/a.jpg", 0);
  AddPhoto(real + "/sub/b.jpg", 1);
  AddPhoto(tmp_.Join("elsewhere/c.jpg"), 2);
  fs::create_directory_symlink(tmp_.Join("elsewhere"), real + "/linked");  // stays unfollowed
  fs::create_directory_symlink(real, link);
  fs::create_directories(tmp_.Join("data"));

  EngineSession s;
  Configure(s, tmp_.Join("data"));
  SendWatch(s, link);
  const auto events = s.Until([](const Json& e) { return e["type"] == "scan.complete"; });
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["data"], Json({{"root", link}, {"count", 2}}));
  const auto found = OfType(events, "file.discovered");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]["data"]["path"], link + "/a.jpg");
  EXPECT_EQ(found[1]["data"]["relPath"], "sub/b.jpg");

  AddPhoto(real + "/sub/new.jpg", 3);
  const auto live = s.Until([](const Json& e) { return e["type"] == "file.discovered"; });
  ASSERT_FALSE(live.empty());
  EXPECT_EQ(live.back()["data"]["path"], link + "/sub/new.jpg");
  EXPECT_EQ(live.back()["data"]["root"], link);
  EXPECT_EQ(s.Finish(), 0);
}

// Renaming a watched folder and watching it under the new name keeps every
// photo: each file is reported moved into the new root, none is uploaded again.
TEST_F(AwkwardRootsTest, RenamedRootWatchedAgainKeepsItsPhotos) {
  StartService();
  const std::string old_root = tmp_.Join("Holiday");
  const std::string new_root = tmp_.Join("Holiday 2024");
  const int n = 3;
  for (int i = 0; i < n; ++i) AddPhoto(old_root + "/p" + std::to_string(i) + ".jpg", i);
  AddPhoto(old_root + "/sub/deep.jpg", n);
  fs::create_directories(tmp_.Join("data"));

  EngineSession s;
  Configure(s, tmp_.Join("data"));
  SendWatch(s, old_root);
  ASSERT_FALSE(UntilUploaded(s, old_root, n + 1).empty());
  ASSERT_EQ(PhotosOnService(), static_cast<size_t>(n + 1));

  fs::rename(old_root, new_root);
  SendWatch(s, new_root, "w2");
  auto events = s.Until(
      [&](const Json& e) { return e["type"] == "scan.complete" && e["data"]["root"] == new_root; });
  ASSERT_FALSE(events.empty());
  for (const Json& e : s.Drain(1500ms)) events.push_back(e);

  const auto moved = OfType(events, "file.moved");
  ASSERT_EQ(moved.size(), static_cast<size_t>(n + 1));
  EXPECT_EQ(moved[0]["data"], Json({{"root", new_root},
                                    {"from", "p0.jpg"},
                                    {"to", "p0.jpg"},
                                    {"path", new_root + "/p0.jpg"},
                                    {"photoId", moved[0]["data"]["photoId"]},
                                    {"fromRoot", old_root}}));
  EXPECT_EQ(moved[n]["data"]["to"], "sub/deep.jpg");
  EXPECT_EQ(OfType(events, "file.discovered").size(), 0u);
  EXPECT_EQ(OfType(events, "upload.complete").size(), 0u);
  // The old root is told its files left; the new one has them all uploaded.
  Json last_old, last_new;
  for (const Json& e : OfType(events, "upload.progress")) {
    (e["data"]["root"] == old_root ? last_old : last_new) = e["data"];
  }
  EXPECT_EQ(last_old["found"], 0) << last_old.dump();
  EXPECT_EQ(last_new["found"], n + 1) << last_new.dump();
  EXPECT_EQ(last_new["uploaded"], n + 1) << last_new.dump();
  EXPECT_EQ(PhotosOnService(), static_cast<size_t>(n + 1)) << "no photo made twice";
  EXPECT_EQ(s.Finish(), 0);
}

// One folder under two names (a link to it, a link to a folder above it) is
// one root: watched under the second name while the first is watched, the
// watch is refused; watched under it after the first was unwatched, the
// root takes its photos over. Either way no photo is made twice.
TEST_F(AwkwardRootsTest, OneFolderUnderTwoNamesIsOneRoot) {
  const struct {
    std::string name;
    std::string link, to;  // made beside the root, named from the temporary folder
    std::string second;    // the second name of the root
    bool unwatch_first;
  } cases[] = {
      {"a link to the watched root", "Link", "Holiday", "Link", false},
      {"a link to it, after an unwatch", "Link", "Holiday", "Link", true},
      {"a link to its parent, after an unwatch", "Alias", ".", "Alias/Holiday", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartService();
    testsupport::TempDir tmp;
    const std::string root = tmp.Join("Holiday"), second = tmp.Join(c.second);
    const int n = 3;
    for (int i = 0; i < n; ++i) AddPhoto(root + "/p" + std::to_string(i) + ".jpg", i);
    fs::create_directory_symlink(tmp.Join(c.to), tmp.Join(c.link));
    fs::create_directories(tmp.Join("data"));

    EngineSession s;
    Configure(s, tmp.Join("data"));
    SendWatch(s, root);
    ASSERT_FALSE(UntilUploaded(s, root, n).empty());
    if (c.unwatch_first) {
      s.Send({{"type", "unwatch"}, {"id", "u"}, {"data", {{"path", root}}}});
      s.UntilAnswer("u");
    }
    SendWatch(s, second, "w2");
    auto events = s.UntilAnswer("w2");
    ASSERT_FALSE(events.empty());
    if (c.unwatch_first) {
      EXPECT_EQ(events.back()["type"], "watching") << events.back().dump();
      for (const Json& e : s.Until([&](const Json& e) {
             return e["type"] == "upload.progress" && e["data"]["root"] == second &&
                    e["data"]["uploaded"] == n;
           })) {
        events.push_back(e);
      }
      EXPECT_EQ(OfType(events, "file.moved").size(), static_cast<size_t>(n));
    } else {
      EXPECT_EQ(events.back()["type"], "error") << events.back().dump();
      EXPECT_EQ(events.back()["data"].value("message", ""), "path is already watched as " + root);
    }
    for (const Json& e : s.Drain(1500ms)) events.push_back(e);
    EXPECT_EQ(OfType(events, "file.discovered").size(), 0u);
    EXPECT_EQ(OfType(events, "upload.complete").size(), 0u);
    EXPECT_EQ(PhotosOnService(), static_cast<size_t>(n)) << "no photo made twice";
    EXPECT_EQ(s.Finish(), 0);
  }
}

// Photos moved into another root (of the same album and folder) while their
// first upload from the first root is under way, or waits its turn: each
// picture ends as one photo, whichever root sent it.
TEST_F(AwkwardRootsTest, PhotosMovedToAnotherRootWhileGoingUpAreOnePhotoEach) {
  // Every request slowed, so that uploads are still going when the files move.
  auto started = photoservice::ServiceProcess::Start(kToken, {"--latency-ms", "150"});
  ASSERT_TRUE(started) << started.error().message();
  service_ = std::move(*started);
  const std::string a = tmp_.Join("A"), b = tmp_.Join("B");
  fs::create_directories(a);
  std::vector<std::string> names;
  for (const char* shape : {"Portrait", "Landscape"}) {
    for (int i = 0; i <= 8; ++i) {
      const std::string name = std::string(shape) + std::to_string(i) + ".jpg";
      testsupport::PlaceSample("exif-orientation/" + std::string(shape) + "_" + std::to_string(i) +
                                   ".jpg",
                               a + "/" + name);
      names.push_back(name);
    }
  }
  const int n = static_cast<int>(names.size());
  fs::create_directories(b);
  fs::create_directories(tmp_.Join("data"));

  EngineSession s;
  Configure(s, tmp_.Join("data"));
  SendWatch(s, b, "wb");
  s.UntilAnswer("wb");
  SendWatch(s, a);
  auto events = s.Until([](const Json& e) { return e["type"] == "upload.complete"; }, 120s);
  ASSERT_FALSE(events.empty());
  for (const std::string& name : names) fs::rename(a + "/" + name, b + "/" + name);
  for (const Json& e : UntilUploaded(s, b, n)) events.push_back(e);
  for (const Json& e : s.Drain(2s)) events.push_back(e);
  EXPECT_EQ(PhotosOnService(), static_cast<size_t>(n)) << "a picture sent twice";
  EXPECT_EQ(s.Finish(), 0);
}

// A name a user may give a file or a folder, and the name the engine shows
// for it in events and on the service (the bytes of invalid UTF-8 each
// become U+FFFD there; the store keeps the real bytes).
struct HostileName {
  const char* label;
  std::string name;
  std::string shown;
  friend void PrintTo(const HostileName& n, std::ostream* os) { *os << n.label; }
};

class HostileNameTest : public AwkwardRootsTest,
                        public testing::WithParamInterface<HostileName> {};

// A folder and a file of that name are found by the walk, another file of
// that name live, in a new folder; each is reported on one protocol line, recorded under its
// exact bytes and uploaded once under the name shown.
TEST_P(HostileNameTest, FoundRecordedAndUploaded) {
  const auto& [label, name, shown] = GetParam();
  StartService();
  const std::string root = tmp_.Join("photos");
  const std::string data_dir = tmp_.Join("data");
  const std::string walked = AddPhoto(root + "/" + name + "/" + name, 0);
  fs::create_directories(data_dir);

  EngineSession s;
  Configure(s, data_dir);
  SendWatch(s, root);
  const auto scanned = s.Until([](const Json& e) { return e["type"] == "scan.complete"; });
  ASSERT_FALSE(scanned.empty());
  EXPECT_EQ(scanned.back()["data"]["count"], 1) << s.Log();
  const auto found = OfType(scanned, "file.discovered");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["data"]["path"], root + "/" + shown + "/" + shown);
  EXPECT_EQ(found[0]["data"]["relPath"], shown + "/" + shown);

  const std::string live = AddPhoto(root + "/live/" + name, 1);
  const auto events = UntilUploaded(s, root, 2);
  const auto live_found = OfType(events, "file.discovered");
  ASSERT_EQ(live_found.size(), 1u);
  EXPECT_EQ(live_found[0]["data"]["path"], root + "/live/" + shown);
  EXPECT_EQ(s.Finish(), 0);

  const auto state = service_->State();
  ASSERT_TRUE(state);
  ASSERT_EQ((*state)["photos"].size(), 2u);
  for (const Json& photo : (*state)["photos"]) EXPECT_EQ(photo["filename"], shown);
  EXPECT_EQ(StatusOf(data_dir, walked), store::status::kUploaded);
  EXPECT_EQ(StatusOf(data_dir, live), store::status::kUploaded);
}

INSTANTIATE_TEST_SUITE_P(
    Names, HostileNameTest,
    testing::Values(HostileName{"Newline", "line\nbreak.jpg", "line\nbreak.jpg"},
                    HostileName{"Quotes", "say \"cheese\" 'now'.jpg", "say \"cheese\" 'now'.jpg"},
                    HostileName{"Backslashes", "back\\slash\\\\u0041.jpg", "back\\slash\\\\u0041.jpg"},
                    HostileName{"InvalidUtf8", "caf\xE9 \xC3.jpg", "caf\xEF\xBF\xBD \xEF\xBF\xBD.jpg"},
                    HostileName{"LongestName", std::string(NAME_MAX - 4, 'n') + ".jpg",
                                std::string(NAME_MAX - 4, 'n') + ".jpg"}),
    [](const testing::TestParamInfo<HostileName>& info) { return std::string(info.param.label); });

// A file whose path is as long as the system allows is found, recorded and
// uploaded; a folder nested deeper than any path can name is skipped and
// told as such, and the rest of the root is scanned.
TEST_F(AwkwardRootsTest, PathsAsLongAsTheSystemAllows) {
  StartService();
  const std::string root = tmp_.Join("photos");
  const std::string data_dir = tmp_.Join("data");
  fs::create_directories(data_dir);
  // Folders of 200 bytes down to where one more would not fit, then a file
  // name that brings the path to PATH_MAX - 1 bytes (PATH_MAX counts the NUL).
  std::string dir = root;
  const std::string step(200, 'd');
  while (dir.size() + 1 + step.size() + 1 + 64 < PATH_MAX - 1) dir += "/" + step;
  const size_t name_size = PATH_MAX - 1 - dir.size() - 1;
  ASSERT_LE(name_size, static_cast<size_t>(NAME_MAX));
  const std::string longest = AddPhoto(dir + "/" + std::string(name_size - 4, 'f') + ".jpg", 0);
  ASSERT_EQ(longest.size(), static_cast<size_t>(PATH_MAX - 1));

  EngineSession s;
  Configure(s, data_dir);
  SendWatch(s, root);
  const auto events = UntilUploaded(s, root, 1);
  const auto found = OfType(events, "file.discovered");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["data"]["path"], longest);
  EXPECT_EQ(StatusOf(data_dir, longest), store::status::kUploaded);

  // Two more folders below the deepest: the lower one's path is too long to
  // name, so it can be neither watched nor walked. Made relative to an open
  // parent.
  const util::UniqueFd parent(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(parent.valid());
  const std::string deeper = step + "/" + step;
  ASSERT_EQ(::mkdirat(parent.get(), step.c_str(), 0755), 0);
  ASSERT_EQ(::mkdirat(parent.get(), deeper.c_str(), 0755), 0);
  SendWatch(s, root, "w2");
  const auto scanned = s.Until([](const Json& e) { return e["type"] == "scan.complete"; });
  ASSERT_FALSE(scanned.empty());
  EXPECT_EQ(scanned.back()["data"]["count"], 1) << scanned.back().dump();
  const auto skipped = OfType(scanned, "folder.skipped");
  ASSERT_EQ(skipped.size(), 1u) << Json(scanned).dump();
  EXPECT_EQ(skipped[0]["data"]["path"], dir + "/" + deeper);
  EXPECT_EQ(skipped[0]["data"]["reason"], "name_too_long");
  for (const Json& e : scanned) EXPECT_NE(e["type"], "file.removed") << e.dump();
  EXPECT_EQ(s.Finish(), 0);
  EXPECT_EQ(StatusOf(data_dir, longest), store::status::kUploaded) << "nothing forgotten";
  // The clean-up after the test could not name it either.
  EXPECT_EQ(::unlinkat(parent.get(), deeper.c_str(), AT_REMOVEDIR), 0);
  EXPECT_EQ(::unlinkat(parent.get(), step.c_str(), AT_REMOVEDIR), 0);
}

// Links that go round in circles, made before the watch and live: none is
// followed, the scan ends, and the real photo goes up once.
TEST_F(AwkwardRootsTest, SymbolicLinkLoopsAreNotFollowed) {
  StartService();
  const std::string root = tmp_.Join("photos");
  const std::string data_dir = tmp_.Join("data");
  AddPhoto(root + "/sub/a.jpg", 0);
  fs::create_directories(data_dir);
  fs::create_directory_symlink(root, root + "/sub/up");        // a folder holding itself
  fs::create_symlink("y.jpg", root + "/x.jpg");                // x -> y -> x
  fs::create_symlink("x.jpg", root + "/y.jpg");
  fs::create_symlink("self.jpg", root + "/self.jpg");

  EngineSession s;
  Configure(s, data_dir);
  SendWatch(s, root);
  auto events = UntilUploaded(s, root, 1);
  // Links named like photos are listed by the walk and dropped when they
  // cannot be looked up; none is taken for a photo.
  for (const Json& e : OfType(events, "file.discovered")) {
    EXPECT_EQ(e["data"]["path"], root + "/sub/a.jpg") << e.dump();
  }

  // Live: another loop, then a sentinel notified after it.
  fs::create_directory_symlink(root + "/sub", root + "/sub/again");
  fs::create_symlink("z.jpg", root + "/z.jpg");
  AddPhoto(root + "/sentinel.jpg", 1);
  auto live = UntilUploaded(s, root, 2);
  for (const Json& e : s.Drain(1500ms)) live.push_back(e);
  for (const Json& e : live) {
    if (e["type"] == "file.discovered") EXPECT_EQ(e["data"]["path"], root + "/sentinel.jpg");
  }
  EXPECT_EQ(PhotosOnService(), 2u);
  EXPECT_EQ(s.Finish(), 0);
}

// A folder that turns unreadable after it was watched is met by the next
// scan of the root (the walk that follows a watch or a volume's return):
// the scan goes on without it, tells it, and forgets none of its files;
// once readable again the same files are found, nothing goes up twice.
// Root may read anything, so the engine runs as an unprivileged user.
TEST_F(AwkwardRootsTest, FolderTurnedUnreadableIsSkippedAndLosesNothing) {
  StartService();
  const std::string root = tmp_.Join("photos");
  const std::string data_dir = tmp_.Join("data");
  AddPhoto(root + "/a.jpg", 0);
  AddPhoto(root + "/locked/b.jpg", 1);
  fs::create_directories(data_dir);
  for (const auto& p : fs::recursive_directory_iterator(tmp_.path())) {
    fs::permissions(p.path(), fs::perms::all);
  }
  fs::permissions(tmp_.path(), fs::perms::all);

  EngineSession s({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  Configure(s, data_dir);
  SendWatch(s, root);
  ASSERT_FALSE(UntilUploaded(s, root, 2).empty());

  fs::permissions(root + "/locked", fs::perms::none);
  SendWatch(s, root, "again");
  auto events = s.Until([](const Json& e) { return e["type"] == "scan.complete"; });
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["data"]["count"], 1) << events.back().dump();
  const auto skipped = OfType(events, "folder.skipped");
  ASSERT_EQ(skipped.size(), 1u) << Json(events).dump();
  EXPECT_EQ(skipped[0]["data"]["path"], root + "/locked");
  for (const Json& e : s.Drain(1500ms)) events.push_back(e);
  for (const Json& e : events) EXPECT_NE(e["type"], "file.removed") << e.dump();

  fs::permissions(root + "/locked", fs::perms::all);
  SendWatch(s, root, "readable");
  events = s.Until([](const Json& e) { return e["type"] == "scan.complete"; });
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["data"]["count"], 2);
  for (const Json& e : s.Drain(1500ms)) events.push_back(e);
  EXPECT_TRUE(OfType(events, "file.discovered").empty());
  EXPECT_TRUE(OfType(events, "upload.complete").empty());
  EXPECT_EQ(PhotosOnService(), 2u);
  EXPECT_EQ(s.Finish(), 0);
  EXPECT_EQ(StatusOf(data_dir, root + "/locked/b.jpg"), store::status::kUploaded);
}

}  // namespace
