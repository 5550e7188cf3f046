// Whole-root scans, one at a time, on a thread of their own: the walk behind
// watch, the rescan of a root that came back, the resync after lost
// notifications and the periodic verification rescan. Whoever asks for one
// never waits for it, so the command loop answers the host while a large
// root is walked.
#ifndef SYNC_ENGINE_ENGINE_ROOTS_SCAN_RUNNER_H_
#define SYNC_ENGINE_ENGINE_ROOTS_SCAN_RUNNER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "engine/core/context.h"
#include "engine/roots/root_scan.h"

namespace engine {

class ScanRunner {
 public:
  enum class Kind {
    kWatch,   // a root the host just watched: scan.complete, then its pending work
    kRescan,  // a root back after it was unreachable: the same
    kResync,  // notifications were lost: the files alone
    kVerify,  // the periodic verification rescan: the files alone, its cost logged
  };

  ScanRunner(Context& ctx, RootScan& scan) : ctx_(ctx), scan_(scan) {}
  ~ScanRunner();
  ScanRunner(const ScanRunner&) = delete;
  ScanRunner& operator=(const ScanRunner&) = delete;

  // Starts the scan thread. Later calls do nothing.
  void Start();

  // Stops the scan in progress at its next file, drops the queued ones and
  // waits for the thread. Later calls do nothing.
  void Stop();

  // Replaces the scan thread by a new one started here, at the calling
  // thread's priority, that takes over once the scan in progress is done:
  // how the walks follow a change of the context's BackgroundWork. Never
  // waits. Call from the thread that calls Stop.
  void Renew();

  // Queues a scan of the root behind those already queued. `command_id` is
  // the watch that asked for it: a walk that fails is reported as its error.
  // Every watch gets a scan of its own; a rescan, resync or verification
  // already queued for the root is not queued twice, and a queued one
  // becomes the more thorough kind when that is asked for (a verification
  // does least, a rescan most). A watch records the root's identity
  // (scanner/root_identity.h) before its walk.
  void Request(const std::string& root, Kind kind, std::string command_id = {});

  // A file of the root was adopted as moved into another root. A root held
  // for too many files gone (root_scan.h), or being scanned, is resynced:
  // the files taken in are no longer its own, so they no longer count as
  // gone, and it is released when the rest are there.
  void MovedOut(const std::string& root);

  // Drops the root's queued scans and stops its scan in progress at the next
  // file: the host no longer follows it.
  void Cancel(const std::string& root);

  // Whether a scan of the root is queued or running.
  bool Busy(const std::string& root) const;

  // Called on the scan thread at the start of each watch's scan, before its
  // walk: where the root's tree gets its change notifications, which for a
  // large tree takes too long for the command that asked for it.
  void OnWatchScan(std::function<void(const std::string& root)> fn);

 private:
  struct Job {
    std::string root;
    Kind kind;
    std::string command_id;
  };

  // Runs the queued scans until stopped or renewed past `epoch`.
  void run(std::stop_token stop, uint64_t epoch);
  // The walk and its reconciliation: the files found, or nullopt when it
  // failed or was stopped.
  std::optional<size_t> scan(const Job& job, const std::stop_token& stop);
  // Tells the root's activity whether a scan of it is queued or running.
  // Called with mu_ held.
  void noteBusy(const std::string& root);

  Context& ctx_;
  RootScan& scan_;

  mutable std::mutex mu_;  // guards queue_ and running_; never held during a scan
  std::condition_variable_any wake_;
  std::deque<Job> queue_;
  std::string running_;                // root of the scan in progress; empty when idle
  Kind running_kind_ = Kind::kWatch;   // and its kind
  std::atomic<bool> cancelled_{false};  // the scan in progress should stop
  std::function<void(const std::string&)> on_watch_scan_;  // guarded by mu_
  uint64_t epoch_ = 0;                 // guarded by mu_; bumped by Renew
  std::jthread thread_;                // started by Start, last
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_ROOTS_SCAN_RUNNER_H_
