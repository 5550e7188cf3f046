#include "scanner/watcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "scanner/media.h"
#include "scanner/path.h"
#include "scanner/tree_walk.h"
#include "scanner/walk.h"

namespace scanner {

namespace {

// Whether `path` lies at or below `top` and at or below none of `keep`.
bool WithinBut(std::string_view path, std::string_view top, std::span<const std::string> keep) {
  return PathWithin(path, top) &&
         std::ranges::none_of(keep, [path](const std::string& k) { return PathWithin(path, k); });
}

// Drops the directories at or below `top`, but those at or below `keep`, from `dirs`.
void EraseWithin(std::vector<std::string>& dirs, std::string_view top,
                 std::span<const std::string> keep = {}) {
  std::erase_if(dirs, [&](const std::string& dir) { return WithinBut(dir, top, keep); });
}

// The roots among `roots` that lie strictly below `dir`.
std::vector<std::string> NestedIn(std::span<const std::string> roots, std::string_view dir) {
  std::vector<std::string> out;
  for (const std::string& root : roots) {
    if (root != dir && PathWithin(root, dir)) out.push_back(root);
  }
  return out;
}

}  // namespace

std::string_view rootFor(std::span<const std::string> roots, std::string_view path) {
  std::string_view best;
  for (const std::string& root : roots) {
    if (root.size() > best.size() && PathWithin(path, root)) best = root;
  }
  return best;
}

util::Result<std::unique_ptr<Watcher>> NewWatcher(std::chrono::nanoseconds delay,
                                                  Watcher::ChangeFn on_change) {
  auto notifier = NewNotifier();
  if (!notifier) return std::unexpected(notifier.error());
  return NewWatcher(delay, std::move(on_change), std::move(*notifier));
}

util::Result<std::unique_ptr<Watcher>> NewWatcher(std::chrono::nanoseconds delay,
                                                  Watcher::ChangeFn on_change,
                                                  std::unique_ptr<Notifier> notifier) {
  if (!notifier) return util::Fail("watcher: no notifier", util::ErrorCode::kInvalidArgument);
  return std::make_unique<Watcher>(Watcher::Key{}, std::move(notifier), delay,
                                   std::move(on_change));
}

Watcher::Watcher(Key, std::unique_ptr<Notifier> notifier, std::chrono::nanoseconds delay,
                 ChangeFn on_change)
    : fsw_(std::move(notifier)),
      deb_(delay, [this](const std::string& path) { dispatch(path); }),
      on_change_(std::move(on_change)),
      thread_([this] { run(); }) {}

Watcher::~Watcher() {
  (void)Close();
  // When Close ran inside the callback it could not wait for it; the callback
  // must be over before on_change_ goes away.
  deb_.Stop();
}

util::Status Watcher::Add(std::string_view root) {
  return add(root, [this](const std::string& cleaned) {
    return addWatches(cleaned, /*is_root=*/true);
  });
}

util::Status Watcher::AddShallow(std::string_view root) {
  return add(root, [this](const std::string& cleaned) { return fsw_->AddRoot(cleaned); });
}

util::Status Watcher::WatchTree(std::string_view root) {
  const std::string cleaned = CleanPath(root);
  {
    std::lock_guard lock(mu_);
    if (std::ranges::find(roots_, cleaned) == roots_.end()) return {};
  }
  return addWatches(cleaned, /*is_root=*/true);
}

util::Status Watcher::add(std::string_view root,
                          const std::function<util::Status(const std::string&)>& watch) {
  std::string cleaned = CleanPath(root);
  Bookkeeping before;
  before.watches = fsw_->WatchList();
  {
    std::lock_guard lock(mu_);
    before.unwatched = unwatched_;
    before.skipped = skipped_;
    before.lost_roots = lost_roots_;
    roots_.push_back(cleaned);
    // Tried again below; those still refused or unreadable are listed again.
    // The roots inside it keep theirs.
    const std::vector<std::string> nested = NestedIn(roots_, cleaned);
    EraseWithin(unwatched_, cleaned, nested);
    EraseWithin(skipped_, cleaned, nested);
    std::erase(lost_roots_, cleaned);
  }
  auto added = watch(cleaned);
  if (!added) undoAdd(cleaned, std::move(before));
  return added;
}

// A root the host could not watch must not be followed, polled or resynced
// later, nor hold watches that count against the system's limit.
void Watcher::undoAdd(const std::string& root, Bookkeeping before) {
  {
    std::lock_guard lock(mu_);
    if (const auto it = std::find(roots_.rbegin(), roots_.rend(), root); it != roots_.rend()) {
      roots_.erase(std::next(it).base());
    }
    unwatched_ = std::move(before.unwatched);
    skipped_ = std::move(before.skipped);
    lost_roots_ = std::move(before.lost_roots);
  }
  const std::unordered_set<std::string> had(before.watches.begin(), before.watches.end());
  for (const std::string& watched : fsw_->WatchList()) {
    if (PathWithin(watched, root) && !had.contains(watched)) (void)fsw_->Remove(watched);
  }
}

void Watcher::Remove(std::string_view root) {
  const std::string cleaned = CleanPath(root);
  std::vector<std::string> nested;
  {
    std::lock_guard lock(mu_);
    std::erase(roots_, cleaned);
    std::erase(lost_roots_, cleaned);
    // A root still watched around it follows its folders from now on (a
    // subfolder that never was a root stays followed by its root).
    if (!rootFor(roots_, cleaned).empty()) return;
    nested = NestedIn(roots_, cleaned);
  }
  dropWatches(cleaned, nested);
}

void Watcher::dropWatches(const std::string& dir, std::span<const std::string> keep) {
  {
    std::lock_guard lock(mu_);
    EraseWithin(unwatched_, dir, keep);
    EraseWithin(skipped_, dir, keep);
    EraseWithin(lost_roots_, dir, keep);
  }
  for (const std::string& watched : fsw_->WatchList()) {
    if (WithinBut(watched, dir, keep)) (void)fsw_->Remove(watched);
  }
}

bool Watcher::RootWatchLost(std::string_view root) const {
  const std::string cleaned = CleanPath(root);
  std::lock_guard lock(mu_);
  return std::ranges::find(lost_roots_, cleaned) != lost_roots_.end();
}

std::vector<std::string> Watcher::Unwatched(std::string_view root) const {
  const std::string cleaned = CleanPath(root);
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const std::string& dir : unwatched_) {
    if (PathWithin(dir, cleaned)) out.push_back(dir);
  }
  return out;
}

