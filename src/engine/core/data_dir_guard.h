// Keeps the engine's data directory out of every root: the database and the
// previews written there are the engine's own output and never photos,
// whichever way the data directory and a root nest, through symbolic links too.
#ifndef SYNC_ENGINE_ENGINE_CORE_DATA_DIR_GUARD_H_
#define SYNC_ENGINE_ENGINE_CORE_DATA_DIR_GUARD_H_

#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

// The directories, as paths under the roots are spelled, that hold the data
// directory's contents: the data directory itself, its real path, and for
// each root that contains it (or lies in it) the name it has below that root.
// `data_dir` and `roots` are absolute and cleaned; an empty `data_dir` gives none.
std::vector<std::string> DataDirForms(const std::string& data_dir,
                                      std::span<const std::string> roots);

// The current forms, shared by the walk, the watcher and reconciliation.
// Safe from any thread.
class DataDirGuard {
 public:
  // Recomputes the forms for a new data directory or a new set of roots and gives them.
  std::vector<std::string> update(const std::string& data_dir, std::span<const std::string> roots);
  // True when the cleaned absolute `path` lies in the data directory.
  bool owns(std::string_view path) const;
  std::vector<std::string> dirs() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> dirs_;
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_CORE_DATA_DIR_GUARD_H_
