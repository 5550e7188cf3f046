// The folders of each root that its latest scan could not go into, kept for
// `status` and so that a folder still skipped at the next scan is not told
// again.
#ifndef SYNC_ENGINE_ENGINE_CORE_SKIPPED_FOLDERS_H_
#define SYNC_ENGINE_ENGINE_CORE_SKIPPED_FOLDERS_H_

#include <cstddef>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/records.h"
#include "scanner/skipped_folder.h"

namespace engine {

// The most of a root's skipped folders `status` lists; the count tells the rest.
inline constexpr size_t kSkippedFoldersShown = 100;

// Thread-safe.
class SkippedFolders {
 public:
  // Takes `now`, what a scan of `root` skipped, in place of what the last
  // one did, and gives those that were not skipped then, or for another
  // reason: the ones to tell.
  std::vector<scanner::SkippedFolder> record(const std::string& root,
                                             std::span<const scanner::SkippedFolder> now);
  // What status shows of the root: the first kSkippedFoldersShown folders,
  // and how many there are, into `out`.
  void show(std::string_view root, protocol::RootStatusData& out) const;
  // A root unwatched has nothing to show, and a new watch tells every
  // skipped folder afresh.
  void forget(std::string_view root);

 private:
  mutable std::mutex mu_;
  // Per root, in walk order: path and reason as told.
  std::map<std::string, std::vector<protocol::FolderSkippedData>, std::less<>> by_root_;
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_CORE_SKIPPED_FOLDERS_H_