void Watcher::OnWatchLimit(LimitFn fn) {
  std::lock_guard lock(mu_);
  on_limit_ = std::move(fn);
}

void Watcher::refused(const std::string& dir, const util::Error& error) {
  LimitFn tell;
  {
    std::lock_guard lock(mu_);
    if (std::ranges::find(unwatched_, dir) == unwatched_.end()) unwatched_.push_back(dir);
    if (!limit_told_ && on_limit_) {
      limit_told_ = true;
      tell = on_limit_;
    }
  }
  if (tell) tell(error);
}

void Watcher::SetExcluded(std::vector<std::string> dirs) {
  {
    std::lock_guard lock(mu_);
    excluded_ = dirs;
  }
  for (const std::string& watched : fsw_->WatchList()) {
    for (const std::string& dir : dirs) {
      if (PathWithin(watched, dir)) {
        (void)fsw_->Remove(watched);
        break;
      }
    }
  }
}

std::vector<std::string> Watcher::excluded() const {
  std::lock_guard lock(mu_);
  return excluded_;
}

bool Watcher::isExcluded(std::string_view path) const {
  std::lock_guard lock(mu_);
  for (const std::string& dir : excluded_) {
    if (PathWithin(path, dir)) return true;
  }
  return false;
}

util::Status Watcher::Rewatch(std::string_view root) {
  const std::string cleaned = CleanPath(root);
  std::vector<std::string> nested;
  {
    std::lock_guard lock(mu_);
    if (std::ranges::find(roots_, cleaned) == roots_.end()) return {};
    nested = NestedIn(roots_, cleaned);
  }
  // The roots inside it keep theirs: their folders are theirs to follow.
  dropWatches(cleaned, nested);
  return addWatches(cleaned, /*is_root=*/true);
}

void Watcher::OnResync(ResyncFn fn) {
  std::lock_guard lock(mu_);
  on_resync_ = std::move(fn);
}

util::Status Watcher::Close() {
  if (closed_.exchange(true)) return {};
  deb_.Stop();
  util::Status status = fsw_->Close();
  // run() ends once the notifier is closed; it never calls back into us.
  thread_.join();
  return status;
}

void Watcher::run() {
  while (std::optional<NotifierItem> item = fsw_->Next()) {
    if (const auto* n = std::get_if<Notification>(&*item)) {
      handle(*n);
    } else if (std::get<util::Error>(*item).Find<QueueOverflow>() != nullptr) {
      resync();
    }
    // Other notifier errors leave nothing to repair; the next notification may well arrive.
  }
}

void Watcher::handle(const Notification& n) {
  const std::string path = CleanPath(n.path);
  if (isExcluded(path)) return;
  // A root renamed away and back between two looks of its owner is the same
  // folder again, yet what happened meanwhile went unseen: as good as lost.
  if (n.Has(kLost) || n.Has(kMovedSelf)) {
    lost(path);
    return;
  }
  if (n.is_dir && n.Has(kRename)) {
    // A folder moved away: its watches follow it wherever it went and would
    // report its files under names they no longer have. Where it went is
    // watched anew if that is under a root (its creation half says so); the
    // rows of its files are the root's to reconcile.
    dropWatches(path);
    resyncOwner(path);
    return;
  }
  if (n.Has(kCreate)) {
    // lstat: a link to a folder is no folder of the root; it is never entered.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (IsHidden(path)) return;
      // Watch first, then list: a file that lands in between is seen by the
      // listing or notified through the new watch, and debouncing folds the two.
      (void)addWatches(path, /*is_root=*/false);
      triggerAll(path);
      return;
    }
  }
  if (IsSupported(path)) deb_.Trigger(path);
}

