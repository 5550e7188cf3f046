// Memory cards and imported folders through the built engine: cameras number
// their files alike, so the next card in the reader, or the next import in a
// folder of the same name, holds other pictures under the names of the last.
// Each picture must end at the service once, as a photo of its own, and the
// first card's photos must never show the second card's pictures. The engine
// runs as an ordinary user (as the host app does), who may not read the card
// reader's device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "photo_service/service_process.h"
#include "store/store.h"
#include "support/card_reader.h"
#include "support/engine_session.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::CardReader;
using testsupport::EngineSession;
using testsupport::Json;

constexpr char kToken[] = "tok-cards-5e0b";
constexpr auto kPatience = 90s;

bool Is(const Json& e, std::string_view type) { return e.value("type", "") == type; }

// What a camera wrote on a card: its pictures, by name under DCIM/100CAM.
struct Card {
  std::string uuid;
  std::vector<std::pair<std::string, std::string>> pictures;  // name, sample
};

// The first card's pictures are landscape, the second's portrait: a photo
// at the service tells by its shape which card it came from.
const Card kFirst{"6f1c2a4e-0b3d-4c5e-8f7a-1b2c3d4e5f60",
                  {{"IMG_0001.JPG", "Landscape_1.jpg"},
                   {"IMG_0002.JPG", "Landscape_2.jpg"},
                   {"IMG_0003.JPG", "Landscape_3.jpg"}}};
const Card kSecond{"0a9b8c7d-6e5f-4a3b-9c2d-1e0f9a8b7c6d",
                   {{"IMG_0001.JPG", "Portrait_1.jpg"}, {"IMG_0002.JPG", "Portrait_2.jpg"}}};

// How a card's files reach the root: a card put into a reader, or a folder
// of the same name put in the place of the last one.
struct Place {
  std::function<bool(const std::string& card)> put_in;
  std::function<bool(const std::string& card)> take_out;
};

class CardsProcessTest : public testing::Test {
 protected:
  void SetUp() override { StartService(); }
  void StartService() {
    auto started = photoservice::ServiceProcess::Start(kToken);
    ASSERT_TRUE(started) << started.error().message();
    service_ = std::move(*started);
  }

  // The folder a card's pictures are copied from, settled an hour ago.
  std::string Tree(const Card& card) const {
    const std::string tree = tmp_.Join("trees/" + card.uuid);
    fs::create_directories(tree + "/DCIM/100CAM");
    for (const auto& [name, sample] : card.pictures) {
      testsupport::PlaceSample("exif-orientation/" + sample, tree + "/DCIM/100CAM/" + name);
    }
    return tree;
  }

  // Everything under the temporary folder open to the engine's user.
  void OpenToAll() const {
    for (const auto& p : fs::recursive_directory_iterator(tmp_.path())) {
      if (!p.is_symlink()) fs::permissions(p.path(), fs::perms::all);
    }
    fs::permissions(tmp_.path(), fs::perms::all);
  }

