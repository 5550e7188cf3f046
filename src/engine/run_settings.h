// The settings a host may change while the engine runs, without sending the
// credentials again: the upload limit, the priority of the background work
// and the data directory's cap. `configure` sets them all anew; `settings`
// changes only those it names.
#ifndef SYNC_ENGINE_ENGINE_RUN_SETTINGS_H_
#define SYNC_ENGINE_ENGINE_RUN_SETTINGS_H_

#include "engine/core/context.h"
#include "engine/roots/scan_runner.h"
#include "protocol/envelope.h"
#include "util/error.h"

namespace engine {

// Puts the background work at full speed or back at the lowest priority,
// renewing its threads when that changes.
void FollowFullSpeed(Context& ctx, ScanRunner& scans, bool on);

// The check both commands make of a new upload limit.
util::Status CheckUploadLimit(int64_t bytes_per_second);

// Answers "settings" with every run-time setting as it now is. A bad value
// or an unknown key fails the command and changes nothing.
util::Status settingsCommand(Context& ctx, ScanRunner& scans, const protocol::Command& cmd);

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_RUN_SETTINGS_H_
