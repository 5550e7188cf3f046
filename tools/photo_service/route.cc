/*
 * Maps a raw request target to an endpoint name and its decoded identifiers. ParseRoute drops the
 * query, cuts the path at each literal slash, decodes every piece through DecodeSegment and then
 * matches by segment count and fixed words. An unknown path is not an error: it gives a Route with
 * an empty endpoint, while a malformed escape fails the call.
 */
#include "photo_service/route.h"

#include <vector>

namespace photoservice {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

util::Result<std::string> DecodeSegment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out.push_back(segment[i]);
      continue;
    }
    // Both digits must lie inside the segment: "%4" has size 2, so 0 + 2 >= 2 fails, while "%41"
    // passes.
    if (i + 2 >= segment.size()) {
      return util::Fail("malformed escape in path", util::ErrorCode::kInvalidArgument);
    }
    const int hi = HexValue(segment[i + 1]);
    const int lo = HexValue(segment[i + 2]);
    if (hi < 0 || lo < 0) return util::Fail("malformed escape in path", util::ErrorCode::kInvalidArgument);
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

util::Result<Route> ParseRoute(std::string_view target) {
  // The query goes before any decoding, so an escaped "%3F" inside an identifier does not start
  // one.
  if (const size_t q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  if (!target.starts_with('/')) return Route{};
  target.remove_prefix(1);
  std::vector<std::string> seg;
  for (;;) {
    const size_t slash = target.find('/');
    // Without a further slash the length is npos and substr takes all that is left. A trailing
    // slash therefore adds an empty last segment, which changes the count matched below.
    auto decoded = DecodeSegment(target.substr(0, slash));
    if (!decoded) return util::Fail(decoded.error());
    seg.push_back(std::move(*decoded));
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }

  Route r;
  const size_t n = seg.size();
  if (n == 2 && seg[0] == "storage") {
    r.endpoint = "storage";
    r.key = seg[1];
  } else if (n == 2 && seg[0] == "control") {
    r.endpoint = "control." + seg[1];
    r.key = seg[1];
  } else if (n >= 4 && seg[0] == "albums" && seg[2] == "folders") {
    // These are filled in before the rest of the path is matched, so they may be set while
    // `endpoint` stays empty; callers must test `endpoint` first.
    r.album = seg[1];
    r.folder = seg[3];
    if (n == 7 && seg[4] == "uploads") {
      if (seg[5] == "preview" && seg[6] == "init") r.endpoint = "preview.init";
      if (seg[5] == "preview" && seg[6] == "complete") r.endpoint = "preview.complete";
      if (seg[5] == "original" && seg[6] == "init") r.endpoint = "original.folderInit";
    } else if (n == 8 && seg[4] == "photos" && (seg[6] == "original" || seg[6] == "playback")) {
      r.photo = seg[5];
      const std::string& op = seg[7];
      if (op == "init") r.endpoint = seg[6] + ".init";
      if (op == "sign-parts") r.endpoint = seg[6] + ".signParts";
      if (op == "complete") r.endpoint = seg[6] + ".complete";
      if (op == "abort") r.endpoint = seg[6] + ".abort";
    }
  }
  return r;
}

}  // namespace photoservice