  // The engine as an ordinary user, configured with the data folder `data_dir`.
  std::unique_ptr<EngineSession> StartEngine(const std::string& data_dir) const {
    auto s = std::make_unique<EngineSession>(
        std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                 "--clear-groups"},
        "",
        std::vector<std::string>{testsupport::EngineTestHost(), "--root-poll-interval-ms=100",
                                 "--watch-delay-ms=100"});
    s->Send({{"type", "configure"},
             {"id", "c"},
             {"data", {{"dataDir", data_dir}, {"apiBaseUrl", service_->url()},
                       {"accessToken", kToken}}}});
    return s;
  }
  static void Watch(EngineSession& s, const std::string& root, const std::string& id = "w") {
    s.Send({{"type", "watch"},
            {"id", id},
            {"data", {{"path", root}, {"albumId", "album"}, {"folderId", "folder"}}}});
  }

  std::vector<Json> Photos() {
    const auto state = service_->State();
    EXPECT_TRUE(state);
    return state ? (*state)["photos"].get<std::vector<Json>>() : std::vector<Json>{};
  }

  // The first card in, watched and sent; the second in its place; the first
  // back; the second again. `root` is the watched folder, `card_dir` where
  // the cards' files are.
  void SwapCards(const Place& place, const std::string& root, const std::string& card_dir) {
    const std::string data_dir = tmp_.Join("data");
    fs::create_directories(data_dir);
    fs::create_directories(root);
    OpenToAll();
    ASSERT_TRUE(place.put_in(kFirst.uuid));

    const auto session = StartEngine(data_dir);
    EngineSession& s = *session;
    Watch(s, root);
    std::vector<Json> events;
    const auto until = [&](int n, const std::function<bool(const Json&)>& match) {
      int seen = 0;
      auto got = s.Until([&](const Json& e) { return match(e) && ++seen == n; }, kPatience);
      events.insert(events.end(), got.begin(), got.end());
      ASSERT_EQ(seen, n) << "events: " << Json(got).dump() << "\nlog:\n" << s.Log();
    };
    const auto uploads = [](const Json& e) { return Is(e, "upload.complete"); };
    until(3, uploads);
    if (HasFatalFailure()) return;
    std::map<std::string, std::string> first_photos;  // photo -> preview
    for (const Json& p : Photos()) first_photos[p["id"]] = p["preview"]["sha256"];
    ASSERT_EQ(first_photos.size(), 3u);

    // The second card: new photos, beside the first card's. Put in once the
    // engine has seen the first one go (a root gone, or the folder a card
    // was taken from rescanned), so that it finds another card where it
    // last saw none.
    const auto noticed = [](const Json& e) {
      return Is(e, "root_unavailable") || Is(e, "scan.complete");
    };
    // One card out, seen gone, the other in; then `n` events of `outcome`.
    const auto swap = [&](const Card& out, const Card& in, int n,
                          const std::function<bool(const Json&)>& outcome) {
      ASSERT_TRUE(place.take_out(out.uuid));
      until(1, noticed);
      if (HasFatalFailure()) return;
      ASSERT_TRUE(place.put_in(in.uuid));
      until(n, outcome);
    };
    swap(kFirst, kSecond, 2, uploads);
    if (HasFatalFailure()) return;

    std::set<std::string> second_photos;
    for (const Json& p : Photos()) {
      if (!first_photos.contains(p["id"])) second_photos.insert(p["id"]);
    }

    // The first card back, then the second again: each card's files are
    // known, nothing goes up again.
    const auto moves = [](const Json& e) { return Is(e, "file.moved"); };
    swap(kSecond, kFirst, 2, moves);
    if (HasFatalFailure()) return;
    swap(kFirst, kSecond, 2, moves);
    if (HasFatalFailure()) return;
    s.Send({{"type", "ping"}, {"id", "p"}});
    for (const Json& e : s.UntilAnswer("p")) events.push_back(e);
    for (const Json& e : s.Drain(2s)) events.push_back(e);
    EXPECT_EQ(s.Finish(), 0);

    int uploaded = 0;
    for (const Json& e : events) {
      uploaded += Is(e, "upload.complete");
      // A file of the first card that the second had no name for was only away.
      if (Is(e, "file.removed")) {
        EXPECT_NE(e["data"]["relPath"].get<std::string>().find("IMG_000"), std::string::npos);
        EXPECT_EQ(e["data"]["relPath"].get<std::string>().find("IMG_0003"), std::string::npos)
            << e.dump();
      }
    }
    EXPECT_EQ(uploaded, 5);

    // Five pictures, five photos: the first card's show what they showed,
    // the second card's show portraits.
    const std::vector<Json> photos = Photos();
    EXPECT_EQ(photos.size(), 5u) << Json(photos).dump();
    std::set<std::string> previews;
    for (const Json& p : photos) {
      previews.insert(p["preview"]["sha256"].get<std::string>());
      const auto first = first_photos.find(p["id"]);
      const bool portrait = p["height"].get<int>() > p["width"].get<int>();
      if (first != first_photos.end()) {
        EXPECT_EQ(p["preview"]["sha256"], first->second) << p.dump();
        EXPECT_FALSE(portrait) << p.dump();
      } else {
        EXPECT_TRUE(portrait) << "a photo of the second card: " << p.dump();
      }
    }
    EXPECT_EQ(previews.size(), 5u);

    // The second card's files hold their own photos again; the first card's
    // file the second has no name for keeps its own.
    auto db = store::Store::Open(data_dir + "/sync-engine.db");
    ASSERT_TRUE(db) << db.error().message();
    std::set<std::string> held;
    for (const auto& [name, sample] : kSecond.pictures) {
      const auto row = (*db)->Get(card_dir + "/DCIM/100CAM/" + name);
      ASSERT_TRUE(row && *row) << name;
      EXPECT_TRUE(second_photos.contains((*row)->photo_id)) << name;
      held.insert((*row)->photo_id);
    }
    EXPECT_EQ(held.size(), 2u);
    const auto away = (*db)->Get(card_dir + "/DCIM/100CAM/IMG_0003.JPG");
    ASSERT_TRUE(away && *away);
    EXPECT_TRUE(first_photos.contains((*away)->photo_id));
  }

  testsupport::TempDir tmp_;
  std::unique_ptr<photoservice::ServiceProcess> service_;
};

