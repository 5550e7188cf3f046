/*
 * Passes each reachability change on to the log and the host, and on recovery also has the retry
 * scheduler send what waited.
 */
#include "engine/sending/service_link.h"

#include "protocol/types.h"

namespace engine {

ServiceLink::ServiceLink(Context& ctx, RetryScheduler& retry) : ctx_(ctx), retry_(retry) {
  ctx_.reachability->SetObserver(
      [this](bool reachable, const std::string& reason) { changed(reachable, reason); });
}

// The observer captured `this`, so an empty one replaces it before the object is gone.
ServiceLink::~ServiceLink() { ctx_.reachability->SetObserver({}); }

void ServiceLink::changed(bool reachable, const std::string& reason) {
  if (!reachable) {
    ctx_.log.Warn("service unreachable; files stay pending until it answers", {{"reason", reason}});
    ctx_.events.Emit(protocol::evt::kServiceUnreachable, {},
                     protocol::ServiceUnreachableData{reason});
    return;
  }
  ctx_.log.Info("service reachable again; sending what waited");
  ctx_.events.Emit(protocol::evt::kServiceReachable, {});
  // Comes after the event, so the recovery is emitted before the resends begin.
  retry_.redriveNow();
}

}  // namespace engine
