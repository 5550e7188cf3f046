/*
 * Tells the engine's files by their parent folder's identity, recorded at construction, and
 * deletes only what passes that check.
 */
#include "engine/data_dir/own_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "engine/data_dir/file_names.h"

namespace engine {

namespace fs = std::filesystem;

OwnFolders::OwnFolders(const std::string& data_dir) {
  for (const char* sub : {kPreviewsDir, kPlaybackDir}) {
    // A folder that cannot be identified now is skipped, so its files stay unmatched even if it
    // appears later.
    if (auto id = util::FileIdOf((fs::path(data_dir) / sub).string())) ids_.push_back(*id);
  }
}

std::optional<int64_t> OwnFolders::sizeOfOwnFile(const std::string& path) const {
  struct stat st {};
  // lstat examines a link itself, so links fail the regular-file test.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto parent = util::FileIdOf(fs::path(path).parent_path().string());
  if (!parent || std::ranges::find(ids_, *parent) == ids_.end()) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

std::optional<int64_t> OwnFolders::removeOwnFile(const std::string& path) const {
  // Measured before removal, as the size is unreadable afterwards.
  const auto size = sizeOfOwnFile(path);
  std::error_code ec;
  if (!size || !fs::remove(path, ec)) return std::nullopt;
  return size;
}

}  // namespace engine
