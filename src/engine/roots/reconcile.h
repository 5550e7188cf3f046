// Brings one path's row in the store in line with what is on disk, tells the
// host what changed, and queues preview or video work for the file.
#ifndef SYNC_ENGINE_ENGINE_ROOTS_RECONCILE_H_
#define SYNC_ENGINE_ENGINE_ROOTS_RECONCILE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/context.h"
#include "engine/core/jobs.h"
#include "engine/roots/moves.h"
#include "engine/roots/walk_batch.h"
#include "engine/roots/walk_memo.h"

namespace engine {

class Reconciler {
 public:
  Reconciler(Context& ctx, MoveDetector& moves) : ctx_(ctx), moves_(moves) {}

  // Called with the root a file was moved out of, once its move into
  // another root is recorded, outside the reconciliation lock. Set before
  // the first processPath.
  using MovedOutFn = std::function<void(const std::string& from_root)>;
  void OnMovedOut(MovedOutFn fn) { moved_out_ = std::move(fn); }

  // Reconciles the path and, when the file needs work, queues it once the
  // reconciliation lock is released (never waiting). Every
  // failure is logged; nothing is reported back. Safe from any thread.
  void processPath(const std::string& root, const std::string& path);
  // The same for a file a walk of the root met, with what the walk has
  // learnt so far (see WalkMemo), which it adds to. A new file the memo
  // knows no earlier row for is held in a batch (see WalkBatch), recorded,
  // told and queued with the batch.
  void processWalked(const std::string& root, const std::string& path, WalkMemo& memo);
  // Records, tells and queues what the walk's batch holds: at the end of
  // every walk, whole or stopped.
  void finishWalk();
  // How many paths were reconciled through processPath: what a walk's memo follows.
  uint64_t liveChanges() const { return live_changes_.load(); }

  struct Outcome {
    bool work = false;       // the file needs a preview or video conversion
    std::string data_dir;    // data directory when the reconciliation began
    std::string moved_from;  // the other root the file was adopted from, if any
    std::vector<PreviewJob> recorded;  // files of a batch recorded meanwhile that need work
  };
  // The comparison itself, under the reconciliation lock; `memo` as for
  // processWalked.
  Outcome reconcile(const std::string& root, const std::string& path, WalkMemo* memo = nullptr);

 private:
  // What the file at a path is to the row recorded there (not removed).
  //
  // kSame: the file recorded (same volume, device and inode, and birth where
  // the system tells it; or a volume numbering its files anew, told by the
  // same size, time and fingerprint).
  // kSameFolder: another inode in the same folder of the same volume: an
  // edit saved through a temporary file renamed over it, or a file renamed
  // over it (then it is adopted as a move).
  // kOther: a file of another volume or folder (a card in the place of
  // another, a folder replaced by one of the same name), or one born after
  // the file recorded with its inode number (deleted, another saved under its
  // name): a new photo.
  enum class Identity { kSame, kSameFolder, kOther };
  Identity judge(const store::File& row, const store::File& fresh);
  // The inode of `folder` (the one holding a file), 0 when it cannot be
  // looked up. A walk meets a folder's files one after another: for them the
  // folder is looked up once (`walked`), as the walk's listing of it was
  // taken once.
  int64_t FolderInode(const std::string& folder, bool walked);
  // Sets the path's row aside (another file took the path) and tells the
  // host the file it knew there is gone. False when the store refused.
  bool setAside(store::Store& db, const std::string& root, const store::File& row);
  // Records the walk's batch, if any, and tells the host of its files and of
  // their root's progress; adds the files to `recorded`. Before any other
  // change reaches the store, so the host hears of changes in their order
  // and no look-up misses a file held.
  void writeBatch(std::vector<PreviewJob>& recorded);
  // Queues the previews the outcome asks for: the batch's files it
  // recorded, and `path` of `root` when it needs work. Outside the lock.
  void queueWork(const Outcome& outcome, const std::string& root, const std::string& path);
  // Records `fresh` as a new file and tells the host; `ref_from` names the
  // row that handed its upload reference over (see MoveDetector).
  void discover(store::Store& db, const std::string& root, const store::File& fresh,
                const std::string& ref_from);
  // The path is no media file (any more): its row, if any, becomes
  // "removed", reported once.
  void forget(store::Store& db, const std::string& root, const std::string& path);
  // Records the fingerprint of a changed file that has a photo now, not only
  // with its next preview: renamed while that preview waits its turn (an edit
  // saved, then the file renamed), the file is still found by its content
  // and keeps its photo. A file that cannot be read keeps the one it had.
  void noteFingerprint(store::Store& db, const std::string& path);

  Context& ctx_;
  MoveDetector& moves_;
  std::atomic<uint64_t> live_changes_{0};
  // The memo of the walk whose file is being reconciled, if any; guarded by
  // the reconciliation lock. A row the walk sets aside or records removed may
  // be the earlier self of a later file: what the memo knows of it ends.
  WalkMemo* memo_ = nullptr;
  WalkBatch batch_;  // guarded by the reconciliation lock
  // The folder a walk's last file was in, and its inode (0: none); guarded
  // by the reconciliation lock, forgotten at a live change and a walk's end.
  std::string walked_folder_;
  int64_t walked_folder_inode_ = 0;
  MovedOutFn moved_out_;
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_ROOTS_RECONCILE_H_
