// The events that tell the host of a change the store recorded: a file
// found, changed, moved or removed, and the outcome of its upload or of its
// original (file.discovered, file.changed, file.moved, file.removed,
// upload.complete, upload.failed, original.complete, original.failed). Each
// is noted as owed in the store write that records the change and the note
// cleared once the line is written, so an engine killed in between tells it
// at the next watch of the root instead of never: such an event may reach
// the host twice.
#ifndef SYNC_ENGINE_ENGINE_CORE_OWED_EVENTS_H_
#define SYNC_ENGINE_ENGINE_CORE_OWED_EVENTS_H_

#include <chrono>
#include <string>
#include <string_view>

#include "engine/core/context.h"
#include "engine/core/events.h"
#include "protocol/records.h"
#include "store/store.h"
#include "store/untold_events.h"

namespace engine {

// How often the notes of events told are cleared: what a kill can make the
// host hear twice is at most about this much of the latest events.
inline constexpr std::chrono::seconds kToldClearInterval{1};

// The note of an event about the file at `path` of `root`, to write with the
// change it tells of.
template <class Record>
store::UntoldEvent OwedNote(std::string_view type, const std::string& root,
                            const std::string& path, const Record& data,
                            store::Tells tells = store::Tells::kPresentFile) {
  return store::UntoldEvent{0, root, path, std::string(type), protocol::Encode(data), tells};
}
// The same for an event the root's flow may leave out (event_flow.h): one
// the host does not hear is owed to nobody, so its note is empty, which the
// store does not write and TellOwed does not tell.
template <class Record>
store::UntoldEvent OwedNote(const Context& ctx, std::string_view type, const std::string& root,
                            const std::string& path, const Record& data) {
  if (!ctx.config.carries(root, type)) return store::UntoldEvent{};
  return OwedNote(type, root, path, data);
}

// Sends the event `note` holds, noted in `db` under `note.seq`: the note is
// cleared once the line is written.
void TellOwed(Events& events, const store::Store& db, const store::UntoldEvent& note);
// The same for `note` as a write noted it: told unless the write found the
// row changed (its outcome is of a version that no longer exists). A write
// that failed noted nothing, and its outcome is told all the same.
void TellNoted(Events& events, const store::Store& db, store::UntoldEvent note,
               const util::Result<store::Store::Noted>& noted);
// A write that notes no event, in the form of one that does.
util::Result<store::Store::Noted> Unnoted(const util::Result<bool>& written);

// Tells the host again, before the first walk of `root` this run, what an
// earlier run noted as owed and did not clear, each followed by the root's
// progress; under the reconciliation lock, so no change of this run is told
// before it. A note of a file since removed or moved on is dropped, and so
// is one of an event the root's flow now leaves out.
void RetellOwed(Context& ctx, const std::string& root);

// Clears the notes of the events told since the last clearing; a failure is
// logged (the notes are then told again after the next start).
void ClearTold(Context& ctx);

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_CORE_OWED_EVENTS_H_
