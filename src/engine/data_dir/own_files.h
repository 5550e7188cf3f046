// The files the engine itself made in its data directory, told apart from
// anything else a row's path might lead to, so that only those are ever
// deleted when the data directory lets files go.
#ifndef SYNC_ENGINE_ENGINE_DATA_DIR_OWN_FILES_H_
#define SYNC_ENGINE_ENGINE_DATA_DIR_OWN_FILES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/file_info.h"

namespace engine {

// The engine's own folders of the data directory, by identity: a path in a
// row may be spelled through a link, or, in a damaged database, lead anywhere.
class OwnFolders {
 public:
  explicit OwnFolders(const std::string& data_dir);

  // The size of `path` when it is a plain file (not a link) directly in one
  // of the folders; nullopt otherwise, a missing file included.
  std::optional<int64_t> sizeOfOwnFile(const std::string& path) const;
  // Deletes `path` when it is one of the engine's own files; gives the bytes
  // freed, or nullopt when nothing was deleted.
  std::optional<int64_t> removeOwnFile(const std::string& path) const;

 private:
  std::vector<util::FileId> ids_;
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_DATA_DIR_OWN_FILES_H_
