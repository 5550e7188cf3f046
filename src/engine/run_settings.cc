#include "engine/run_settings.h"

#include "engine/data_dir/kept_files.h"
#include "protocol/records.h"
#include "protocol/types.h"

namespace engine {

void FollowFullSpeed(Context& ctx, ScanRunner& scans, bool on) {
  if (!ctx.background.setFullSpeed(on)) return;
  // New threads, started by this one at the engine's own priority: a thread
  // once lowered cannot be raised again by an ordinary user. Those replaced
  // finish their job in hand, and a conversion already running keeps its class.
  ctx.preview_jobs.Renew();
  ctx.video_jobs.Renew();
  ctx.upkeep_jobs.Renew();
  scans.Renew();
  ctx.log.Info("background work priority", {{"fullSpeed", on}});
}

util::Status CheckUploadLimit(int64_t bytes_per_second) {
  if (bytes_per_second >= 0) return {};
  return util::Fail("maxUploadBytesPerSecond must not be negative",
                    util::ErrorCode::kInvalidArgument);
}

util::Status settingsCommand(Context& ctx, ScanRunner& scans, const protocol::Command& cmd) {
  auto data = protocol::DecodeSettingsData(cmd.data);
  if (!data) return util::Fail(data.error());
  if (data->max_upload_bytes_per_second) {
    if (auto st = CheckUploadLimit(*data->max_upload_bytes_per_second); !st) return st;
  }
  if (data->cache_max_bytes) {
    if (auto st = CheckCacheCap(*data->cache_max_bytes); !st) return st;
  }
  // Every check is made: from here on nothing fails.
  if (data->max_upload_bytes_per_second) {
    // Transfers under way, on the current client or an older one, follow it at once.
    ctx.upload_limit->SetRate(*data->max_upload_bytes_per_second);
    ctx.log.Info("upload limit", {{"bytesPerSecond", *data->max_upload_bytes_per_second}});
  }
  if (data->full_speed) FollowFullSpeed(ctx, scans, *data->full_speed);
  if (data->cache_max_bytes) {
    // A lower cap lets files go now, on the upkeep thread.
    SetCacheCap(ctx, *data->cache_max_bytes);
    ctx.log.Info("data directory cap", {{"cap", *data->cache_max_bytes}});
  }
  ctx.events.Emit(protocol::evt::kSettings, cmd.id,
                  protocol::SettingsData{ctx.upload_limit->rate(), ctx.background.fullSpeed(),
                                         ctx.cache_max_bytes.load()});
  return {};
}

}  // namespace engine
