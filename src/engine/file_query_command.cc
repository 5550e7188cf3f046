/*
 * Answers two queries from the store: one recorded file by its path, or a page of a watched root's
 * files found through their owed rows. Both check the request, make the path absolute, build each
 * file with stateOf and emit a single event under the command's id. A failure returns before that
 * event, so the host never gets a partial answer. Pages go by path: `next` is where the following
 * request goes on, as its `after`.
 */
#include "engine/file_query_command.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "engine/folder_commands.h"
#include "protocol/records.h"
#include "protocol/types.h"
#include "store/owed.h"

namespace engine {
namespace {

// The error text in filesCommand spells these out by hand, so the two must change together.
constexpr std::array<std::string_view, 4> kStates = {store::owed::kDue, store::owed::kRetrying,
                                                     store::owed::kWaiting, store::owed::kFailed};

// The file as the host sees it, with `owed` (its rows of the record).
util::Result<protocol::FileStateData> stateOf(store::Store& db, const store::File& row,
                                              const std::vector<store::Owed>& owed) {
  // Filled by position, so the order must follow the record's fields; swapped strings would still
  // compile.
  protocol::FileStateData out{row.root,       row.path,         row.rel_path,
                              row.size,       row.status,       row.photo_id,
                              row.preview_path, row.thumb_path, row.playback_path,
                              {},             std::nullopt};
  for (const store::Owed& o : owed) {
    out.owed.push_back({o.what, o.album_id, o.folder_id, o.own_photo, o.state});
  }
  // Two layers: the outer one fails when the read does, the inner one is empty when no error is
  // recorded, and last_error then stays unset.
  auto error = db.FileErrorOf(row.path);
  if (!error) return std::unexpected(error.error());
  if (*error) {
    out.last_error = protocol::LastErrorData{(*error)->type, row.path, (*error)->code,
                                             (*error)->reason, (*error)->at_ms};
  }
  return out;
}

}  // namespace

util::Status fileCommand(Context& ctx, const protocol::Command& cmd) {
  auto data = protocol::DecodeFileQueryData(cmd.data);
  if (!data) return util::Fail(data.error());
  auto path = absolutePath("path", data->path);
  if (!path) return util::Fail(path.error());
  const auto db = ctx.store();
  if (!db) return util::Fail(kNotConfigured);
  auto row = db->Get(*path);
  if (!row) return util::Fail(row.error());
  if (!*row) return util::Fail("not a file the engine has recorded: " + *path);
  auto owed = db->ListOwed(*path);
  if (!owed) return util::Fail(owed.error());
  auto state = stateOf(*db, **row, *owed);
  if (!state) return util::Fail(state.error());
  ctx.events.Emit(protocol::evt::kFile, cmd.id, *state);
  return {};
}

util::Status filesCommand(Context& ctx, const protocol::Command& cmd) {
  auto data = protocol::DecodeFilesQueryData(cmd.data);
  if (!data) return util::Fail(data.error());
  auto root = absolutePath("root", data->root);
  if (!root) return util::Fail(root.error());
  if (!data->state.empty() && std::ranges::find(kStates, data->state) == kStates.end()) {
    return util::Fail("state: one of \"due\", \"retrying\", \"waiting\", \"failed\"");
  }
  if (data->limit < 0 || data->limit > kFilesPageMax) {
    return util::Fail("limit: from 1 to " + std::to_string(kFilesPageMax) + " (0 for " +
                      std::to_string(kFilesPageDefault) + ")");
  }
  const auto db = ctx.store();
  if (!db) return util::Fail(kNotConfigured);
  if (!ctx.config.watched(*root)) return util::Fail("not a watched root: " + *root);
  // Cast only after the range check, as a negative limit would become a huge size. With a limit of
  // 100, 101 files are asked for and the look is bounded by 404 rows, or by kFilesPageRowsLooked
  // if that is larger.
  const auto limit = static_cast<size_t>(data->limit == 0 ? kFilesPageDefault : data->limit);
  // One file more than the page: whether another page follows. The rows
  // looked at are bounded, so that a page of a root whose files mostly owe
  // nothing costs no more than any other: it may then come short, with
  // `next` where the look stopped.
  auto page = db->ListOwedIn(*root, data->state, data->after, limit + 1,
                             std::max<int64_t>(kFilesPageRowsLooked, 4 * (limit + 1)));
  if (!page) return util::Fail(page.error());
  const std::vector<store::Owed>* owed = &page->owed;

  protocol::FilesData out{*root, {}, {}};
  for (auto first = owed->begin(); first != owed->end();) {
    // Takes the run of rows sharing one path, so a file's rows must be adjacent: a, a, b gives a
    // with two rows, then b.
    const auto last = std::find_if(first, owed->end(),
                                   [&](const store::Owed& o) { return o.path != first->path; });
    // With a limit of 2 and files a, b, c, the third is not sent but sets `next` to b. The limit
    // is at least 1 here, so back() has an element.
    if (out.files.size() == limit) {
      out.next = out.files.back().path;
      break;
    }
    auto row = db->Get(first->path);
    if (!row) return util::Fail(row.error());
    if (*row) {  // gone since the list was read: left out
      auto state = stateOf(*db, **row, std::vector<store::Owed>(first, last));
      if (!state) return util::Fail(state.error());
      out.files.push_back(std::move(*state));
    }
    first = last;
  }
  // A `next` set by a full page is kept, since the look may have gone past the file left out.
  if (out.next.empty() && !page->looked_to.empty()) out.next = page->looked_to;
  ctx.events.Emit(protocol::evt::kFiles, cmd.id, out);
  return {};
}

}  // namespace engine
