// The rows of a root whose files a whole-root scan did not find and that are
// gone. The scan records their removal only after it has reconciled every
// file it found, so that a file moved while nobody looked is adopted as a
// move first; meanwhile move detection asks these few rows, not every row of
// a size, whether a new file is one of them.
#ifndef SYNC_ENGINE_ENGINE_ROOTS_VANISHED_ROWS_H_
#define SYNC_ENGINE_ENGINE_ROOTS_VANISHED_ROWS_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/file.h"
#include "store/store.h"
#include "util/error.h"

namespace engine {

class VanishedRows {
 public:
  // The rows of `root` not removed, not among `found` (the walk's paths) and
  // whose files are gone.
  static util::Result<VanishedRows> Of(store::Store& db, const std::string& root,
                                       const std::vector<std::string>& found);

  // Those of this size and fingerprint, in path order.
  std::vector<store::File> like(int64_t size, std::string_view content_hash) const;

  // The row of `path` has been handed to a new file: it is nobody's
  // candidate any more.
  void take(const std::string& path);

  size_t size() const { return rows_.size(); }

 private:
  using Key = std::pair<int64_t, std::string>;  // size, fingerprint
  std::multimap<Key, store::File> rows_;
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_ROOTS_VANISHED_ROWS_H_
