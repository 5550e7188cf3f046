// XXH3-128 digests: a fast non-cryptographic hash that tells whether bytes
// are still the ones seen before, at memory speed. Not for anything an
// adversary chooses; content identity uses SHA-256 (digest.h).
#ifndef SYNC_ENGINE_UTIL_XXH3_DIGEST_H_
#define SYNC_ENGINE_UTIL_XXH3_DIGEST_H_

// The state's layout, so a digest lives where it is declared with nothing
// to allocate.
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <string>
#include <string_view>

namespace util {

// Digest of bytes given in any number of pieces; the same value as
// Xxh3Hex over the pieces joined.
class Xxh3Digest {
 public:
  Xxh3Digest();

  void Update(std::string_view bytes);
  // 32 lower-case hex digits (the canonical, big-endian form) of everything
  // given so far.
  std::string Hex() const;

 private:
  XXH3_state_t state_;
};

// XXH3-128 of `bytes` as 32 lower-case hex digits.
std::string Xxh3Hex(std::string_view bytes);

}  // namespace util

#endif  // SYNC_ENGINE_UTIL_XXH3_DIGEST_H_
