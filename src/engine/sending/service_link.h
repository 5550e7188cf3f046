// Tells the host when the service stops answering ("service_unreachable",
// with the reason) and when it answers again ("service_reachable"), once per
// change. When it answers again, the files kept pending meanwhile go at
// once instead of waiting for the retry timer.
#ifndef SYNC_ENGINE_ENGINE_SENDING_SERVICE_LINK_H_
#define SYNC_ENGINE_ENGINE_SENDING_SERVICE_LINK_H_

#include <string>

#include "engine/core/context.h"
#include "engine/sending/retry.h"

namespace engine {

class ServiceLink {
 public:
  // Observes ctx.reachability from now until destruction.
  ServiceLink(Context& ctx, RetryScheduler& retry);
  ~ServiceLink();
  ServiceLink(const ServiceLink&) = delete;
  ServiceLink& operator=(const ServiceLink&) = delete;

 private:
  void changed(bool reachable, const std::string& reason);

  Context& ctx_;
  RetryScheduler& retry_;
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_SENDING_SERVICE_LINK_H_