void Watcher::triggerAll(const std::string& dir) {
  const std::vector<std::string> skip = excluded();
  auto listing = Walk(dir, skip);
  if (!listing) return;
  for (const std::string& file : listing->files) deb_.Trigger(file);
}

// The system dropped notifications, so a directory created meanwhile may have
// no watch and changed files went unreported: watch and list every root again,
// as if each had just appeared. Unchanged files cost the callback a look only.
void Watcher::resync() {
  std::vector<std::string> roots;
  ResyncFn on_resync;
  {
    std::lock_guard lock(mu_);
    roots = roots_;
    on_resync = on_resync_;
  }
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  for (const std::string& root : roots) {
    {
      std::lock_guard lock(mu_);
      EraseWithin(skipped_, root);
    }
    (void)addWatches(root, /*is_root=*/true);
    if (on_resync) {
      on_resync(root);
    } else {
      triggerAll(root);
    }
  }
}

// A root's own watch is left to the owner, which looks roots up and watches
// one again when it is back; a subfolder still there lost its watch to an
// unmount (the folder the volume was mounted on remains) or to the system, and
// what changed meanwhile was never reported.
void Watcher::lost(const std::string& dir) {
  {
    std::lock_guard lock(mu_);
    if (std::ranges::find(roots_, dir) != roots_.end()) {
      if (std::ranges::find(lost_roots_, dir) == lost_roots_.end()) lost_roots_.push_back(dir);
      return;
    }
  }
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    // Deleted, its files reported one by one before it; or gone with its
    // volume, which the root's owner notices.
    dropWatches(dir);
    return;
  }
  (void)addWatches(dir, /*is_root=*/false);
  resyncOwner(dir);
}

void Watcher::resyncOwner(const std::string& path) {
  std::string root;
  ResyncFn on_resync;
  {
    std::lock_guard lock(mu_);
    root = rootFor(roots_, path);
    on_resync = on_resync_;
  }
  if (root.empty() || root == path) return;
  // A folder that could not be watched and can now is followed from here on,
  // as the resync walks it.
  retrySkipped(root);
  if (on_resync) {
    on_resync(root);
  } else {
    triggerAll(root);
  }
}

void Watcher::dispatch(const std::string& path) {
  std::string root;
  {
    std::lock_guard lock(mu_);
    root = rootFor(roots_, path);
  }
  if (root.empty()) return;
  on_change_(root, path);
}

util::Status Watcher::addWatches(const std::string& start, bool is_root) {
  std::vector<std::string> skip = excluded();
  {
    // A root inside this tree watches its own folders.
    std::lock_guard lock(mu_);
    std::ranges::move(NestedIn(roots_, start), std::back_inserter(skip));
  }
  TreeVisitor visitor;
  visitor.on_dir = [this, &start, is_root](const std::string& dir) -> util::Status {
    auto added = is_root && dir == start ? fsw_->AddRoot(dir) : fsw_->Add(dir);
    if (!added && added.error().Find<WatchLimit>() != nullptr) {
      refused(dir, added.error());
      return {};
    }
    return added;
  };
  // The owner's own walk meets the same folders and tells of them.
  visitor.on_skip = [this](const SkippedFolder& folder) {
    noteSkipped(folder.path, folder.reason);
  };
  visitor.excluded = skip;
  auto walked = WalkTree(start, visitor);
  if (!walked && !is_root) {
    const auto reason = FolderSkipReason(walked.error().sys_errno());
    if (reason) noteSkipped(start, *reason);
  }
  return walked;
}

void Watcher::noteSkipped(const std::string& dir, SkipReason reason) {
  // A folder gone has nothing to follow; should one come under its name, it
  // is notified as created.
  if (reason == SkipReason::kVanished) return;
  std::lock_guard lock(mu_);
  if (std::ranges::find(skipped_, dir) == skipped_.end()) skipped_.push_back(dir);
}

void Watcher::retrySkipped(const std::string& root) {
  std::vector<std::string> dirs;
  {
    std::lock_guard lock(mu_);
    std::erase_if(skipped_, [&](const std::string& dir) {
      if (!PathWithin(dir, root)) return false;
      dirs.push_back(dir);
      return true;
    });
  }
  // Those still refused are noted again.
  for (const std::string& dir : dirs) (void)addWatches(dir, /*is_root=*/false);
}

}  // namespace scanner