// One reader, one device number, and cards whose file systems number their
// folders and files alike: only the card's own identity tells them apart.
TEST_F(CardsProcessTest, AnotherCardInTheReaderHoldsOtherPhotos) {
  if (std::string refused = CardReader::Refused(); !refused.empty()) GTEST_SKIP() << refused;
  const struct {
    std::string name;
    std::string root;
    std::string mount_point;  // under the root
  } cases[] = {
      {"the reader mounted on the root", "card", ""},
      {"the reader mounted on a folder of the root", "photos", "/card"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases[0]) StartService();
    const std::string root = tmp_.Join(c.root), mount_point = root + c.mount_point;
    fs::create_directories(mount_point);
    std::map<std::string, std::string> images;  // uuid -> image
    for (const Card* card : {&kFirst, &kSecond}) {
      images[card->uuid] = tmp_.Join("cards/" + card->uuid + ".img");
      fs::create_directories(tmp_.Join("cards"));
      ASSERT_TRUE(CardReader::MakeCard(images[card->uuid], Tree(*card), card->uuid));
    }
    CardReader reader(mount_point);
    SwapCards({[&](const std::string& uuid) { return reader.Insert(images[uuid]); },
               [&](const std::string&) { return reader.Eject(); }},
              root, mount_point);
    ASSERT_TRUE(reader.Eject());
    fs::remove_all(tmp_.Join("data"));
    fs::remove_all(root);
  }
}

// The root renamed away and a new folder made under its name (the next
// import), then the first put back.
TEST_F(CardsProcessTest, AFolderReplacedByOneOfTheSameNameHoldsOtherPhotos) {
  const std::string root = tmp_.Join("import");
  const std::string shelf = tmp_.Join("shelf");
  fs::create_directories(shelf);
  for (const Card* card : {&kFirst, &kSecond}) fs::rename(Tree(*card), shelf + "/" + card->uuid);
  SwapCards({[&](const std::string& uuid) {
               std::error_code ec;
               fs::remove(root, ec);  // the empty folder the watch was made on
               fs::rename(shelf + "/" + uuid, root, ec);
               return !ec;
             },
             [&](const std::string& uuid) {
               std::error_code ec;
               fs::rename(root, shelf + "/" + uuid, ec);
               return !ec;
             }},
            root, root);
}

// While a card is out of the reader, copies of its pictures put in another
// root of the same album and folder are photos of their own: the card's
// files are only away, and keep theirs, with nothing sent again when the
// card is back.
TEST_F(CardsProcessTest, CopiesOfACardOutOfTheReaderNeverTakeItsPhotos) {
  if (std::string refused = CardReader::Refused(); !refused.empty()) GTEST_SKIP() << refused;
  const std::string card = tmp_.Join("card"), copies = tmp_.Join("copies");
  const std::string data_dir = tmp_.Join("data");
  for (const std::string& dir : {card, copies, data_dir, tmp_.Join("cards")}) {
    fs::create_directories(dir);
  }
  const std::string image = tmp_.Join("cards/first.img");
  const std::string tree = Tree(kFirst);
  ASSERT_TRUE(CardReader::MakeCard(image, tree, kFirst.uuid));
  CardReader reader(card);
  ASSERT_TRUE(reader.Insert(image));
  OpenToAll();

  const auto session = StartEngine(data_dir);
  EngineSession& s = *session;
  Watch(s, copies, "wc");
  Watch(s, card);
  const auto until = [&](int n, const std::function<bool(const Json&)>& match) {
    int seen = 0;
    auto got = s.Until([&](const Json& e) { return match(e) && ++seen == n; }, kPatience);
    EXPECT_EQ(seen, n) << "events: " << Json(got).dump();
    return got;
  };
  const auto uploads = [](const Json& e) { return Is(e, "upload.complete"); };
  until(3, uploads);
  std::map<std::string, std::string> card_photos;  // file -> photo
  for (const Json& p : Photos()) card_photos[p["filename"]] = p["id"];
  ASSERT_EQ(card_photos.size(), 3u);

  ASSERT_TRUE(reader.Eject());
  until(1, [](const Json& e) { return Is(e, "root_unavailable"); });
  for (const auto& [name, sample] : kFirst.pictures) {
    fs::copy_file(tree + "/DCIM/100CAM/" + name, copies + "/" + name);
    testsupport::Settle(copies + "/" + name);
  }
  until(3, uploads);

  ASSERT_TRUE(reader.Insert(image));
  until(1, [](const Json& e) { return Is(e, "root_available"); });
  until(1, [](const Json& e) { return Is(e, "scan.complete"); });
  s.Send({{"type", "ping"}, {"id", "p"}});
  s.UntilAnswer("p");
  for (const Json& e : s.Drain(1500ms)) EXPECT_FALSE(uploads(e)) << e.dump();
  EXPECT_EQ(s.Finish(), 0);

  EXPECT_EQ(Photos().size(), 6u) << Json(Photos()).dump();
  auto db = store::Store::Open(data_dir + "/sync-engine.db");
  ASSERT_TRUE(db) << db.error().message();
  for (const auto& [name, photo] : card_photos) {
    const auto on_card = (*db)->Get(card + "/DCIM/100CAM/" + name);
    const auto copy = (*db)->Get(copies + "/" + name);
    ASSERT_TRUE(on_card && *on_card && copy && *copy) << name;
    EXPECT_EQ((*on_card)->photo_id, photo) << name;
    EXPECT_NE((*copy)->photo_id, photo) << name;
    EXPECT_FALSE((*copy)->photo_id.empty()) << name;
  }
}

