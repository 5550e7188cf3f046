#include "engine/sending/kept_parts_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/core/fingerprint.h"
#include "support/temp_dir.h"
#include "util/xxh3_digest.h"

namespace engine {
namespace {

// Parts of more than one read each, the last one short: 9.5 parts.
constexpr int64_t kPart = 700 << 10;
constexpr int64_t kSize = 9 * kPart + kPart / 2;
constexpr int kParts = 10;

std::string Content() {
  std::string s(kSize, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131 + (i >> 12)) % 251);
  return s;
}

std::set<int> AllParts() {
  std::set<int> all;
  for (int n = 1; n <= kParts; ++n) all.insert(n);
  return all;
}

// A transfer of `sent` as kept after the parts in `stored` were stored,
// each with the digest of its bytes unless kept by an older version.
store::KeptTransfer KeptOf(const std::string& path, const std::string& sent,
                           const std::set<int>& stored, bool digests) {
  store::KeptTransfer kept;
  kept.target = {"original", path, "album", "folder"};
  kept.size = static_cast<int64_t>(sent.size());
  kept.content_hash = hashContent(path).value().whole;
  kept.part_size = kPart;
  for (const int n : stored) {
    kept.parts[n] = "etag-" + std::to_string(n);
    const std::string_view bytes = std::string_view(sent).substr((n - 1) * kPart, kPart);
    kept.part_digests[n] = digests ? util::Xxh3Hex(bytes) : "";
  }
  return kept;
}

TEST(KeptPartsCheckTest, FindsTheKeptPartsTheFileNoLongerHolds) {
  const auto flip = [](int64_t at) { return [at](std::string& s) { s[at] ^= 0x5a; }; };
  const struct {
    const char* name;
    std::set<int> stored;
    bool digests;  // false: kept by an older version
    std::function<void(std::string&)> edit;  // after the parts were sent
    std::vector<int> changed;
    bool whole_read;
  } cases[] = {
      {"every part as sent", AllParts(), true, nullptr, {}, false},
      {"one byte of part 4 rewritten", AllParts(), true, flip(3 * kPart + 1000), {4}, false},
      {"the last byte of the short last part", AllParts(), true, flip(kSize - 1), {10}, false},
      {"a rewrite across the end of part 6",
       AllParts(), true, [](std::string& s) { s.replace(6 * kPart - 10, 20, 20, 'x'); }, {6, 7},
       false},
      {"the file now ends inside part 8", AllParts(), true,
       [](std::string& s) { s.resize(7 * kPart + kPart / 2); }, {8, 9, 10}, false},
      // Only kept parts are read: the part not kept is sent with what it
      // holds now.
      {"a part not kept rewritten", {1, 2, 3, 9}, true, flip(4 * kPart + 5), {}, false},
      {"no digests, the file as sent", AllParts(), false, nullptr, {}, true},
      {"no digests, a part not kept rewritten", {1, 2, 3}, false, flip(4 * kPart + 5), {1, 2, 3},
       true},
  };
  testsupport::TempDir dir;
  const std::string sent = Content();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.WriteFile("a.raw", sent);
    const store::KeptTransfer kept = KeptOf(path, sent, c.stored, c.digests);
    std::string now = sent;
    if (c.edit) c.edit(now);
    dir.WriteFile("a.raw", now);
    const auto file = OpenTransferFile(path);
    ASSERT_TRUE(file);

    const auto check = checkKeptParts(*file, kept, {});
    ASSERT_TRUE(check) << check.error().message();
    EXPECT_EQ(check->changed, c.changed);
    if (c.whole_read) {
      EXPECT_EQ(check->whole, hashContent(path).value().whole);
    } else {
      EXPECT_EQ(check->whole, std::nullopt) << "only the kept parts are read";
    }
  }
}

// Shutdown ends the check at once, and a file that cannot be read fails it:
// neither says anything about the parts.
TEST(KeptPartsCheckTest, ShutdownCancelsAndAReadErrorFails) {
  testsupport::TempDir dir;
  const std::string sent = Content();
  const std::string path = dir.WriteFile("a.raw", sent);
  const store::KeptTransfer kept = KeptOf(path, sent, AllParts(), true);

  auto file = OpenTransferFile(path);
  ASSERT_TRUE(file);
  std::stop_source shutdown;
  shutdown.request_stop();
  const auto cancelled = checkKeptParts(*file, kept, shutdown.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(util::ErrorCode::kCancelled));

  file->fd.reset(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(file->fd.valid());
  const auto unreadable = checkKeptParts(*file, kept, {});
  ASSERT_FALSE(unreadable);
  EXPECT_FALSE(unreadable.error().Is(util::ErrorCode::kCancelled));
}

}  // namespace
}  // namespace engine
