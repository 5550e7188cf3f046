/*
 * Gathers the media files of a tree by handing WalkTree a visitor whose callbacks fill one
 * Listing, so the order of both lists is the order of the visits.
 */
#include "scanner/walk.h"

#include "scanner/media.h"
#include "scanner/path.h"
#include "scanner/tree_walk.h"

namespace scanner {

util::Result<Listing> Walk(std::string_view root, std::span<const std::string> excluded) {
  Listing listing;
  TreeVisitor visitor;
  visitor.excluded = excluded;
  visitor.on_file = [&listing](const std::string& prefix, std::string_view name) {
    // The name alone decides: hidden-ness and extension both live in the last element.
    if (!IsSupported(name)) return;
    // No separator is added, so `prefix` has to arrive ending in one.
    std::string path;
    path.reserve(prefix.size() + name.size());
    path.append(prefix).append(name);
    listing.files.push_back(std::move(path));
  };
  visitor.on_skip = [&listing](const SkippedFolder& folder) { listing.skipped.push_back(folder); };
  // A failed walk returns only the error, without the files gathered before it.
  if (auto st = WalkTree(CleanPath(root), visitor); !st) return std::unexpected(st.error());
  return listing;
}

}  // namespace scanner
