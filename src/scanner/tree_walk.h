// The depth-first traversal behind Walk and the watcher's directory watches.
#ifndef SYNC_ENGINE_SCANNER_TREE_WALK_H_
#define SYNC_ENGINE_SCANNER_TREE_WALK_H_

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "scanner/skipped_folder.h"
#include "util/error.h"

namespace scanner {

// What to do at each entry. Any callback may be empty.
struct TreeVisitor {
  // Called for the start directory and every directory entered, before its
  // entries are read. A failure at the start ends the walk with that error.
  // Below the start, a failure that is the directory's own (FolderSkipReason
  // gives a reason for its errno: it cannot be read, it is gone) skips the
  // directory as one that cannot be entered; any other ends the walk.
  std::function<util::Status(const std::string& dir)> on_dir;
  // Called for every entry that is not a directory (symbolic links included).
  // `prefix` is the containing directory with its trailing "/", so the path is
  // prefix + name. When empty, non-directory entries are not even collected.
  std::function<void(const std::string& prefix, std::string_view name)> on_file;
  // Called once for each directory below the start that the walk cannot go
  // into: its user may not read it, it vanished after its parent was listed,
  // it holds itself (a folder mounted inside itself), its path is too long
  // to name, or on_dir refused it. Nothing below it is visited.
  std::function<void(const SkippedFolder& folder)> on_skip;
  // Cleaned directories that are skipped unread with everything below them
  // (the start too, when it lies within one). They must outlive the walk.
  std::span<const std::string> excluded;
};

// Visits `start` (a cleaned path) depth-first. Entries of a directory are
// visited in byte-wise name order, a subdirectory's contents at its place in
// that order. The start is followed when it is a symbolic link (a root may be
// given as one; paths keep the link's name); links below it are never
// followed. A start that is not a directory is visited as a single file.
// Directories below the start whose names begin with "." are skipped unread.
// A directory below the start that cannot be entered is skipped and told
// (on_skip), and the walk goes on with the rest. Fails only for the start
// itself (it cannot be looked up, opened or read, or on_dir refused it) or
// for an on_dir failure that is not a directory's own.
util::Status WalkTree(const std::string& start, const TreeVisitor& visitor);

}  // namespace scanner

#endif  // SYNC_ENGINE_SCANNER_TREE_WALK_H_
