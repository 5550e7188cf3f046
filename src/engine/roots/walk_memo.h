// What one walk of a root has learnt of the sizes of its files, so that it
// reads no file's content for move detection where no row can be the file's
// earlier self: a first walk of a library of one camera's photos would
// otherwise read every file of a size already seen.
//
// A size no row had when the walk first met it has, from then on, only the
// rows of the files this walk recorded as new. Those cannot be the earlier
// records of the walk's later files: each was at its own path when the walk
// recorded it. What would make one so is a file the walk recorded being met
// again under another path (renamed during the walk, or a hard link), which
// its device and inode tell, or a change the engine reconciled live meanwhile
// (a file moved in from elsewhere), which ends what the walk knows. A file
// deleted and written again under another name, as a new inode, is taken up
// as the earlier row's once the deletion is reconciled, not before.
#ifndef SYNC_ENGINE_ENGINE_ROOTS_WALK_MEMO_H_
#define SYNC_ENGINE_ENGINE_ROOTS_WALK_MEMO_H_

#include <cstdint>
#include <unordered_set>

#include "store/file.h"

namespace engine {

class WalkMemo {
 public:
  // `live` counts the live reconciliations made so far (Reconciler::liveChanges).
  explicit WalkMemo(uint64_t live) : live_(live) {}

  // Forgets everything once a live change was reconciled since the last call.
  void follow(uint64_t live);
  // Forgets everything: a row was set aside or recorded removed, which a
  // later file may be.
  void forget();
  // True when `fresh` has no row but those the walk recorded as new and is
  // none of their files: no earlier self to look for.
  bool knownNew(const store::File& fresh) const;
  // No row could be an earlier record of a file of this size when it was looked up.
  void noteNewSize(int64_t size) { new_sizes_.insert(size); }
  // The walk recorded `fresh` as a new file.
  void noteRecorded(const store::File& fresh);

 private:
  static uint64_t key(const store::File& f);

  uint64_t live_;
  std::unordered_set<int64_t> new_sizes_;
  // The files recorded as new of those sizes, by device and inode mixed
  // into one number: two files that mix alike are only looked up.
  std::unordered_set<uint64_t> recorded_;
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_ROOTS_WALK_MEMO_H_
