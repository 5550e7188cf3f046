#include "engine/data_dir/leftovers.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "engine/data_dir/file_names.h"
#include "preview/preview_atomic_file.h"
#include "util/digest.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

constexpr size_t kSha1HexDigits = 40;

// What follows the path's digest in the names of working files (see
// file_names.h and the video worker): each is removed when its job ends.
constexpr std::array<std::string_view, 3> kWorkingSuffixes = {"_poster.jpg", "_wm.png",
                                                              ".partial.mp4"};
// A companion preview of an original is written under the prefix and sent
// at once; these are its two names.
constexpr std::array<std::string_view, 2> kCompanionSuffixes = {".jpg", "_thumb.jpg"};

}  // namespace

bool IsLeftoverName(std::string_view name) {
  // Any atomic write's temporary file: <final name>.tmp-<random>.
  if (preview::AtomicFile::IsTemporaryName(name)) return true;
  const bool companion = name.starts_with(kCompanionPrefix);
  if (companion) name.remove_prefix(std::string_view(kCompanionPrefix).size());
  if (name.size() <= kSha1HexDigits || !util::IsLowerHex(name.substr(0, kSha1HexDigits))) return false;
  const std::string_view suffix = name.substr(kSha1HexDigits);
  if (companion) {
    return std::find(kCompanionSuffixes.begin(), kCompanionSuffixes.end(), suffix) !=
           kCompanionSuffixes.end();
  }
  return std::find(kWorkingSuffixes.begin(), kWorkingSuffixes.end(), suffix) !=
         kWorkingSuffixes.end();
}

size_t SweepLeftovers(const std::string& data_dir, util::Logger& log) {
  size_t removed = 0;
  for (const char* sub : {kPreviewsDir, kPlaybackDir}) {
    const fs::path dir = fs::path(data_dir) / sub;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      if (ec != std::errc::no_such_file_or_directory) {
        log.Warn("leftover sweep: cannot list", {{"dir", dir.string()}, {"err", ec.message()}});
      }
      continue;
    }
    for (const fs::directory_entry& entry : it) {
      const fs::path& path = entry.path();
      if (!IsLeftoverName(path.filename().string())) continue;
      std::error_code type_ec;
      if (!entry.is_regular_file(type_ec)) continue;  // never a folder or a link's target
      std::error_code rm_ec;
      if (fs::remove(path, rm_ec)) {
        ++removed;
      } else if (rm_ec) {
        log.Warn("leftover sweep: cannot remove",
                 {{"path", path.string()}, {"err", rm_ec.message()}});
      }
    }
  }
  if (removed > 0) {
    log.Info("leftover sweep: removed files a stopped run left half made",
             {{"dataDir", data_dir}, {"count", static_cast<int64_t>(removed)}});
  }
  return removed;
}

}  // namespace engine
