/*
 * Keeps owed events as numbered rows and splits them at one number, the highest present at
 * install: rows up to it come from earlier runs, rows above it from this one. Install comes first,
 * as it prepares the statements and sets that split. Note then appends rows, while TakeEarlier
 * returns a root's older rows that still agree with the files table and deletes the others through
 * Clear. ToldNotes touches no database: it only gathers numbers under its own mutex.
 */
#include "store/untold_events.h"

#include <algorithm>
#include <utility>

#include "store/later_columns.h"
#include "store/sql_steps.h"
#include "store/status.h"

namespace store {
namespace {

// No index but the number: the table holds only the events of the last
// moments (and what a killed engine left), and a new note goes at its end.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS untold_events (seq INTEGER PRIMARY KEY, root TEXT NOT NULL, "
    "path TEXT NOT NULL, type TEXT NOT NULL, payload TEXT NOT NULL, "
    "tells INTEGER NOT NULL DEFAULT 0)";

// Notes of a first version told only of files present.
constexpr LaterColumn kLaterColumns[] = {{"tells", "INTEGER NOT NULL DEFAULT 0"}};

}  // namespace

void ToldNotes::Add(int64_t seq) {
  std::lock_guard lock(mu_);
  seqs_.push_back(seq);
}

// The list is swapped for an empty one under the lock, so a number added meanwhile lands in this
// batch or the next, never in both.
std::vector<int64_t> ToldNotes::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(seqs_, {});
}

util::Result<UntoldEvents> UntoldEvents::Install(Connection& db) {
  if (auto made = db.Exec(std::string(kCreateTable)); !made) return std::unexpected(made.error());
  // Must precede the prepares below, whose SQL names `tells`; a table without that column would
  // make them fail.
  if (auto added = addLaterColumns(db, "untold_events", kLaterColumns); !added) {
    return std::unexpected(added.error());
  }
  UntoldEvents u;
  // The listing's last column is 1 when "the file is there" equals "the note tells of a present
  // file". For a removal (tells = 1) the right side is 0, so it holds only while no unremoved row
  // has its path.
  const std::pair<Statement*, std::string> statements[] = {
      {&u.note_,
       "INSERT INTO untold_events (seq, root, path, type, payload, tells) "
       "VALUES (?, ?, ?, ?, ?, ?)"},
      {&u.list_earlier_,
       "SELECT seq, root, path, type, payload, tells, EXISTS (SELECT 1 FROM files f WHERE "
       "f.path = u.path AND f.status != '" + std::string(status::kRemoved) + "') = (tells = " +
           std::to_string(static_cast<int64_t>(Tells::kPresentFile)) +
           ") FROM untold_events u WHERE root = ? AND seq <= ? ORDER BY seq"},
      {&u.clear_range_, "DELETE FROM untold_events WHERE seq BETWEEN ? AND ?"},
  };
  if (auto prepared = PrepareEach(db, statements); !prepared) {
    return std::unexpected(prepared.error());
  }
  auto last = db.Prepare("SELECT COALESCE(MAX(seq), 0) FROM untold_events");
  if (!last) return std::unexpected(last.error());
  auto row = last->Step();
  if (!row) return std::unexpected(row.error());
  // With notes 3 and 7 left over, the split is 7 and numbering goes on at 8; an empty table gives
  // 0 and 1.
  u.earlier_up_to_ = *row ? last->ColumnInt64(0) : 0;
  u.next_seq_ = u.earlier_up_to_ + 1;
  return u;
}

util::Result<int64_t> UntoldEvents::Note(const UntoldEvent& event) {
  if (event.type.empty()) return 0;
  // The number is spent even if the insert fails, which leaves a gap but no reuse.
  const int64_t seq = next_seq_++;
  if (auto noted = RunWith(note_, seq, event.root, event.path, event.type, event.payload,
                           static_cast<int64_t>(event.tells));
      !noted) {
    return std::unexpected(noted.error());
  }
  return seq;
}

util::Result<std::vector<UntoldEvent>> UntoldEvents::TakeEarlier(std::string_view root) {
  if (taken_roots_.contains(root)) return std::vector<UntoldEvent>{};
  std::vector<UntoldEvent> owed;
  std::vector<int64_t> stale;
  {
    ResetOnExit reset(list_earlier_);
    if (auto bound = list_earlier_.BindAll(root, earlier_up_to_); !bound) {
      return std::unexpected(bound.error());
    }
    for (;;) {
      auto row = list_earlier_.Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      UntoldEvent e{list_earlier_.ColumnInt64(0),       list_earlier_.ColumnText(1),
                    list_earlier_.ColumnText(2),        list_earlier_.ColumnText(3),
                    list_earlier_.ColumnText(4),        static_cast<Tells>(list_earlier_.ColumnInt64(5))};
      if (list_earlier_.ColumnInt64(6) != 0) {
        owed.push_back(std::move(e));
      } else {
        stale.push_back(e.seq);
      }
    }
  }
  if (auto cleared = Clear(std::move(stale)); !cleared) return std::unexpected(cleared.error());
  // Marked only after the read and the clearing succeeded, so a failed call can be repeated for
  // the same root.
  taken_roots_.emplace(root);
  return owed;
}

// Sorting puts neighbours together, and `<= + 1` lets duplicates join a run: {9, 4, 3, 4, 5}
// deletes 3 to 5, then 9. An empty list runs nothing.
util::Status UntoldEvents::Clear(std::vector<int64_t> seqs) {
  std::ranges::sort(seqs);
  for (size_t first = 0; first < seqs.size();) {
    size_t last = first;
    while (last + 1 < seqs.size() && seqs[last + 1] <= seqs[last] + 1) ++last;
    if (auto ran = RunWith(clear_range_, seqs[first], seqs[last]); !ran) return ran;
    first = last + 1;
  }
  return {};
}

}  // namespace store
