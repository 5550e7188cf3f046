// Originals placed into album folders other than the file's own: which file
// went to which folder, the photo the service made there, and the version of
// the file that photo holds. Kept apart from the file's own row, whose
// delivery state speaks of its own photo only.
#ifndef SYNC_ENGINE_STORE_DELIVERIES_H_
#define SYNC_ENGINE_STORE_DELIVERIES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/connection.h"
#include "store/statement.h"
#include "util/error.h"

namespace store {

// Delivery state of one destination (`deliveries.status`).
namespace delivery_status {
inline constexpr std::string_view kPending = "pending";  // asked for; the current version is due
inline constexpr std::string_view kDelivered = "delivered";
inline constexpr std::string_view kFailed = "failed";  // waits for the host to ask again
}  // namespace delivery_status

// Where a file's original goes besides its own photo.
struct DeliveryTarget {
  std::string path;
  std::string album_id;
  std::string folder_id;

  friend bool operator==(const DeliveryTarget&, const DeliveryTarget&) = default;
};

// One destination. The version (size, modification time, content hash) is
// the file's as it was when the service last completed an original here.
struct Delivery {
  DeliveryTarget target;
  std::string photo_id;  // empty until the service made the photo
  std::string status;    // see delivery_status
  int64_t size = 0;
  int64_t mod_time_ns = 0;
  std::string content_hash;
  int64_t updated_at = 0;

  friend bool operator==(const Delivery&, const Delivery&) = default;
};

// The table and its statements. The owner serialises every call with the
// rest of the connection's use; the connection outlives this.
class Deliveries {
 public:
  Deliveries() = default;
  Deliveries(Deliveries&&) = default;
  Deliveries& operator=(Deliveries&&) = default;

  // Creates the table when missing (an older database gains it here) and
  // prepares the statements. Runs inside the caller's transaction.
  static util::Result<Deliveries> Install(Connection& db);

  util::Result<std::optional<Delivery>> Find(const DeliveryTarget& target);
  // Records that the host asked for `target`: a new destination, or one
  // that failed, becomes pending; one delivered stays so.
  util::Status Want(const DeliveryTarget& target, int64_t now);
  // The photo the service made for `target` in place of `was` (empty: none,
  // or one the service no longer has), recorded as soon as it is known so
  // that no later version opens a second one.
  util::Status SwapPhoto(const DeliveryTarget& target, std::string_view was,
                         std::string_view photo_id, int64_t now);
  // Marks `target` delivered with the version the service now holds, only
  // while the file's row still is of that version (size and modification
  // time): true when written. An edit recorded meanwhile leaves it pending.
  util::Result<bool> SetDelivered(const Delivery& d, int64_t now);
  util::Status SetFailed(const DeliveryTarget& target, int64_t now);
  // The file at `path` is now of this size and modification time: every
  // destination holding another version is due again.
  util::Status NoteVersion(std::string_view path, int64_t size, int64_t mod_time_ns, int64_t now);
  // The file moved: its destinations follow it (replacing any of `to`).
  util::Status Move(std::string_view from, std::string_view to);
  // Pending destinations of the files of `root` that are on disk, by path.
  util::Result<std::vector<Delivery>> ListPending(std::string_view root);
  // Pending destinations of the file at `path`.
  util::Result<std::vector<Delivery>> ListPendingFor(std::string_view path);

 private:
  util::Result<std::vector<Delivery>> scan(Statement& rows);

  Connection* db_ = nullptr;
  Statement find_;
  Statement want_;
  Statement set_photo_;
  Statement set_delivered_;
  Statement set_failed_;
  Statement note_version_;
  Statement move_replace_;
  Statement move_;
  Statement list_pending_;
  Statement list_pending_for_;
};

}  // namespace store

#endif  // SYNC_ENGINE_STORE_DELIVERIES_H_
