#include "util/xxh3_digest.h"

#include <gtest/gtest.h>

#include <string>

namespace util {
namespace {

// The canonical form is what a value kept in the store is compared with, so
// it must not change between versions: the empty input's published value
// pins the byte order.
TEST(Xxh3DigestTest, EmptyInputHasThePublishedValue) {
  EXPECT_EQ(Xxh3Hex(""), "99aa06d3014798d86001c324468d497f");
  EXPECT_EQ(Xxh3Digest().Hex(), "99aa06d3014798d86001c324468d497f");
}

// Bytes given in pieces, however cut, digest as the bytes joined; a single
// changed byte anywhere changes the digest.
TEST(Xxh3DigestTest, PiecesDigestAsTheWhole) {
  std::string bytes(3 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
  const std::string whole = Xxh3Hex(bytes);
  ASSERT_EQ(whole.size(), 32u);
  for (const size_t piece : {size_t{1}, size_t{63}, size_t{4096}, size_t{1} << 20, bytes.size()}) {
    SCOPED_TRACE(piece);
    Xxh3Digest digest;
    for (size_t at = 0; at < bytes.size(); at += piece) {
      digest.Update(std::string_view(bytes).substr(at, piece));
    }
    EXPECT_EQ(digest.Hex(), whole);
  }
  for (const size_t at : {size_t{0}, bytes.size() / 2, bytes.size() - 1}) {
    std::string changed = bytes;
    changed[at] ^= 1;
    EXPECT_NE(Xxh3Hex(changed), whole) << "byte " << at;
  }
}

}  // namespace
}  // namespace util
