// Listing every media file under a root.
#ifndef SYNC_ENGINE_SCANNER_WALK_H_
#define SYNC_ENGINE_SCANNER_WALK_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace scanner {

// The media files (IsSupported) under `root`, as cleaned paths, depth-first in
// byte-wise name order. A root that is a symbolic link is followed (the paths
// keep its name); links below it are listed like files when their names
// qualify and never entered. Hidden directories below the root are skipped;
// the root is walked whatever its name. Nothing in or under an `excluded`
// directory (cleaned paths) is listed or read. Any error (missing root, a
// directory that cannot be read) fails the whole walk: no partial list is given.
util::Result<std::vector<std::string>> Walk(std::string_view root,
                                            std::span<const std::string> excluded = {});

}  // namespace scanner

#endif  // SYNC_ENGINE_SCANNER_WALK_H_
