// The root health monitor: notices watched roots that go away and come back.
// It polls every watched root, tells the host when one becomes unreachable
// and when it is back, and has a root that came back rescanned, since nothing
// was notified while it was away.
#ifndef SYNC_ENGINE_ENGINE_ROOT_HEALTH_H_
#define SYNC_ENGINE_ENGINE_ROOT_HEALTH_H_

#include <stop_token>
#include <string>
#include <thread>

#include "engine/context.h"
#include "engine/root_probe.h"
#include "engine/scan_runner.h"
#include "scanner/watcher.h"

namespace engine {

class RootHealth {
 public:
  // `lookup` answers whether a root is reachable; it may block.
  RootHealth(Context& ctx, ScanRunner& scans, RootProbe::Lookup lookup = RootReachable);
  ~RootHealth();
  RootHealth(const RootHealth&) = delete;
  RootHealth& operator=(const RootHealth&) = delete;

  // Starts the monitor thread; its first round comes one poll interval
  // later. A returning root gets its watches back from `watcher`, which must
  // outlive Stop. Later calls do nothing.
  void Start(scanner::Watcher& watcher);

  // Stops the monitor without waiting for its next tick, and waits for it. A
  // lookup that hangs is not waited for. Later calls do nothing.
  void Stop();

  // One round: each watched root looked up, a change reported once, and a
  // root that came back given its watches again and queued for a rescan.
  void checkRoots(std::stop_token stop);

 private:
  void run(std::stop_token stop);
  void rescanRoot(const std::string& root);
  bool stopping(const std::stop_token& stop) const;

  Context& ctx_;
  ScanRunner& scans_;
  RootProbe probe_;  // monitor thread only
  scanner::Watcher* watcher_ = nullptr;
  std::jthread thread_;  // started by Start, last
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_ROOT_HEALTH_H_
