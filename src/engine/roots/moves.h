// Recognises a new path as a known file that was moved or renamed, so it
// keeps its row, its preview and its remote photo instead of being uploaded
// again.
#ifndef SYNC_ENGINE_ENGINE_ROOTS_MOVES_H_
#define SYNC_ENGINE_ENGINE_ROOTS_MOVES_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "engine/core/context.h"
#include "engine/roots/walk_memo.h"
#include "protocol/records.h"
#include "store/file.h"
#include "store/untold_events.h"

namespace engine {

// A moved file that kept its row.
struct Adoption {
  protocol::MovedData moved;  // what the host is told
  store::UntoldEvent told;    // the same, noted as owed with the move (owed_events.h)
  // The photo shows an older version than the file's (it was edited and
  // renamed before the new version went up), or the file's preview was
  // freed while it was away: the file is due a preview.
  bool preview_due = false;
};

class MoveDetector {
 public:
  explicit MoveDetector(Context& ctx) : ctx_(ctx) {}

  // Looks for a vanished row of the same root with the same size and
  // fingerprint (removed, or any such row whose file is gone: missing, or
  // another file at its path), or failing that of another root feeding the same album and
  // folder (a root renamed on disk and watched again), and, if one exists,
  // moves it to the new path in one store transaction, its preview files
  // renamed with it. `fresh` is the row built for the new path. Gives the
  // adoption, or nothing. Every failure is logged and means "not adopted".
  // Runs under the reconciliation lock.
  //
  // When nothing is adopted but the same content vanished before its first
  // upload was recorded (its row removed, or not yet but its file gone),
  // `fresh` takes over that row's upload reference and gets the fingerprint
  // (and `*ref_from` names the row it came from), so the upload still under
  // way, or one a killed run finished unrecorded, and the new path's own
  // upload end as one photo on the service. The caller records the hand-over.
  //
  // A row that lost its path to another file (set aside) is a candidate too,
  // so a file that comes back takes its own photo again. `before_adopt`, when
  // given, runs just before a row (`old`) is adopted (the caller sets aside
  // the row at the new path, which is another file's); false from it means
  // "not adopted".
  //
  // `memo`, given for a file a walk met, spares the lookups (and the read of
  // the file's content) where the walk knows no row can be its earlier self,
  // and learns the sizes no row has.
  using BeforeAdopt = std::function<bool(const store::File& old)>;
  std::optional<Adoption> tryAdoptMove(store::Store& db, const std::string& root,
                                       const std::string& path, store::File& fresh,
                                       std::string* ref_from,
                                       const BeforeAdopt& before_adopt = {},
                                       WalkMemo* memo = nullptr);

 private:
  // Moves `old` (with its preview, photo and delivery state) to the path of
  // `fresh`, from the rows set aside when `set_aside_id` is given; nullopt
  // when `before_adopt` or the store refused.
  std::optional<Adoption> adopt(store::Store& db, const store::File& old, const store::File& fresh,
                                const BeforeAdopt& before_adopt, int64_t set_aside_id = 0);

  Context& ctx_;
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_ROOTS_MOVES_H_
