// ASCII-only text comparisons for names that protocols match without regard
// to letter case (JSON members, HTTP header names).
#ifndef SYNC_ENGINE_UTIL_ASCII_H_
#define SYNC_ENGINE_UTIL_ASCII_H_

#include <algorithm>
#include <string_view>

namespace util {

// True when `a` and `b` are equal once ASCII letters are folded to lower
// case; other bytes must match exactly.
inline bool EqualFoldAscii(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace util

#endif  // SYNC_ENGINE_UTIL_ASCII_H_
