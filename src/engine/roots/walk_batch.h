// The new files a walk met, held to be recorded together: one store
// transaction for a batch instead of one per file, the commit being most of
// what recording a file costs. A batch is held for at most a few hundred
// files or about 10 ms, so the host hears of them soon and no other store
// user waits for more than one short transaction. Nothing of a held file is
// told or queued before it is recorded: a kill in between leaves only files
// the next walk finds as new.
#ifndef SYNC_ENGINE_ENGINE_ROOTS_WALK_BATCH_H_
#define SYNC_ENGINE_ENGINE_ROOTS_WALK_BATCH_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "store/store.h"

namespace engine {

class WalkBatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxFiles = 256;
  static constexpr std::chrono::milliseconds kMaxAge{10};

  // The files of one root, for one store and data directory.
  struct Held {
    std::shared_ptr<store::Store> db;
    std::string root;
    std::string data_dir;
    std::vector<store::Store::NotedFile> files;
  };

  bool empty() const { return held_.files.empty(); }
  // Whether `file` may join what is held: the same store, root and data
  // directory (or nothing held).
  bool fits(const std::shared_ptr<store::Store>& db, const std::string& root,
            const std::string& data_dir) const;
  void add(std::shared_ptr<store::Store> db, const std::string& root, const std::string& data_dir,
           store::Store::NotedFile file, Clock::time_point now = Clock::now());
  // Whether the batch is to be recorded now: full, or its first file has
  // waited long enough.
  bool due(Clock::time_point now = Clock::now()) const;
  // Everything held; the batch is empty afterwards.
  Held take();

 private:
  Held held_;
  Clock::time_point first_{};
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_ROOTS_WALK_BATCH_H_
