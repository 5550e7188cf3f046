// Rows of files that lost their path to another file: a card put in the
// place of another, a folder replaced by one of the same name, a file saved
// or renamed over a removed one. Such a row keeps its photo, its upload
// reference and its deliveries apart from the path's new row, so the new
// file never writes into the old file's photo, and the old file, should it
// turn up again, takes them back.
#ifndef SYNC_ENGINE_STORE_SET_ASIDE_H_
#define SYNC_ENGINE_STORE_SET_ASIDE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/connection.h"
#include "store/file.h"
#include "store/statement.h"
#include "util/error.h"

namespace store {

// One row set aside: the row as it was (status "removed", `removed_from`
// the state it left), with the names its files were moved to.
struct SetAsideRow {
  int64_t id = 0;
  File file;
  friend bool operator==(const SetAsideRow&, const SetAsideRow&) = default;
};

// The preview, thumbnail and playable copy of a row set aside, under the
// names they were moved to (empty: none, or not kept).
struct KeptFiles {
  std::string preview_path;
  std::string thumb_path;
  std::string playback_path;
};

// The key its deliveries are kept under while set aside: no file's path,
// as every path is absolute.
std::string SetAsideKey(int64_t id);

// The table and its statements. The owner serialises every call with the
// rest of the connection's use and runs the writes in its transactions.
class SetAsideRows {
 public:
  SetAsideRows() = default;
  SetAsideRows(SetAsideRows&&) = default;
  SetAsideRows& operator=(SetAsideRows&&) = default;

  // Creates the table when missing (an older database gains it here),
  // brings its columns up to those of `files`, and prepares the statements.
  static util::Result<SetAsideRows> Install(Connection& db);

  // Copies the row of `path` in, with `kept` as its files; gives its id, or
  // 0 when the path has no row. Runs inside the caller's transaction, which
  // deletes the row from `files`.
  util::Result<int64_t> Keep(std::string_view path, const KeptFiles& kept, int64_t now);
  // Rows of this size and fingerprint that have a photo, newest first.
  util::Result<std::vector<SetAsideRow>> List(int64_t size, std::string_view content_hash);
  // Whether any row has this size (a file of a size never seen is read for
  // no fingerprint).
  util::Result<bool> AnyOfSize(int64_t size);
  util::Status Forget(int64_t id);
  // Rows set aside before `cutoff` (Unix nanoseconds) that still name kept
  // files, oldest first, at most `limit`; and the forgetting of those names
  // (the row, photo and deliveries stay), true when the row was there.
  util::Result<std::vector<SetAsideRow>> ListWithFiles(int64_t cutoff, int64_t limit);
  util::Result<bool> ClearFiles(int64_t id);

 private:
  Connection* db_ = nullptr;
  Statement keep_;
  Statement mark_kept_;
  Statement list_;
  Statement any_of_size_;
  Statement forget_;
};

}  // namespace store

#endif  // SYNC_ENGINE_STORE_SET_ASIDE_H_
