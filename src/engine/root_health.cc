#include "engine/root_health.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "protocol/records.h"
#include "protocol/types.h"

namespace engine {
namespace {

// A root that has not answered its lookup by then counts as unreachable.
// Long enough for a sleeping disk to spin up, short enough that a dead
// network mount holds up a round of the other roots only once.
constexpr std::chrono::seconds kLookupLimit{10};

}  // namespace

RootHealth::RootHealth(Context& ctx, ScanRunner& scans, RootProbe::Lookup lookup)
    : ctx_(ctx), scans_(scans), probe_(kLookupLimit, std::move(lookup)) {}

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

}  // namespace engine
