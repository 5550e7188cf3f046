#include "engine/core/events.h"

#include <cerrno>

namespace engine {

void Events::Report(std::string_view type, const util::Status& status) {
  if (status) return;
  if (status.error().sys_errno() != EPIPE) {
    log_->Error("failed to emit event", {{"type", type}, {"err", status.error()}});
    return;
  }
  // Every later line would fail the same way: say it once.
  if (host_gone_.exchange(true)) return;
  log_->Warn("host closed its end of the output; stopping", {{"type", type}});
  if (on_host_gone_) on_host_gone_();
}

}  // namespace engine