// A picture deleted from a card and another saved under its name at once
// (a camera's or an editor's "save as" over it): the card's file system gives
// the new file the freed inode number, and only its birth tells it from an
// edit in place. It is a new photo; the old photo keeps its picture. (A
// card of its own: on a busy disk another program may take the number.)
TEST_F(CardsProcessTest, APictureSavedUnderADeletedOnesNameAndInodeIsANewPhoto) {
  if (std::string refused = CardReader::Refused(); !refused.empty()) GTEST_SKIP() << refused;
  const std::string card = tmp_.Join("card"), data_dir = tmp_.Join("data");
  for (const std::string& dir : {card, data_dir, tmp_.Join("cards")}) fs::create_directories(dir);
  const std::string image = tmp_.Join("cards/first.img");
  ASSERT_TRUE(CardReader::MakeCard(image, Tree(kFirst), kFirst.uuid));
  CardReader reader(card);
  ASSERT_TRUE(reader.Insert(image));
  OpenToAll();
  const std::string a = card + "/DCIM/100CAM/IMG_0001.JPG";
  struct statx before {};
  if (::statx(AT_FDCWD, a.c_str(), 0, STATX_INO | STATX_BTIME, &before) != 0 ||
      (before.stx_mask & STATX_BTIME) == 0) {
    GTEST_SKIP() << "this file system tells no file's birth";
  }

  const auto session = StartEngine(data_dir);
  EngineSession& s = *session;
  Watch(s, card);
  const auto until = [&](int n) {
    int seen = 0;
    auto got = s.Until([&](const Json& e) { return Is(e, "upload.complete") && ++seen == n; },
                       kPatience);
    EXPECT_EQ(seen, n) << "events: " << Json(got).dump();
  };
  until(3);
  std::map<std::string, std::string> shown;  // photo -> preview
  for (const Json& p : Photos()) shown[p["id"]] = p["preview"]["sha256"];

  fs::remove(a);
  testsupport::PlaceSample("exif-orientation/Portrait_8.jpg", a);
  struct statx after {};
  ASSERT_EQ(::statx(AT_FDCWD, a.c_str(), 0, STATX_INO | STATX_BTIME, &after), 0);
  ASSERT_EQ(after.stx_ino, before.stx_ino) << "the freed inode number was not given again";
  until(1);
  s.Send({{"type", "ping"}, {"id", "p"}});
  s.UntilAnswer("p");
  EXPECT_EQ(s.Finish(), 0);

  const std::vector<Json> photos = Photos();
  ASSERT_EQ(photos.size(), 4u) << Json(photos).dump();
  std::string added;
  for (const Json& p : photos) {
    if (!shown.contains(p["id"])) {
      added = p["id"];
      EXPECT_GT(p["height"].get<int>(), p["width"].get<int>()) << "the new picture: " << p.dump();
    } else {
      EXPECT_EQ(p["preview"]["sha256"], shown[p["id"]]) << "an old photo overwritten: " << p.dump();
    }
  }
  auto db = store::Store::Open(data_dir + "/sync-engine.db");
  ASSERT_TRUE(db) << db.error().message();
  const auto row = (*db)->Get(a);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->photo_id, added);
}

}  // namespace
