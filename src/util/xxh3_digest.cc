#include "util/xxh3_digest.h"

#if defined(__x86_64__)
// The library's entry points that pick the widest vector unit the
// processor has at run time (AVX2, AVX-512): twice the speed of the
// baseline build on a processor that has them.
#include <xxh_x86dispatch.h>
#endif

#include "util/digest.h"

namespace util {
namespace {

std::string CanonicalHex(XXH128_hash_t hash) {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, hash);
  return HexEncode(canonical.digest, sizeof(canonical.digest));
}

}  // namespace

Xxh3Digest::Xxh3Digest() {
  XXH3_INITSTATE(&state_);
  XXH3_128bits_reset(&state_);
}

void Xxh3Digest::Update(std::string_view bytes) {
  XXH3_128bits_update(&state_, bytes.data(), bytes.size());
}

std::string Xxh3Digest::Hex() const { return CanonicalHex(XXH3_128bits_digest(&state_)); }

std::string Xxh3Hex(std::string_view bytes) {
  return CanonicalHex(XXH3_128bits(bytes.data(), bytes.size()));
}

}  // namespace util
