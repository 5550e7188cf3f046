/*
 * Checks the two functions that give a file its sampled identity. Known digests pin the hash
 * format on both sides of the whole-file limit, and known offsets pin the block layout. The
 * remaining tests show which byte changes the fingerprint can see and how a missing file is
 * reported. Files are written into a temporary directory by each test that needs them.
 */
#include "engine/core/fingerprint.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace engine {
namespace {

// The pattern repeats every 251 bytes, a prime that does not divide the 64 KiB block size, so
// reading neighbouring blocks in the wrong order changes the digest.
std::string Content(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) % 251);
  return s;
}

TEST(FingerprintTest, MatchesIndependentlyComputedDigests) {
  // Digests computed outside this code base from the definition: SHA-256 of
  // the little-endian size, then the whole content or the 16 sampled blocks.
  const struct {
    size_t size;
    const char* want;
  } cases[] = {
      {0, "af5570f5a1810b7af78caf4bc70a660f0df51e42baf91d4de5b2328de0e83dfc"},
      {1, "b4fd3368acff1684eb0d827d6717a342f730cd3692198f2a340401d376c32f65"},
      {1048576, "28ac0a35e50dc3faba09a51d6f461b21d9e16015dcf0f49b27d34c64fb23cba1"},
      {1048577, "ceecef3e3263fdb39bb7da6834ffa0887ddd041087c2e9e9fdabb39248eadd5a"},
      {2097152, "0b84b530d1c45e6ecbd5db98046e64e2da1c62851e9537b7dd6cb4d3002a9774"},
      {5000000, "ce0788b6024ce1b5353a744e05f2258528bd4821e169c3d6338a7d32f828b59f"},
  };
  testsupport::TempDir dir;
  // 1048576 is the last size hashed whole and 1048577 the first one sampled, so an off-by-one in
  // the limit fails here.
  for (const auto& c : cases) {
    const std::string path = dir.WriteFile("f" + std::to_string(c.size), Content(c.size));
    const auto got = fingerprint(path);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.size;
  }
}

TEST(FingerprintTest, SampleOffsets) {
  // The step is (1048577 - 65536) / 15, rounded down to 65536. The first 15 blocks therefore touch
  // and end at 983040, and the last starts at 983041, leaving one byte unread.
  EXPECT_EQ(SampleOffsets(1048577),
            (std::vector<int64_t>{0, 65536, 131072, 196608, 262144, 327680, 393216, 458752,
                                  524288, 589824, 655360, 720896, 786432, 851968, 917504,
                                  983041}));
  const auto two_mib = SampleOffsets(2097152);
  EXPECT_EQ(two_mib[1], 135441);
  EXPECT_EQ(two_mib[15] + kSampleBlock, 2097152) << "the last block ends at the last byte";
}

TEST(FingerprintTest, ContentOutsideTheSamplesDoesNotCount) {
  testsupport::TempDir dir;
  std::string a = Content(3 << 20);
  std::string b = a;
  // With 3 MiB the second block starts near 205346, so offset 70000 lies past the first block's
  // end at 65536.
  b[70000] ^= 1;  // between block 0 and block 1
  std::string c = a;
  c[c.size() - 1] ^= 1;  // inside the last block
  EXPECT_EQ(*fingerprint(dir.WriteFile("a", a)), *fingerprint(dir.WriteFile("b", b)));
  EXPECT_NE(*fingerprint(dir.WriteFile("a2", a)), *fingerprint(dir.WriteFile("c", c)));
}

TEST(FingerprintTest, MissingFileIsAnError) {
  testsupport::TempDir dir;
  const auto got = fingerprint(dir.Join("missing.jpg"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(util::ErrorCode::kNotFound));
}

}  // namespace
}  // namespace engine
