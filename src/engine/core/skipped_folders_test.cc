/*
 * Feeds made-up scan results to the record of skipped folders and checks which ones come back as
 * news and what status shows. The first test runs one root through a series of scans, where each
 * expectation depends on the calls before it; the second goes over the listing limit.
 */
#include "engine/core/skipped_folders.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

using scanner::SkippedFolder;
using scanner::SkipReason;

SkippedFolder Folder(const std::string& path, SkipReason reason = SkipReason::kPermissionDenied) {
  return {path, reason, util::Error("open " + path + ": Permission denied")};
}

// Reduces the folders to their paths, in order, so that results can be compared with a plain list.
std::vector<std::string> Paths(const std::vector<SkippedFolder>& folders) {
  std::vector<std::string> out;
  for (const SkippedFolder& f : folders) out.push_back(f.path);
  return out;
}

// Each scan's skipped folders replace the last scan's; only those not
// skipped then, or skipped then for another reason, are to be told.
TEST(SkippedFoldersTest, TellsOnlyFoldersNewlySkippedAndForgets) {
  SkippedFolders skipped;
  const std::vector<SkippedFolder> first = {Folder("/r/a"), Folder("/r/b")};
  EXPECT_EQ(Paths(skipped.record("/r", first)), (std::vector<std::string>{"/r/a", "/r/b"}));
  EXPECT_TRUE(skipped.record("/r", first).empty()) << "the same again";
  // The same paths under another root are all news, because the comparison is made per root.
  EXPECT_EQ(Paths(skipped.record("/other", first)), (std::vector<std::string>{"/r/a", "/r/b"}))
      << "roots apart";

  // /r/a is skipped again but for another reason, /r/b is no longer skipped and /r/c is new, so a
  // and c are told.
  const std::vector<SkippedFolder> second = {Folder("/r/a", SkipReason::kVanished), Folder("/r/c")};
  EXPECT_EQ(Paths(skipped.record("/r", second)), (std::vector<std::string>{"/r/a", "/r/c"}));
  protocol::RootStatusData shown;
  skipped.show("/r", shown);
  ASSERT_EQ(shown.skipped_folders.size(), 2u);
  EXPECT_EQ(shown.skipped_folders[0].path, "/r/a");
  EXPECT_EQ(shown.skipped_folders[0].reason, "vanished");
  EXPECT_EQ(shown.skipped_folders[1].reason, "permission_denied");
  EXPECT_EQ(shown.skipped_folder_count, 2);

  // An empty scan tells nothing but still replaces the list, so status has nothing left to show.
  EXPECT_TRUE(skipped.record("/r", {}).empty());
  protocol::RootStatusData none;
  skipped.show("/r", none);
  EXPECT_TRUE(none.skipped_folders.empty());
  EXPECT_EQ(none.skipped_folder_count, 0);
  EXPECT_EQ(Paths(skipped.record("/r", first)), (std::vector<std::string>{"/r/a", "/r/b"}))
      << "readable for a scan, then skipped again";

  skipped.forget("/r");
  // Without the forget this would come back empty, since the same list was recorded just before.
  EXPECT_EQ(Paths(skipped.record("/r", first)), (std::vector<std::string>{"/r/a", "/r/b"}));
}

// Status lists the first folders only, and tells how many there are.
TEST(SkippedFoldersTest, StatusShowsABoundedList) {
  SkippedFolders skipped;
  std::vector<SkippedFolder> many;
  // Five over the limit: 105 folders are recorded, 100 are listed and the count says 105.
  for (size_t i = 0; i < kSkippedFoldersShown + 5; ++i)
    many.push_back(Folder("/r/" + std::to_string(i)));
  skipped.record("/r", many);
  protocol::RootStatusData shown;
  skipped.show("/r", shown);
  EXPECT_EQ(shown.skipped_folders.size(), kSkippedFoldersShown);
  EXPECT_EQ(shown.skipped_folders.front().path, "/r/0");
  EXPECT_EQ(shown.skipped_folder_count, static_cast<int64_t>(kSkippedFoldersShown + 5));
}

}  // namespace
}  // namespace engine
