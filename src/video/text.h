// Small text helpers shared by the readers of the programs' outputs.
#ifndef SYNC_ENGINE_VIDEO_TEXT_H_
#define SYNC_ENGINE_VIDEO_TEXT_H_

#include <string_view>

namespace video {

// ASCII white space: space, \t, \n, \v, \f, \r. The programs write nothing
// else between words.
constexpr bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// `s` without white space at either end.
constexpr std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace video

#endif  // SYNC_ENGINE_VIDEO_TEXT_H_
