#include "scanner/volume_id.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/card_reader.h"
#include "support/scanner/fixtures.h"
#include "support/temp_dir.h"

namespace scanner {
namespace {

namespace fs = std::filesystem;

constexpr char kUuid[] = "3b4c1f0e-7d2a-4e59-9a61-0c8d5e2f7a13";

// A card's identity as the engine sees it: told by the file system itself
// to an ordinary user (who may not read the device), or read off the device
// by root, in the same spelling; nothing for a memory file system.
TEST(VolumeIdTest, ACardTellsItsUuidToAnyUserAndAMemoryVolumeNone) {
  if (std::string refused = testsupport::CardReader::Refused(); !refused.empty()) {
    GTEST_SKIP() << refused;
  }
  testsupport::TempDir t;
  t.WriteFile("tree/DCIM/IMG_0001.JPG", "x");
  fs::create_directories(t.Join("card"));
  fs::create_directories(t.Join("memory"));
  fs::permissions(t.path(), fs::perms::all);
  ASSERT_TRUE(testsupport::CardReader::MakeCard(t.Join("card.img"), t.Join("tree"), kUuid));
  testsupport::CardReader reader(t.Join("card"));
  ASSERT_TRUE(reader.Insert(t.Join("card.img")));
  ASSERT_EQ(::mount("tmpfs", t.Join("memory").c_str(), "tmpfs", 0, nullptr), 0);

  struct stat card {}, memory {};
  ASSERT_EQ(::stat(t.Join("card/DCIM").c_str(), &card), 0);
  ASSERT_EQ(::stat(t.Join("memory").c_str(), &memory), 0);
  const std::string expected = std::string("uuid:") + kUuid;
  const struct {
    std::string name;
    bool as_nobody;
    uint64_t device;
    std::string on;  // the file asked through
    std::string id;
  } cases[] = {
      {"an ordinary user, through a folder of the card", true, card.st_dev, t.Join("card/DCIM"),
       expected},
      {"root, through no file of it (the device is read)", false, card.st_dev, "/", expected},
      {"a memory file system", true, memory.st_dev, t.Join("memory"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A process of its own each: nothing known from an earlier case.
    const testing::ChildResult r = testing::RunInChild(
        [&] { return SystemVolumeIds()->IdOf(c.device, c.on); }, c.as_nobody);
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, c.id);
  }
  ::umount(t.Join("memory").c_str());
}

}  // namespace
}  // namespace scanner
