#include "engine/roots/nested_roots.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "engine/engine_fixture.h"
#include "engine/roots/moves.h"
#include "engine/roots/reconcile.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

// An outer root ("root", folder F) and a root inside it ("root/in", folder
// G), with a file in each.
class NestedRootRowsTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    for (const std::string& path : {own_, theirs_}) {
      fs::create_directories(fs::path(path).parent_path());
      std::ofstream(path, std::ios::binary) << "the bytes of " << path;
    }
  }

  void Watch(const std::string& root, const std::string& folder) {
    ctx_.config.watchRoot(root, RootAssoc{.album_id = "A", .folder_id = folder});
  }

  // The root of each row, by path; "" for none.
  std::map<std::string, std::string> Roots() {
    std::map<std::string, std::string> out;
    for (const std::string& path : {own_, theirs_}) out[path] = Row(path).root;
    return out;
  }

  // The roots named by the upload.progress events written since the last look.
  std::vector<std::string> ProgressOf() {
    std::vector<std::string> out;
    for (const Json& e : TakeEvents()) {
      if (e["type"] == "upload.progress") out.push_back(e["data"]["root"]);
    }
    return out;
  }

  const std::string inner_ = root_ + "/in";
  const std::string own_ = root_ + "/a.jpg";
  const std::string theirs_ = inner_ + "/sub/b.jpg";
  MoveDetector moves_{ctx_};
  Reconciler reconciler_{ctx_, moves_};
};

// A file is reconciled for its innermost watched root only, and a row
// recorded under another root comes along, to be sent where its new root
// sends its files, as for a root watched into another folder.
TEST_F(NestedRootRowsTest, AFileIsReconciledForItsInnermostRootAndItsRowComesAlong) {
  Watch(root_, "F");
  Watch(inner_, "G");
  reconciler_.reconcile(root_, theirs_);
  reconciler_.reconcile(root_, own_);
  EXPECT_EQ(Roots(), (std::map<std::string, std::string>{{own_, root_}, {theirs_, ""}}));

  // Recorded by the outer root and uploaded to its folder before the inner
  // root was watched.
  AddDiscoveredRow(theirs_, "A", "F");
  ASSERT_TRUE(db().SetUploaded(theirs_, "photo-1"));
  ProgressOf();
  reconciler_.reconcile(inner_, theirs_);
  const store::File row = Row(theirs_);
  EXPECT_EQ(row.root, inner_);
  EXPECT_EQ(row.rel_path, "sub/b.jpg");
  EXPECT_EQ(row.status, store::status::kPreviewed);
  EXPECT_EQ(row.photo_id, "");
  EXPECT_EQ(row.folder_id, "G");
  EXPECT_EQ(ProgressOf(), (std::vector<std::string>{root_, inner_}));
  EXPECT_EQ(db().Counts(root_).value().found, 1);
}

// The whole folder passes at once when the inner root is watched and back
// when it is unwatched; each watched root is told its counters.
TEST_F(NestedRootRowsTest, TheFolderPassesAtAWatchAndBackAtAnUnwatch) {
  Watch(root_, "F");
  reconciler_.reconcile(root_, own_);
  reconciler_.reconcile(root_, theirs_);
  EXPECT_EQ(Roots(), (std::map<std::string, std::string>{{own_, root_}, {theirs_, root_}}));
  ProgressOf();

  Watch(inner_, "G");
  TakeFolderFromOuterRoots(ctx_, inner_);
  EXPECT_EQ(Roots(), (std::map<std::string, std::string>{{own_, root_}, {theirs_, inner_}}));
  EXPECT_EQ(ProgressOf(), (std::vector<std::string>{root_, inner_}));
  TakeFolderFromOuterRoots(ctx_, inner_);
  EXPECT_EQ(ProgressOf(), std::vector<std::string>{}) << "nothing passed, nothing told";

  ctx_.config.unwatchRoot(inner_);
  GiveFolderBack(ctx_, inner_, ctx_.config.ownerOf(inner_));
  EXPECT_EQ(Roots(), (std::map<std::string, std::string>{{own_, root_}, {theirs_, root_}}));
  EXPECT_EQ(ProgressOf(), std::vector<std::string>{root_}) << "the inner root is not watched";
  EXPECT_EQ(db().Counts(root_).value().found, 2);
}

}  // namespace
}  // namespace engine
