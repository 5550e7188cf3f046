/*
 * Logs an event that could not be emitted; a successful status logs nothing.
 */
#include "engine/events.h"

namespace engine {

void Events::Report(std::string_view type, const util::Status& status) {
  if (!status) log_->Error("failed to emit event", {{"type", type}, {"err", status.error()}});
}

}  // namespace engine
