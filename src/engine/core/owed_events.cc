/*
 * Takes an event from its stored note to the host and on to the clearing of that note. Sending
 * hands over a callback that adds the note's number to the store's list of told notes; ClearTold,
 * run separately, has the store clear them. Events left by an earlier run go the same way through
 * RetellOwed.
 */
#include "engine/core/owed_events.h"

#include "engine/core/progress.h"

namespace engine {

void TellOwed(Events& events, const store::Store& db, const store::UntoldEvent& note) {
  if (note.type.empty()) return;
  // The callback captures the list and the number by value, so it needs neither `db` nor `note`
  // once this call has returned.
  events.Emit(protocol::Event{note.type, {}, note.payload},
              [told = db.toldNotes(), seq = note.seq] { told->Add(seq); });
}

void TellNoted(Events& events, const store::Store& db, store::UntoldEvent note,
               const util::Result<store::Store::Noted>& noted) {
  if (!noted) {
    // No note was stored, so there is no number to mark as told and the callback is empty.
    if (!note.type.empty()) events.Emit(protocol::Event{note.type, {}, note.payload}, {});
    return;
  }
  if (!noted->written) return;
  note.seq = noted->seq;
  TellOwed(events, db, note);
}

util::Result<store::Store::Noted> Unnoted(const util::Result<bool>& written) {
  if (!written) return std::unexpected(written.error());
  return store::Store::Noted{*written, 0};
}

void RetellOwed(Context& ctx, const std::string& root) {
  std::lock_guard lock(ctx.proc_mu);
  const auto db = ctx.store();
  if (!db) return;
  const auto owed = db->TakeEarlierUntold(root);
  if (!owed) {
    ctx.log.Error("owed events not read", {{"root", root}, {"err", owed.error()}});
    return;
  }
  if (owed->empty()) return;
  ctx.log.Info("telling again the events an earlier run owed",
               {{"root", root}, {"events", static_cast<int64_t>(owed->size())}});
  for (const store::UntoldEvent& note : *owed) {
    if (!ctx.config.carries(root, note.type)) {
      db->toldNotes()->Add(note.seq);  // owed to nobody now: cleared as if told
      continue;
    }
    TellOwed(ctx.events, *db, note);
    emitProgress(ctx, root);
  }
}

void ClearTold(Context& ctx) {
  const auto db = ctx.store();
  if (!db) return;
  if (auto cleared = db->ClearTold(); !cleared) {
    ctx.log.Error("notes of events told not cleared", {{"err", cleared.error()}});
  }
}

}  // namespace engine
