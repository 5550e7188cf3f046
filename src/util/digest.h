// Hex digests of byte strings, for names derived from paths and for content
// fingerprints.
#ifndef SYNC_ENGINE_UTIL_DIGEST_H_
#define SYNC_ENGINE_UTIL_DIGEST_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// Lower-case hexadecimal, high nibble first.
std::string HexEncode(const unsigned char* data, size_t size);
// True when `s` is made of lower-case hex digits only (or is empty).
bool IsLowerHex(std::string_view s);

// SHA-1 of `data` as 40 lower-case hex digits.
std::string Sha1Hex(std::string_view data);
std::string Sha256Hex(std::string_view data);

}  // namespace util

#endif  // SYNC_ENGINE_UTIL_DIGEST_H_
