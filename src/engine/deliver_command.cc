#include "engine/deliver_command.h"

#include "engine/folder_commands.h"
#include "protocol/records.h"
#include "protocol/types.h"

namespace engine {

util::Status deliverCommand(Context& ctx, const protocol::Command& cmd) {
  const auto db = ctx.store();
  if (!db) return util::Fail(kNotConfigured);
  if (!ctx.config.client()) {
    return util::Fail("uploads not configured: deliver needs API credentials");
  }
  auto data = protocol::DecodeDeliverData(cmd.data);
  if (!data) return util::Fail(data.error());
  if (data->root.empty()) return util::Fail("root is required");
  auto root = absolutePath(data->root);
  if (!root) return util::Fail(root.error());

  const bool targeted = !data->target_folder_id.empty();
  util::Result<std::vector<store::File>> rows;
  if (!targeted) {
    // Asked for, so that they finish by themselves: after a restart, and
    // with the new version when a file changes.
    if (auto wanted = db->WantOriginals(*root); !wanted) return util::Fail(wanted.error());
    rows = db->ListDeliverable(*root);
  } else {
    if (data->photo_ids.empty()) return util::Fail("photoIds are required for a targeted deliver");
    rows = db->ListUploadedByPhotoIDs(*root, data->photo_ids);
  }
  if (!rows) return util::Fail(rows.error());
  if (targeted) {
    for (const store::File& row : *rows) {
      const std::string album = data->target_album_id.empty() ? row.album_id : data->target_album_id;
      if (auto wanted = db->WantDelivery({row.path, album, data->target_folder_id}); !wanted) {
        return util::Fail(wanted.error());
      }
    }
  }

  // Every job queued here reports one outcome, so the count is the number
  // of original.complete and original.failed events that follow.
  protocol::DeliverData answer;
  answer.root = *root;
  answer.count = static_cast<int64_t>(rows->size());
  ctx.events.Emit(protocol::evt::kDelivering, cmd.id, answer);
  for (const store::File& row : *rows) {
    ctx.deliver_jobs.Put(DeliverJob{.path = row.path,
                                    .target_album_id = data->target_album_id,
                                    .target_folder_id = data->target_folder_id,
                                    .answer_owed = true});
  }
  return {};
}

}  // namespace engine
