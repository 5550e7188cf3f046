/*
 * Classifies paths by the extension of their last element, without touching the file system. The
 * media and video checks copy that extension in lower case into a small stack buffer and look it
 * up in fixed tables, so they allocate nothing; Ext has no length limit and returns a string. Only
 * A to Z are lowered, whatever the locale. IsSupported also refuses hidden names, which the two
 * video checks do not.
 */
#include "scanner/media.h"

#include <algorithm>
#include <array>

namespace scanner {
namespace {

constexpr std::array<std::string_view, 17> kImageExts = {
    ".jpg", ".jpeg", ".png", ".tif", ".tiff", ".webp", ".nef",  ".cr2", ".cr3",
    ".arw", ".dng",  ".raf", ".orf", ".rw2",  ".heic", ".heif", ".avif"};
constexpr std::array<std::string_view, 10> kVideoExts = {".mp4",  ".mov", ".m4v", ".avi",  ".mts",
                                                         ".m2ts", ".mxf", ".mkv", ".braw", ".r3d"};
// Camera-raw video: recorded and delivered, but the video tools cannot decode it.
constexpr std::array<std::string_view, 2> kRawVideoExts = {".braw", ".r3d"};

// Longer than every listed extension; longer ones are never looked up.
constexpr size_t kMaxExt = 8;

// The raw (not lower-cased) extension of the last element.
std::string_view rawExt(std::string_view path) {
  // Scanning from the end meets the last "/" before a dot in a directory name, so "/r/album.jpg/x"
  // yields nothing. Here i is one past the character looked at, which lets the unsigned counter
  // stop at 0.
  for (size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

// Writes the lower-cased extension into `buf`; false when it cannot be a listed one.
bool lowerExt(std::string_view path, std::array<char, kMaxExt>& buf, std::string_view& out) {
  const std::string_view ext = rawExt(path);
  // The length test also keeps the loop below inside buf. ".jpegx" passes it and is then not found
  // in the tables.
  if (ext.empty() || ext.size() > kMaxExt) return false;
  for (size_t i = 0; i < ext.size(); ++i) {
    const char c = ext[i];
    buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // The view points into buf, so it is valid only while the caller's buffer lives.
  out = std::string_view(buf.data(), ext.size());
  return true;
}

template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view ext) {
  return std::find(set.begin(), set.end(), ext) != set.end();
}

}  // namespace

std::string Ext(std::string_view path) {
  std::string ext(rawExt(path));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

bool IsHidden(std::string_view path) {
  if (path.empty()) return true;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return false;
  const size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return base.starts_with('.');
}

bool IsSupported(std::string_view path) {
  if (IsHidden(path)) return false;
  std::array<char, kMaxExt> buf;
  std::string_view ext;
  if (!lowerExt(path, buf, ext)) return false;
  return contains(kImageExts, ext) || contains(kVideoExts, ext);
}

bool IsVideo(std::string_view path) {
  std::array<char, kMaxExt> buf;
  std::string_view ext;
  return lowerExt(path, buf, ext) && contains(kVideoExts, ext);
}

bool IsDecodableVideo(std::string_view path) {
  std::array<char, kMaxExt> buf;
  std::string_view ext;
  return lowerExt(path, buf, ext) && contains(kVideoExts, ext) && !contains(kRawVideoExts, ext);
}

}  // namespace scanner
