#include "engine/roots/root_health.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "protocol/records.h"
#include "protocol/types.h"
#include "scanner/mount_changes.h"

namespace engine {
namespace {

// A root that has not answered its lookup by then counts as unreachable.
// Long enough for a sleeping disk to spin up, short enough that a dead
// network mount holds up a round of the other roots only once.
constexpr std::chrono::seconds kLookupLimit{10};

}  // namespace

std::function<bool()> MountTableMoved() {
  if (scanner::NumbersMountingsOnce()) return [] { return false; };
  auto changes = std::make_shared<scanner::MountChanges>();
  return [changes] { return changes->Changed(); };
}

RootHealth::RootHealth(Context& ctx, ScanRunner& scans, RootProbe::LookFn look,
                       MountsMovedFn mounts_moved)
    : ctx_(ctx),
      scans_(scans),
      probe_(kLookupLimit, std::move(look)),
      mounts_moved_(std::move(mounts_moved)) {}

RootHealth::RootHealth(Context& ctx, ScanRunner& scans, RootProbe::Lookup reachable)
    : ctx_(ctx),
      scans_(scans),
      probe_(kLookupLimit, std::move(reachable)),
      mounts_moved_(MountTableMoved()) {}

RootHealth::~RootHealth() { Stop(); }

void RootHealth::Start(scanner::Watcher& watcher) {
  if (thread_.joinable()) return;
  watcher_ = &watcher;
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void RootHealth::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

bool RootHealth::stopping(const std::stop_token& stop) const {
  return stop.stop_requested() || ctx_.shutdownToken().stop_requested();
}

void RootHealth::run(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  const auto interval = ctx_.settings.RootPollInterval();
  auto next_tick = Clock::now() + interval;
  // Only to sleep until the next tick or a stop.
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    wake.wait_until(lock, stop, next_tick, [] { return false; });
    if (stop.stop_requested()) return;
    if (Clock::now() < next_tick) continue;
    checkRoots(stop);
    // Ticks missed during a long round are not made up; one of them starts
    // the next round as soon as this one is over.
    const auto now = Clock::now();
    next_tick = now >= next_tick + interval ? now : next_tick + interval;
  }
}

void RootHealth::checkRoots(std::stop_token stop) {
  const auto roots = ctx_.config.availability();
  std::erase_if(seen_, [&roots](const auto& entry) { return !roots.contains(entry.first); });
  const bool remounted = mounts_moved_ && mounts_moved_();
  for (const auto& entry : roots) {
    if (stopping(stop)) return;
    checkRoot(entry.first, remounted, stop);
  }
  // The verification rescans: after the look at every root, so that one that
  // went away is not walked for nothing.
  const auto now = RescanSchedule::Clock::now();
  for (const auto& [root, assoc] : ctx_.config.allAssoc()) {
    if (!roots.contains(root)) {
      schedule_.Remove(root);
      continue;
    }
    schedule_.Set(root, assoc.RescanInterval(ctx_.settings.RescanInterval()), now);
  }
  for (const std::string& root : schedule_.TakeDue(now)) verify(root);
}

void RootHealth::checkRoot(const std::string& root, bool remounted, std::stop_token stop) {
  const auto recorded = ctx_.config.identity(root);
  const scanner::RootLook look = probe_.Look(root, recorded, stop);
  if (stopping(stop)) return;  // a lookup cut short says nothing
  // The flags are read again now: a round takes its time.
  const auto roots = ctx_.config.availability();
  const auto it = roots.find(root);
  if (it == roots.end()) return;  // unwatched meanwhile
  const RootChange change =
      JudgeRoot(seen_[root], look, recorded, it->second, ctx_.config.held(root));
  if (change.unavailable && ctx_.config.setAvailable(root, false).value_or(false)) {
    ctx_.log.Warn("watched root became unreachable", {{"root", root}});
    ctx_.events.Emit(protocol::evt::kRootUnavailable, {}, protocol::RootData{root});
  }
  if (change.available) {
    ctx_.config.setHeld(root, false);
    if (!ctx_.config.setAvailable(root, true)) return;
    ctx_.log.Info("watched root is reachable again; rescanning", {{"root", root}});
    ctx_.events.Emit(protocol::evt::kRootAvailable, {}, protocol::RootData{root});
  }
  if (change.rescan) {
    rescanRoot(root);
  } else if (look.kind == scanner::RootLook::kSame && it->second && watcher_ != nullptr &&
             watcher_->RootWatchLost(root)) {
    // Its volume went and came back between two rounds: the same folder, but
    // its watches went with the volume.
    ctx_.log.Info("watched root lost its watches; rescanning", {{"root", root}});
    rescanRoot(root);
  } else if (look.kind == scanner::RootLook::kSame && it->second && remounted && recorded &&
             (recorded->mount_point || !recorded->mounts.empty())) {
    // One of its volumes may have been unmounted and mounted again under the
    // number it had: nothing else tells.
    ctx_.log.Info("volumes were mounted or unmounted; rescanning the root with volumes in it",
                  {{"root", root}});
    rescanRoot(root);
  }
}

void RootHealth::rescanRoot(const std::string& root) {
  // Unwatched since its lookup: the host no longer wants it followed.
  if (!ctx_.config.watched(root)) return;
  if (watcher_ != nullptr) {
    if (auto rewatched = watcher_->Rewatch(root); !rewatched) {
      ctx_.log.Error("rescan: re-add watch failed", {{"root", root}, {"err", rewatched.error()}});
    }
  }
  scans_.Request(root, ScanRunner::Kind::kRescan);
}

// Never while a scan of the root is queued or running: a verification
// comes in addition to nothing.
void RootHealth::verify(const std::string& root) {
  const auto avail = ctx_.config.availability();
  const auto it = avail.find(root);
  // An unavailable root is the round's to notice; a held one is walked to
  // find out whether its files are back.
  if (it == avail.end() || (!it->second && !ctx_.config.held(root))) return;
  if (scans_.Busy(root)) return;
  // Watched afresh: a volume that came back below the root unnoticed, or a
  // folder refused at the watch limit, has its watches again.
  if (watcher_ != nullptr) {
    if (auto rewatched = watcher_->Rewatch(root); !rewatched) {
      ctx_.log.Warn("verification rescan: watch failed", {{"root", root}, {"err", rewatched.error()}});
    }
  }
  scans_.Request(root, ScanRunner::Kind::kVerify);
}

}  // namespace engine
