// The paths a walk listed, kept as 64-bit hashes once each file is
// reconciled, so that a large root's listing need not stay whole until the
// rows it lacks are sorted (vanished_files.h). Two paths that hash alike
// make a vanished file look found: it stays recorded until a later scan;
// no file is ever recorded removed for it.
#ifndef SYNC_ENGINE_ENGINE_ROOTS_FOUND_PATHS_H_
#define SYNC_ENGINE_ENGINE_ROOTS_FOUND_PATHS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace engine {

class FoundPaths {
 public:
  void reserve(size_t n) { hashes_.reserve(n); }
  void add(std::string_view path);
  // Call once every path is added, before contains.
  void seal();
  bool contains(std::string_view path) const;
  bool empty() const { return hashes_.empty(); }

 private:
  std::vector<uint64_t> hashes_;
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_ROOTS_FOUND_PATHS_H_
