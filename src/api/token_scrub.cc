#include "api/token_scrub.h"

namespace api {
namespace {

// Bytes that continue a word: an occurrence of the token joined to one of
// them is part of something longer, not the token.
bool WordByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
         u == '_' || u == '-' || u >= 0x80;
}

// Whether the byte before `pos` / from `end` on runs on into the text
// between. An apostrophe between two word bytes joins them ("couldn't"),
// one beside a blank or a quote does not ("'t'").
bool JoinedBefore(std::string_view s, size_t pos) {
  if (pos == 0) return false;
  if (WordByte(s[pos - 1])) return true;
  return s[pos - 1] == '\'' && pos >= 2 && WordByte(s[pos - 2]);
}
bool JoinedAfter(std::string_view s, size_t end) {
  if (end >= s.size()) return false;
  if (WordByte(s[end])) return true;
  return s[end] == '\'' && end + 1 < s.size() && WordByte(s[end + 1]);
}

// Appends `piece`, scrubbed, to `out`. The piece's ends count as boundaries:
// the caller cuts it at a "[redacted]", whose brackets are no word bytes.
void ScrubPiece(std::string_view piece, std::string_view token, std::string* out) {
  size_t copied = 0;
  for (size_t pos = piece.find(token); pos != std::string_view::npos;
       pos = piece.find(token, pos)) {
    const size_t end = pos + token.size();
    const bool open = !WordByte(token.front()) || !JoinedBefore(piece, pos);
    const bool closed = !WordByte(token.back()) || !JoinedAfter(piece, end);
    if (!open || !closed) {
      ++pos;
      continue;
    }
    out->append(piece.substr(copied, pos - copied)).append(kRedacted);
    copied = pos = end;
  }
  out->append(piece.substr(copied));
}

}  // namespace

std::string ScrubToken(std::string_view text, std::string_view token) {
  if (token.empty()) return std::string(text);
  std::string out;
  for (;;) {
    const size_t mark = text.find(kRedacted);
    ScrubPiece(text.substr(0, mark), token, &out);
    if (mark == std::string_view::npos) return out;
    out.append(kRedacted);
    text.remove_prefix(mark + kRedacted.size());
  }
}

}  // namespace api
