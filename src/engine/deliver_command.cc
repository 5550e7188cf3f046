#include "engine/deliver_command.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/progress.h"
#include "engine/folder_commands.h"
#include "protocol/records.h"
#include "protocol/types.h"

namespace engine {
namespace {

// "photoIds not held by root <root>: a, b": the asked-for ids that no
// uploaded file of the root has, the first few of them named.
std::optional<std::string> unheldPhotoIds(const std::string& root,
                                          const std::vector<std::string>& asked,
                                          const std::vector<store::File>& held) {
  constexpr size_t kNamed = 5;
  std::set<std::string_view> found;
  for (const store::File& row : held) found.insert(row.photo_id);
  std::string named;
  size_t missing = 0;
  for (const std::string& id : asked) {
    if (found.contains(id)) continue;
    found.insert(id);  // named once however often it is asked for
    if (++missing <= kNamed) named.append(missing == 1 ? "" : ", ").append(id);
  }
  if (missing == 0) return std::nullopt;
  if (missing > kNamed) named.append(" and ").append(std::to_string(missing - kNamed)).append(" more");
  return "photoIds not held by root " + root + ": " + named;
}

}  // namespace

util::Status deliverCommand(Context& ctx, const protocol::Command& cmd) {
  const auto db = ctx.store();
  if (!db) return util::Fail(kNotConfigured);
  if (!ctx.config.client()) {
    return util::Fail("uploads not configured: deliver needs API credentials");
  }
  auto data = protocol::DecodeDeliverData(cmd.data);
  if (!data) return util::Fail(data.error());
  if (data->root.empty()) return util::Fail("root is required");
  auto root = absolutePath("root", data->root);
  if (!root) return util::Fail(root.error());

  const bool targeted = !data->target_folder_id.empty();
  if (targeted && data->photo_ids.empty()) {
    return util::Fail("photoIds are required for a targeted deliver");
  }
  // Only a watched root has its files kept up to date, and a mistyped root
  // would otherwise read as one with nothing to deliver.
  if (!ctx.config.watched(*root)) return util::Fail("root is not watched: " + *root);

  util::Result<std::vector<store::File>> rows;
  if (!targeted) {
    // Asked for, so that they finish by themselves: after a restart, and
    // with the new version when a file changes.
    if (auto wanted = db->WantOriginals(*root); !wanted) return util::Fail(wanted.error());
    // Files with a new version on their way up are among them: their
    // original follows the upload, and answers then.
    rows = db->ListOriginalsDue(*root);
    if (!rows) return util::Fail(rows.error());
  } else {
    rows = db->ListUploadedByPhotoIDs(*root, data->photo_ids);
    if (!rows) return util::Fail(rows.error());
    // All or nothing: a partly mistaken list places none of its photos.
    if (auto unheld = unheldPhotoIds(*root, data->photo_ids, *rows)) return util::Fail(*unheld);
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
  // The originals asked for make the root busy until they are there: the
  // host hears so now, and root.idle once the last is sent.
  if (!targeted) emitProgress(ctx, *root);
  for (const store::File& row : *rows) {
    ctx.deliver_jobs.Put(DeliverJob{.path = row.path,
                                    .target_album_id = data->target_album_id,
                                    .target_folder_id = data->target_folder_id,
                                    .answer_owed = true});
  }
  return {};
}

}  // namespace engine
