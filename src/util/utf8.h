// UTF-8 validity, shared by the JSON writer (which replaces bad bytes) and the
// places that must know whether a name survives that replacement unchanged.
#ifndef SYNC_ENGINE_UTIL_UTF8_H_
#define SYNC_ENGINE_UTIL_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace util {

// Length of the valid UTF-8 sequence starting at s[i] (i < s.size()), with
// its code point in *code; 0 when the byte there does not start one (bad lead
// byte, truncated, overlong, surrogate or above U+10FFFF).
size_t Utf8SequenceLength(std::string_view s, size_t i, uint32_t* code);

// True when every byte of `s` belongs to a valid UTF-8 sequence.
bool IsValidUtf8(std::string_view s);

}  // namespace util

#endif  // SYNC_ENGINE_UTIL_UTF8_H_
