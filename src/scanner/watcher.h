// Live changes under the watched roots, passed on per file once they settle.
#ifndef SYNC_ENGINE_SCANNER_WATCHER_H_
#define SYNC_ENGINE_SCANNER_WATCHER_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "scanner/debouncer.h"
#include "scanner/notifier.h"
#include "scanner/skipped_folder.h"
#include "util/error.h"

namespace scanner {

// Watches every non-hidden directory of each root. A media file that is
// created, written, removed, renamed or has its permissions changed is passed
// to the change callback with the root that owns it, `delay` after its last
// notification. New directories are watched and their media files passed on
// as they appear. When the system reports lost notifications, every root is
// watched and listed again and its media files passed on (or the root handed
// to the resync handler), so nothing stays missed. A subfolder whose watch
// the system dropped while it is still there (a volume unmounted from it) is
// watched again and its root handed to the resync handler; one moved away
// loses its watches, which would report its files under names they no longer
// have, and its root is resynced too. A directory refused a watch at the
// system's limit is left unwatched, for its owner to poll, instead of
// failing; so is one that cannot be watched (its user may not read it, it
// vanished meanwhile), which is tried again before its root is next handed
// to the resync handler. A root given as a symbolic link is followed; links
// below a root never are. Excluded directories are neither watched nor
// passed on. Memory grows with watched directories and pending paths, not
// with the number of files.
class Watcher {
  struct Key {};  // restricts construction to NewWatcher

 public:
  // Called on the debouncer's timer thread, one path at a time, with no
  // watcher lock held: it may call Add, Remove and Close.
  using ChangeFn = std::function<void(const std::string& root, const std::string& path)>;

  Watcher(Key, std::unique_ptr<Notifier> notifier, std::chrono::nanoseconds delay,
          ChangeFn on_change);
  // Closes and waits for a callback in progress. Must not run inside the callback.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Registers the cleaned root (duplicates are kept) and watches its tree,
  // down to the registered roots inside it, which watch their own.
  // A directory below the root that cannot be watched is skipped; one
  // refused at the system's watch limit is listed by Unwatched and the limit
  // handler is told. Neither is a failure. Gives the failure to watch the
  // root itself, or one that would meet any directory (out of memory); then
  // nothing of this call is left: not the registration, not the watches it
  // added (those the root already had stay).
  util::Status Add(std::string_view root);

  // Add for the root's own folder alone, for a caller that must not wait for
  // a large tree: what changes below it goes unreported until WatchTree, and
  // the caller walks the root after that.
  util::Status AddShallow(std::string_view root);
  // Watches the tree below a root registered by AddShallow (what Add does
  // past the root's own folder); nothing for a root no longer registered.
  // Gives the failure that would meet any directory; folders that cannot be
  // watched are skipped and listed as Add lists them.
  util::Status WatchTree(std::string_view root);

  // Forgets every registration of the root and drops the watches of its
  // tree that no registered root still needs: none when a root around it
  // follows the tree now (a folder that never was a root changes nothing),
  // and never those of the roots inside it.
  void Remove(std::string_view root);

  // Replaces the excluded directories (cleaned paths): nothing in or under
  // them is watched or passed on from now on, and their watches are dropped.
  void SetExcluded(std::vector<std::string> dirs);

  // Watches the tree of a registered root afresh, after its watches were lost
  // with the volume that holds it or another folder took its place, or to try
  // the directories left unwatched at the watch limit once more. The root's
  // watches (not those of the roots inside it) are dropped first: one that
  // followed a folder renamed away would report that folder's files under
  // the root's names. The root is not
  // registered a second time; one no longer registered is left alone. Gives
  // the failure, as Add does, but the root stays registered. Changes made
  // meanwhile go unreported: the caller rescans the root next.
  util::Status Rewatch(std::string_view root);

  // Whether the registered root's own watch was dropped by the system (its
  // volume unmounted, the folder deleted), or its folder was moved away
  // (renamed, even if back since), since it was last watched: it needs
  // Rewatch once it is back, even if it came back unnoticed.
  bool RootWatchLost(std::string_view root) const;

  // The directories under `root` (cleaned) that have no watch because the
  // system's limit on watched directories was reached: changes in them are
  // seen only by listing them again.
  std::vector<std::string> Unwatched(std::string_view root) const;

