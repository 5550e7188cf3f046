// Multipart transfers that survive a restart. A transfer is kept in the
// store from the moment its upload opens, with every part the service has
// stored; the next transfer of the same file to the same place goes on
// under that upload and sends only the parts still missing.
#ifndef SYNC_ENGINE_ENGINE_SENDING_RESUMABLE_TRANSFER_H_
#define SYNC_ENGINE_ENGINE_SENDING_RESUMABLE_TRANSFER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/client.h"
#include "engine/core/context.h"
#include "engine/sending/multipart.h"
#include "store/transfers.h"
#include "util/error.h"

namespace engine {

inline constexpr char kKindOriginal[] = "original";
inline constexpr char kKindPlayback[] = "playback";

// A multipart upload open at the service: what its parts are sent under.
struct OpenedUpload {
  std::string photo_id;
  std::string upload_id;
  int64_t part_size = 0;
  bool preview_uploaded = false;  // an original's companion preview went up
};

// One transfer to send.
struct ResumableSend {
  // Kind, the row's path, album and folder: what a kept transfer must match.
  store::TransferTarget target;
  // The file sent (the row's own file, or its playable copy), held open;
  // `content_hash` is the SHA-256 of all of it (core/fingerprint.h: the whole).
  const TransferFile* file = nullptr;
  std::string content_hash;
  // True when `content_hash` was read from the file just now: a kept
  // transfer recorded under the same hash is then of this very version, and
  // its parts need no second read.
  bool hash_read_now = false;
  // When set, a kept transfer to another photo is not resumed.
  std::string photo_id;
  // Opens a fresh upload; nullopt when the service needs nothing sent.
  std::function<util::Result<std::optional<OpenedUpload>>()> open;
  // Parts stored so far of the part count, after each batch; may be empty.
  std::function<void(int64_t done, int64_t total)> progress;
  // Told the whole file's hash when the kept parts show the file to be
  // another version than `content_hash` says (rewritten under the same size
  // and modification time), before its changed parts are sent again: the
  // object completed is of that version, which the caller records. May be
  // empty.
  std::function<void(const std::string& whole)> rehashed;
  // The part slots shared with other transfers, and who learns that the
  // last part is on its way (MultipartOps); both may be empty.
  PartSlots* slots = nullptr;
  std::function<void()> last_started;
};

// Sends `send.file`: under the kept upload when its file has the size,
// modification time and hash recorded, else under a fresh one from `open`.
// Unless the hash was read just now, every kept part is read again first
// (kept_parts_check.h): parts the file no longer holds are sent again under
// the kept upload, with the file's hash read anew and told to `rehashed`.
// A kept upload whose file changed otherwise, that cannot be read, or that
// the service no longer knows, is aborted where possible and forgotten
// before a fresh upload starts, so no object is ever assembled from two
// versions of a file. Gives the upload sent, nullopt when `open` found
// nothing to send, or the first error: errors of `open` as it gave them,
// kCancelled on shutdown and kIncomplete when the transfer stopped part-way
// (parts failing through an outage, credentials refused, a complete that
// failed for the moment): both leave the transfer kept, so the next run
// sends only what is missing. Completion and any other failure forget it.
util::Result<std::optional<OpenedUpload>> sendResumable(
    Context& ctx, const std::shared_ptr<const api::Client>& client, const ResumableSend& send);

// Aborts at the service and forgets every transfer kept longer than the
// settings' kept-transfer lifetime, so nothing kept grows without bound.
void sweepKeptTransfers(Context& ctx, const std::shared_ptr<const api::Client>& client);

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_SENDING_RESUMABLE_TRANSFER_H_
