#include "engine/roots/scan_runner.h"

#include <algorithm>
#include <chrono>

#include "engine/core/owed_events.h"
#include "engine/core/progress.h"
#include "protocol/records.h"
#include "protocol/types.h"

namespace engine {

ScanRunner::~ScanRunner() { Stop(); }

void ScanRunner::Start() {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { run(stop, 0); });
}

void ScanRunner::Renew() {
  std::lock_guard lock(mu_);
  if (!thread_.joinable()) return;
  const uint64_t epoch = ++epoch_;
  thread_ = std::jthread([this, epoch, before = std::move(thread_)](std::stop_token stop) mutable {
    {
      // Stop reaches the thread replaced too, so it ends its scan at the next file.
      std::stop_callback forward(stop, [&before] { before.request_stop(); });
      before.join();
    }
    run(stop, epoch);
  });
  wake_.notify_all();
}

void ScanRunner::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
  std::lock_guard lock(mu_);
  queue_.clear();
}

void ScanRunner::Request(const std::string& root, Kind kind, std::string command_id) {
  {
    std::lock_guard lock(mu_);
    if (kind != Kind::kWatch) {
      const auto queued = std::ranges::find_if(
          queue_, [&](const Job& j) { return j.root == root && j.kind != Kind::kWatch; });
      if (queued != queue_.end()) {
        // A rescan does all a resync does, and reports it; a resync is a
        // verification that was asked for.
        if (kind == Kind::kRescan || (kind == Kind::kResync && queued->kind == Kind::kVerify)) {
          queued->kind = kind;
        }
        return;
      }
    }
    queue_.push_back(Job{root, kind, std::move(command_id)});
    noteBusy(root);
  }
  wake_.notify_all();
}

void ScanRunner::MovedOut(const std::string& root) {
  // Its scan in progress may have counted them as gone before they were taken in.
  if (ctx_.config.held(root) || Busy(root)) Request(root, Kind::kResync);
}

void ScanRunner::Cancel(const std::string& root) {
  std::lock_guard lock(mu_);
  std::erase_if(queue_, [&](const Job& j) { return j.root == root; });
  if (running_ == root) cancelled_ = true;
  noteBusy(root);
}

void ScanRunner::noteBusy(const std::string& root) {
  // A verification finds nothing in a root that is done, and what it finds
  // shows in the counters: the root stays done while it looks.
  const auto counts = [&](const std::string& r, Kind kind) {
    return r == root && kind != Kind::kVerify;
  };
  ctx_.activity.setScanning(root, counts(running_, running_kind_) ||
                                      std::ranges::any_of(queue_, [&](const Job& j) {
                                        return counts(j.root, j.kind);
                                      }));
}

bool ScanRunner::Busy(const std::string& root) const {
  std::lock_guard lock(mu_);
  return running_ == root ||
         std::ranges::any_of(queue_, [&](const Job& j) { return j.root == root; });
}

void ScanRunner::run(std::stop_token stop, uint64_t epoch) {
  // A walk reads every new file and hashes its samples: background work.
  ctx_.background.Enter();
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    wake_.wait(lock, stop, [&] { return !queue_.empty() || epoch_ != epoch; });
    if (stop.stop_requested() || epoch_ != epoch) return;
    lock.unlock();
    ctx_.background.Enter();
    lock.lock();
    if (queue_.empty()) continue;
    const Job job = std::move(queue_.front());
    queue_.pop_front();
    running_ = job.root;
    running_kind_ = job.kind;
    cancelled_ = false;
    lock.unlock();
    const auto found = scan(job, stop);
    lock.lock();
    running_.clear();
    noteBusy(job.root);
    if (!found) continue;
    lock.unlock();
    // Told after the scan counts as over, so a root found with nothing left
    // to do is reported done.
    if (job.kind == Kind::kResync || job.kind == Kind::kVerify) {
      emitProgress(ctx_, job.root);
    } else {
      // The settings of the latest watch, should another have come meanwhile.
      scan_.complete(job.root, ctx_.config.assocFor(job.root), *found,
                     job.kind == Kind::kRescan ? "rescan: " : "");
    }
    lock.lock();
  }
}

void ScanRunner::OnWatchScan(std::function<void(const std::string& root)> fn) {
  std::lock_guard lock(mu_);
  on_watch_scan_ = std::move(fn);
}

std::optional<size_t> ScanRunner::scan(const Job& job, const std::stop_token& stop) {
  // Unwatched while it waited: the host no longer wants the root followed.
  if (!ctx_.config.watched(job.root)) return std::nullopt;
  const auto stopping = [this, &stop] {
    return stop.stop_requested() || ctx_.shutdownToken().stop_requested() || cancelled_.load();
  };
  if (job.kind == Kind::kWatch) {
    std::function<void(const std::string&)> on_watch;
    {
      std::lock_guard lock(mu_);
      on_watch = on_watch_scan_;
    }
    if (on_watch) on_watch(job.root);
    scan_.recordIdentity(job.root);
    // Before the walk, whose events tell of what became of the files since.
    RetellOwed(ctx_, job.root);
    // The host asked what the root holds: every folder skipped is told again.
    ctx_.skipped_folders.forget(job.root);
  }
  const auto started = std::chrono::steady_clock::now();
  if (job.kind == Kind::kVerify) ctx_.log.Info("verification rescan started", {{"root", job.root}});
  if (job.kind == Kind::kResync) ctx_.log.Info("resync started", {{"root", job.root}});
  const auto found = scan_.reconcileAll(job.root, stopping);
  if (!found) {
    ctx_.log.Error("scan: walk failed", {{"root", job.root}, {"err", found.error()}});
    if (job.kind == Kind::kWatch) {
      ctx_.events.Emit(protocol::evt::kError, job.command_id,
                       protocol::ErrorData{std::string(protocol::code::kBadRequest),
                                           found.error().message()});
    }
    return std::nullopt;
  }
  if (!*found) {
    // Stopping between two files: the rest are found by the next scan.
    ctx_.log.Info("scan: stopped", {{"root", job.root}});
    return std::nullopt;
  }
  if (job.kind == Kind::kVerify) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    ctx_.log.Info("verification rescan done", {{"root", job.root},
                                               {"files", static_cast<int64_t>(**found)},
                                               {"ms", static_cast<int64_t>(took.count())}});
  }
  return **found;
}

}  // namespace engine