  // Called on the thread that met the limit, the first time a directory is
  // refused a watch at the system's limit, with the error naming the setting
  // to raise. Later refusals are not reported again.
  using LimitFn = std::function<void(const util::Error& error)>;
  void OnWatchLimit(LimitFn fn);

  // Called on the notifier's thread with each root, its watches just added
  // again, when notifications were lost.
  using ResyncFn = std::function<void(const std::string& root)>;
  // Hands each root to `fn` after lost notifications instead of passing its
  // media files on one by one, so that the owner can reconcile the whole root
  // itself, deletions included. `fn` must not wait for a reconciliation.
  void OnResync(ResyncFn fn);

  // Stops the debouncer (pending paths are dropped, a callback in progress is
  // waited for unless Close runs inside it), then closes the notifier and gives
  // its closing error. Nothing is passed on afterwards. Later calls do nothing.
  util::Status Close();

 private:
  friend util::Result<std::unique_ptr<Watcher>> NewWatcher(std::chrono::nanoseconds, ChangeFn,
                                                           std::unique_ptr<Notifier>);
  void run();
  void handle(const Notification& n);
  void dispatch(const std::string& path);
  // `is_root`: the start is a root, followed when it is a symbolic link.
  // A directory that cannot be watched, the start below a root included, is
  // remembered in skipped_ unless it is gone.
  util::Status addWatches(const std::string& start, bool is_root);
  void noteSkipped(const std::string& dir, SkipReason reason);
  // Watches the skipped directories under `root` that can be watched now.
  void retrySkipped(const std::string& root);
  // What Add changes, taken before it and put back when it fails.
  struct Bookkeeping {
    std::vector<std::string> watches;
    std::vector<std::string> unwatched;
    std::vector<std::string> skipped;
    std::vector<std::string> lost_roots;
  };
  void undoAdd(const std::string& root, Bookkeeping before);
  // Add's registration, then `watch` of the root: undone when it fails.
  util::Status add(std::string_view root,
                   const std::function<util::Status(const std::string&)>& watch);
  void triggerAll(const std::string& dir);
  std::vector<std::string> excluded() const;
  bool isExcluded(std::string_view path) const;
  void resync();
  // Hands the root that owns `path` to the resync handler (or passes its
  // media files on), unless `path` is that root itself.
  void resyncOwner(const std::string& path);
  void lost(const std::string& dir);
  // Drops the watches at or below `dir` but those at or below `keep`.
  void dropWatches(const std::string& dir, std::span<const std::string> keep = {});
  void refused(const std::string& dir, const util::Error& error);

  std::unique_ptr<Notifier> fsw_;
  Debouncer deb_;
  const ChangeFn on_change_;
  mutable std::mutex mu_;              // guards the lists below and the handlers
  std::vector<std::string> roots_;     // cleaned, in the order added
  std::vector<std::string> excluded_;  // cleaned
  std::vector<std::string> unwatched_;  // refused at the watch limit, cleaned
  std::vector<std::string> skipped_;    // could not be watched, not gone; cleaned
  std::vector<std::string> lost_roots_;  // roots whose own watch the system dropped
  ResyncFn on_resync_;
  LimitFn on_limit_;
  bool limit_told_ = false;
  std::atomic<bool> closed_{false};
  std::jthread thread_;  // runs run(); started last
};

// A watcher on the platform's notifier. `delay` is the quiet time per path.
util::Result<std::unique_ptr<Watcher>> NewWatcher(std::chrono::nanoseconds delay,
                                                  Watcher::ChangeFn on_change);
// The same on a given notifier (for another platform's, or to wrap one).
util::Result<std::unique_ptr<Watcher>> NewWatcher(std::chrono::nanoseconds delay,
                                                  Watcher::ChangeFn on_change,
                                                  std::unique_ptr<Notifier> notifier);

// The root among `roots` that owns `path` by whole path elements: the longest
// one equal to the path or above it; the first listed on a tie. Empty when
// none does. Both sides must be cleaned.
std::string_view rootFor(std::span<const std::string> roots, std::string_view path);

}  // namespace scanner

#endif  // SYNC_ENGINE_SCANNER_WATCHER_H_
