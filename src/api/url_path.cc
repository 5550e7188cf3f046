/*
 * Makes outside identifiers fit for use as single URL path segments by percent-escaping them
 * bytewise, and strips trailing slashes from base URLs.
 */
#include "api/url_path.h"

namespace api {
namespace {

bool AllowedInSegment(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // "%" is not listed, so an already escaped id is escaped again: "%20" becomes "%2520".
  return std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

void AppendEscaped(std::string* out, unsigned char c) {
  constexpr char kHex[] = "0123456789ABCDEF";
  out->push_back('%');
  out->push_back(kHex[c >> 4]);
  out->push_back(kHex[c & 0xF]);
}

}  // namespace

std::string escapePathSegment(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  // Only an id that is entirely dots of length one or two is special; "a.b" keeps its dot.
  const bool dot_segment = id == "." || id == "..";
  for (const char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    if (AllowedInSegment(c) && !(dot_segment && c == '.')) {
      out.push_back(ch);
    } else {
      AppendEscaped(&out, c);
    }
  }
  return out;
}

// The result points into the caller's memory and lives no longer than it.
std::string_view trimTrailingSlashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

}  // namespace api
