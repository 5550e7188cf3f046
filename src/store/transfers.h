// Multipart uploads kept across restarts: which file went to which upload,
// and the ETag of every part the service already holds, so an upload cut
// short by a crash or a quit goes on where it stopped.
#ifndef SYNC_ENGINE_STORE_TRANSFERS_H_
#define SYNC_ENGINE_STORE_TRANSFERS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/connection.h"
#include "store/statement.h"
#include "util/error.h"

namespace store {

// What a transfer is sent from and to; one kept transfer per target.
struct TransferTarget {
  std::string kind;  // "original" or "playback"
  std::string path;  // the row's file (for "playback", the video whose copy is sent)
  std::string album_id;
  std::string folder_id;

  friend bool operator==(const TransferTarget&, const TransferTarget&) = default;
};

// One kept transfer. The file is as measured when its upload was opened.
struct KeptTransfer {
  int64_t id = 0;
  TransferTarget target;
  int64_t size = 0;
  int64_t mod_time_ns = 0;
  std::string content_hash;
  std::string photo_id;
  std::string upload_id;
  int64_t part_size = 0;
  bool preview_uploaded = false;  // an original's companion preview went up first
  int64_t created_at = 0;         // Unix nanoseconds
  std::map<int, std::string> parts;  // ETags of stored parts, by part number
  // XXH3-128 (util/xxh3_digest.h) of each stored part's bytes as sent, by
  // part number; empty for a part kept by an older version, which cannot
  // be checked on its own.
  std::map<int, std::string> part_digests;

  friend bool operator==(const KeptTransfer&, const KeptTransfer&) = default;
};

// A part the service stored, as its ETag names it.
struct StoredPart {
  int number = 0;
  std::string etag;
  std::string xxh3_128;  // of the bytes sent
};

// The two tables and their statements. The owner serialises every call
// with the rest of the connection's use; the connection outlives this.
class Transfers {
 public:
  Transfers() = default;
  Transfers(Transfers&&) = default;
  Transfers& operator=(Transfers&&) = default;

  // Creates the tables when missing (a database of an older version gains
  // them here) and prepares the statements. Runs inside the caller's
  // transaction.
  static util::Result<Transfers> Install(Connection& db);

  // The kept transfer to `target`, with its parts, or nullopt.
  util::Result<std::optional<KeptTransfer>> Find(const TransferTarget& target);
  // Keeps a new transfer (its `parts` and `id` ignored) in place of any kept
  // to the same target; gives its id.
  util::Result<int64_t> Keep(const KeptTransfer& t, int64_t now);
  // Records one stored part of transfer `id` (again: its newer ETag).
  util::Status AddPart(int64_t id, const StoredPart& part);
  // The whole file's hash of transfer `id` from now on: its file turned out
  // to be another version, whose changed parts are being sent again.
  util::Status SetContentHash(int64_t id, std::string_view content_hash);
  // Forgets transfer `id` and its parts.
  util::Status Drop(int64_t id);
  // Forgets every transfer of the file `path` (target.path), with its parts.
  util::Status DropForPath(std::string_view path);
  // Transfers created before `cutoff`, without their parts, oldest first.
  util::Result<std::vector<KeptTransfer>> ListCreatedBefore(int64_t cutoff);

 private:
  util::Status dropInTransaction(int64_t id);
  util::Result<std::vector<KeptTransfer>> scan(Statement& rows);
  util::Status inTransaction(const std::function<util::Status()>& work);

  Connection* db_ = nullptr;
  Statement find_;
  Statement find_parts_;
  Statement insert_;
  Statement add_part_;
  Statement set_content_hash_;
  Statement delete_;
  Statement delete_target_;
  Statement delete_parts_;
  Statement delete_target_parts_;
  Statement list_before_;
  Statement delete_path_parts_;
  Statement delete_path_;
  Statement begin_;
  Statement commit_;
  Statement rollback_;
};

}  // namespace store

#endif  // SYNC_ENGINE_STORE_TRANSFERS_H_
