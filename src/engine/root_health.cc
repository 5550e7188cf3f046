#include "engine/root_health.h"

#include <algorithm>
#include <chrono>

#include "protocol/records.h"
#include "protocol/types.h"

namespace engine {
namespace {

// A root that has not answered its lookup by then counts as unreachable.
// Long enough for a sleeping disk to spin up, short enough that a dead
// network mount holds up a round of the other roots only once.
constexpr std::chrono::seconds kLookupLimit{10};

}  // namespace

RootHealth::RootHealth(Context& ctx, RootScan& scan, RootProbe::Lookup lookup)
    : ctx_(ctx), scan_(scan), probe_(kLookupLimit, std::move(lookup)) {}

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

void RootHealth::requestResync(const std::string& root) {
  {
    std::lock_guard lock(mu_);
    if (std::ranges::find(resyncs_, root) != resyncs_.end()) return;
    resyncs_.push_back(root);
  }
  wake_.notify_all();
}

bool RootHealth::stopping(const std::stop_token& stop) const {
  return stop.stop_requested() || ctx_.shutdownToken().stop_requested();
}

void RootHealth::run(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  const auto interval = ctx_.settings.RootPollInterval();
  auto next_tick = Clock::now() + interval;
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    wake_.wait_until(lock, stop, next_tick, [this] { return !resyncs_.empty(); });
    if (stop.stop_requested()) return;
    if (!resyncs_.empty()) {
      const std::string root = std::move(resyncs_.front());
      resyncs_.pop_front();
      lock.unlock();
      resync(root, stop);
      lock.lock();
      continue;
    }
    if (Clock::now() < next_tick) continue;
    lock.unlock();
    checkRoots(stop);
    lock.lock();
    // Ticks missed during a long round are not made up; one of them starts
    // the next round as soon as this one is over.
    const auto now = Clock::now();
    next_tick = now >= next_tick + interval ? now : next_tick + interval;
  }
}

void RootHealth::checkRoots(std::stop_token stop) {
  // The flags are read again at each update: a round takes its time.
  for (const auto& entry : ctx_.config.availability()) {
    const std::string& root = entry.first;
    if (stopping(stop)) return;
    const bool reachable = probe_.Reachable(root, stop);
    if (stopping(stop)) return;  // a lookup cut short says nothing
    const auto before = ctx_.config.setAvailable(root, reachable);
    if (!before || *before == reachable) continue;  // unwatched meanwhile, or no change
    if (!reachable) {
      ctx_.log.Warn("watched root became unreachable", {{"root", root}});
      ctx_.events.Emit(protocol::evt::kRootUnavailable, {}, protocol::RootData{root});
      continue;
    }
    ctx_.log.Info("watched root is reachable again; rescanning", {{"root", root}});
    ctx_.events.Emit(protocol::evt::kRootAvailable, {}, protocol::RootData{root});
    rescanRoot(root, stop);
  }
}

void RootHealth::rescanRoot(const std::string& root, std::stop_token stop) {
  // Unwatched since its lookup: the host no longer wants it followed.
  if (!ctx_.config.watched(root)) return;
  if (watcher_ != nullptr) {
    if (auto rewatched = watcher_->Rewatch(root); !rewatched) {
      ctx_.log.Error("rescan: re-add watch failed", {{"root", root}, {"err", rewatched.error()}});
    }
  }
  const auto found = scan_.reconcileAll(root, [this, &stop] { return stopping(stop); });
  if (!found) {
    ctx_.log.Error("rescan: walk failed", {{"root", root}, {"err", found.error()}});
    return;
  }
  if (!*found) return;  // stopping; the next watch scans the root again
  scan_.complete(root, ctx_.config.assocFor(root), **found, "rescan: ");
}

void RootHealth::resync(const std::string& root, std::stop_token stop) {
  if (!ctx_.config.watched(root)) return;
  const auto found = scan_.reconcileAll(root, [this, &stop] { return stopping(stop); });
  if (!found) ctx_.log.Error("resync: walk failed", {{"root", root}, {"err", found.error()}});
}

}  // namespace engine
