// Events owed to the host: each is noted in the transaction that records the
// change it tells of (a file found, moved or removed, an outcome at the
// service) and cleared once its line has been written. What an engine killed in between left noted is told
// again at the next watch of its root, so no recorded change goes untold.
#ifndef SYNC_ENGINE_STORE_UNTOLD_EVENTS_H_
#define SYNC_ENGINE_STORE_UNTOLD_EVENTS_H_

#include <cstdint>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/connection.h"
#include "store/statement.h"
#include "util/error.h"

namespace store {

// What an owed event tells of its file, and so when it is still worth
// telling: an event of a file that is there (found, moved, an outcome) is
// stale once the file is gone, which a later removal told; a removal is
// stale once the file is back, which a later discovery told.
enum class Tells : int64_t {
  kPresentFile = 0,
  kRemoval = 1,
};

// One event owed to the host, as its line carries it.
struct UntoldEvent {
  int64_t seq = 0;      // the note's number, given by the store; ignored when noting
  std::string root;     // the root whose next watch tells it again
  std::string path;     // the file it tells of
  std::string type;     // the event's type; empty: nothing is owed
  std::string payload;  // its encoded payload
  Tells tells = Tells::kPresentFile;
  friend bool operator==(const UntoldEvent&, const UntoldEvent&) = default;
};

// The numbers of the notes whose events have been written since the store
// last cleared them. Filled from any thread without waiting for the
// database (the event writer must never wait on it); shared, so that a
// report of a line written after its store closed is harmless.
class ToldNotes {
 public:
  void Add(int64_t seq);
  // Everything added since the last call.
  std::vector<int64_t> Take();

 private:
  std::mutex mu_;
  std::vector<int64_t> seqs_;
};

// The table and its statements. The owner serialises every call with the
// rest of the connection's use and runs the writes in its transactions.
class UntoldEvents {
 public:
  UntoldEvents() = default;
  UntoldEvents(UntoldEvents&&) = default;
  UntoldEvents& operator=(UntoldEvents&&) = default;

  // Creates the table when missing (an older database gains it here),
  // prepares the statements and takes the notes already there as those of
  // earlier runs.
  static util::Result<UntoldEvents> Install(Connection& db);

  // Notes `event` inside the caller's transaction; gives its number. Numbers
  // rise for as long as the table is open, so none names two notes. An
  // event of no type is owed to nobody: nothing is written, and its number
  // is 0.
  util::Result<int64_t> Note(const UntoldEvent& event);
  // The notes of `root` left by earlier runs, oldest first, once per root
  // while the table is open: the events their engine never told, or told
  // just before it died. A note that no longer holds (see Tells) is dropped
  // instead: a later event has told the host what became of the file. Runs
  // inside the caller's transaction.
  util::Result<std::vector<UntoldEvent>> TakeEarlier(std::string_view root);
  // Drops the notes numbered `seqs`, in any order, inside the caller's
  // transaction: a run of consecutive numbers costs one statement.
  util::Status Clear(std::vector<int64_t> seqs);

 private:
  Statement note_;
  Statement list_earlier_;
  Statement clear_range_;
  int64_t next_seq_ = 1;
  int64_t earlier_up_to_ = 0;  // the notes of earlier runs are numbered up to this
  std::set<std::string, std::less<>> taken_roots_;
};

}  // namespace store

#endif  // SYNC_ENGINE_STORE_UNTOLD_EVENTS_H_
