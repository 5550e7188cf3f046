// The root health monitor: notices watched roots that go away and come back.
// It polls every watched root, tells the host when one becomes unreachable
// and when it is back, and rescans a root that came back, since nothing was
// notified while it was away. The same thread runs the whole-root resync a
// watcher asks for after lost notifications.
#ifndef SYNC_ENGINE_ENGINE_ROOT_HEALTH_H_
#define SYNC_ENGINE_ENGINE_ROOT_HEALTH_H_

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "engine/context.h"
#include "engine/root_probe.h"
#include "engine/root_scan.h"
#include "scanner/watcher.h"

namespace engine {

class RootHealth {
 public:
  // `lookup` answers whether a root is reachable; it may block.
  RootHealth(Context& ctx, RootScan& scan, RootProbe::Lookup lookup = RootReachable);
  ~RootHealth();
  RootHealth(const RootHealth&) = delete;
  RootHealth& operator=(const RootHealth&) = delete;

  // Starts the monitor thread; its first round comes one poll interval
  // later. A returning root gets its watches back from `watcher`, which must
  // outlive Stop. Later calls do nothing.
  void Start(scanner::Watcher& watcher);

  // Stops the monitor without waiting for its next tick, and waits for it. A
  // lookup that hangs is not waited for; a scan in progress stops at its next
  // file. Later calls do nothing.
  void Stop();

  // Queues a whole-root reconciliation on the monitor thread, for a root
  // whose notifications were lost. Never waits for it.
  void requestResync(const std::string& root);

  // One round: each watched root looked up, a change reported once, and a
  // root that came back rescanned before the next one is looked at.
  void checkRoots(std::stop_token stop);

 private:
  void run(std::stop_token stop);
  void rescanRoot(const std::string& root, std::stop_token stop);
  void resync(const std::string& root, std::stop_token stop);
  bool stopping(const std::stop_token& stop) const;

  Context& ctx_;
  RootScan& scan_;
  RootProbe probe_;  // monitor thread only
  scanner::Watcher* watcher_ = nullptr;

  std::mutex mu_;  // guards resyncs_; never held across a lookup or a scan
  std::condition_variable_any wake_;
  std::deque<std::string> resyncs_;
  std::jthread thread_;  // started by Start, last
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_ROOT_HEALTH_H_
