// The root health monitor: notices watched roots that go away and come back.
// It looks at every watched root against the identity its watch recorded
// (root_change.h), tells the host when one becomes unreachable and when it,
// or another folder in its place, is back, and has it rescanned then, since
// nothing was notified meanwhile; likewise when a volume below a root comes
// or goes, and when a root or a volume in it was away between two rounds
// (renamed away and back, unmounted and mounted again). It also asks for
// each root's periodic verification rescan.
#ifndef SYNC_ENGINE_ENGINE_ROOTS_ROOT_HEALTH_H_
#define SYNC_ENGINE_ENGINE_ROOTS_ROOT_HEALTH_H_

#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <thread>

#include "engine/core/context.h"
#include "engine/roots/rescan_schedule.h"
#include "engine/roots/root_change.h"
#include "engine/roots/root_probe.h"
#include "engine/roots/scan_runner.h"
#include "scanner/watcher.h"

namespace engine {

// Where the system may give a volume mounted again the number its last
// mounting had, whether the mount table changed since the last call (any
// volume, anywhere); elsewhere the numbers tell, and this is always false.
std::function<bool()> MountTableMoved();

class RootHealth {
 public:
  // Whether volumes may have been mounted again since the last call without
  // their mount points telling (MountTableMoved). Asked once a round.
  using MountsMovedFn = std::function<bool()>;

  // `look` compares a root with its recorded identity, `reachable` only says
  // whether it can be reached; either may block.
  RootHealth(Context& ctx, ScanRunner& scans, RootProbe::LookFn look = LookRoot,
             MountsMovedFn mounts_moved = MountTableMoved());
  RootHealth(Context& ctx, ScanRunner& scans, RootProbe::Lookup reachable);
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
  // root that came back given its watches again and queued for a rescan;
  // then the roots due for their verification rescan are queued.
  void checkRoots(std::stop_token stop);

 private:
  void run(std::stop_token stop);
  // `remounted`: what the round's MountsMovedFn said.
  void checkRoot(const std::string& root, bool remounted, std::stop_token stop);
  void rescanRoot(const std::string& root);
  void verify(const std::string& root);
  bool stopping(const std::stop_token& stop) const;

  Context& ctx_;
  ScanRunner& scans_;
  RootProbe probe_;  // monitor thread only
  std::map<std::string, RootSeen> seen_;  // monitor thread only
  RescanSchedule schedule_;               // monitor thread only
  const MountsMovedFn mounts_moved_;      // monitor thread only
  scanner::Watcher* watcher_ = nullptr;
  std::jthread thread_;  // started by Start, last
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_ROOTS_ROOT_HEALTH_H_
