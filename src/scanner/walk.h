// Listing every media file under a root.
#ifndef SYNC_ENGINE_SCANNER_WALK_H_
#define SYNC_ENGINE_SCANNER_WALK_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/skipped_folder.h"
#include "util/error.h"

namespace scanner {

// What a walk found under a root.
struct Listing {
  std::vector<std::string> files;      // cleaned, depth-first in byte-wise name order
  std::vector<SkippedFolder> skipped;  // folders it could not go into, in the same order
};

// The media files (IsSupported) under `root`. A root that is a symbolic link
// is followed (the paths keep its name); links below it are listed like
// files when their names qualify and never entered. Hidden directories below
// the root are skipped; the root is walked whatever its name. Nothing in or
// under an `excluded` directory (cleaned paths) is listed or read. A folder
// below the root that cannot be gone into (unreadable, vanished meanwhile, a
// loop, a path too long) is listed in `skipped` and the rest is walked; only
// a root that cannot be looked up or read fails the walk.
util::Result<Listing> Walk(std::string_view root, std::span<const std::string> excluded = {});

}  // namespace scanner

#endif  // SYNC_ENGINE_SCANNER_WALK_H_
