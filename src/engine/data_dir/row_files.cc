/*
 * Renames a row's derived files on disk one at a time and reports each resulting path, an empty
 * one meaning there is no file to point at.
 */
#include "engine/data_dir/row_files.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "engine/data_dir/file_names.h"

namespace engine {

std::string FollowRename(const std::string& from, const std::string& new_name) {
  if (from.empty()) return {};
  // Only the last part changes: "/d/a.jpg" with "b.jpg" gives "/d/b.jpg".
  const std::string to = (std::filesystem::path(from).parent_path() / new_name).string();
  if (to == from) return from;
  if (std::rename(from.c_str(), to.c_str()) == 0) return to;
  // Saved at once, as the filesystem call below may change errno.
  const int err = errno;
  std::error_code ec;
  if (err == ENOENT && std::filesystem::is_regular_file(to, ec)) return to;
  return {};
}

void UndoRename(const std::string& from, const std::string& to) {
  if (!to.empty() && to != from) (void)std::rename(to.c_str(), from.c_str());
}

store::KeptFiles KeepRowFiles(const store::File& row) {
  // The newline keeps "ab" with "c" apart from "a" with "bc".
  const std::string key = row.path + "\n" + row.upload_ref;
  return {FollowRename(row.preview_path, previewName(key)),
          FollowRename(row.thumb_path, thumbName(key)),
          FollowRename(row.playback_path, playbackName(key))};
}

void UndoKeepRowFiles(const store::File& row, const store::KeptFiles& kept) {
  UndoRename(row.preview_path, kept.preview_path);
  UndoRename(row.thumb_path, kept.thumb_path);
  UndoRename(row.playback_path, kept.playback_path);
}

}  // namespace engine
