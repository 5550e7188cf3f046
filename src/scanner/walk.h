// Listing every media file under a root.
#ifndef SYNC_ENGINE_SCANNER_WALK_H_
#define SYNC_ENGINE_SCANNER_WALK_H_

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace scanner {

// The media files (IsSupported) under `root`, as cleaned paths, depth-first in
// byte-wise name order. Symbolic links are listed like files when their names
// qualify and never entered; a root that is itself a link is not entered
// either. Hidden directories below the root are skipped; the root is walked
// whatever its name. Any error (missing root, a directory that cannot be read)
// fails the whole walk: no partial list is given.
util::Result<std::vector<std::string>> Walk(std::string_view root);

}  // namespace scanner

#endif  // SYNC_ENGINE_SCANNER_WALK_H_
