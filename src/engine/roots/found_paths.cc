/*
 * Keeps a set of paths as 64-bit hashes only: add them all, then seal, then ask contains, whose
 * binary search needs the sorted order.
 */
#include "engine/roots/found_paths.h"

#include <xxhash.h>

#include <algorithm>

namespace engine {

namespace {

uint64_t Hash(std::string_view path) { return XXH3_64bits(path.data(), path.size()); }

}  // namespace

void FoundPaths::add(std::string_view path) { hashes_.push_back(Hash(path)); }

void FoundPaths::seal() {
  std::ranges::sort(hashes_);
  hashes_.shrink_to_fit();
}

bool FoundPaths::contains(std::string_view path) const {
  // Equal hashes count as a match, so only a miss is certain.
  return std::ranges::binary_search(hashes_, Hash(path));
}

}  // namespace engine
