// The one transfer engine for large files: a multipart upload of an original
// or of a playable video. The service fixes the part size and signs part
// URLs in batches; parts go up in parallel, failed parts are sent again in
// two more rounds, and the object is completed from every part in order, or
// the upload is aborted.
#ifndef SYNC_ENGINE_ENGINE_SENDING_MULTIPART_H_
#define SYNC_ENGINE_ENGINE_SENDING_MULTIPART_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "api/client.h"
#include "engine/sending/part_slots.h"
#include "util/error.h"
#include "util/logger.h"
#include "util/unique_fd.h"

namespace engine {

inline constexpr int kPartsPerSign = 32;     // part numbers per sign request
inline constexpr int kPartConcurrency = 8;   // part uploads in flight per transfer, or shared
inline constexpr int kMultipartRounds = 3;   // the first round and two resumes

// The operations of one multipart upload, bound to one photo and upload id.
struct MultipartOps {
  std::string kind;  // "original" or "playback"; for the log
  std::function<util::Result<std::vector<api::OriginalPartURL>>(std::stop_token,
                                                                const std::vector<int>&)>
      sign;
  std::function<util::Status(std::stop_token, const std::vector<api::OriginalUploadedPart>&)>
      complete;
  std::function<util::Status(std::stop_token)> abort;
  // Told the number of parts stored so far after each batch; may be empty.
  std::function<void(int64_t parts_done)> progress;

  // For an upload that outlives the process (both may be empty): the ETags
  // of parts an earlier run already stored, which are not sent again, and
  // where each part is told as soon as it is stored, with the XXH3-128 of
  // the bytes sent (util/xxh3_digest.h) so a later run can tell whether
  // the file still holds them; a crash loses only the parts in flight.
  // `keep` is called from the part's own thread.
  std::map<int, std::string> stored;
  std::function<void(const api::OriginalUploadedPart&, const std::string& xxh3_128)> keep;
  // The XXH3-128 of the stored parts' bytes as sent, where known: checked
  // against the file before the object is completed, as the parts of this
  // run are.
  std::map<int, std::string> stored_digests;
  // Told when parts were found changed on disk before completing and were
  // sent again: the object is then of the file as it is now. May be empty.
  std::function<void()> rewritten;

  // The slots this transfer shares with others (see part_slots.h); null:
  // kPartConcurrency of its own.
  PartSlots* slots = nullptr;
  // Told once, from the transfer's thread, when its last part still to be
  // sent is on its way (or nothing is left to send): what remains is the
  // parts in flight, resends and the completion, and another transfer may
  // start meanwhile. May be empty.
  std::function<void()> last_started;
};

// The ops of an original's upload; complete tells whether its preview arrived.
MultipartOps originalOps(std::shared_ptr<const api::Client> client, std::string album,
                         std::string folder, std::string photo, std::string upload_id,
                         bool preview_uploaded);
// The ops of a playable video's upload; the caller sets `progress`.
MultipartOps playbackOps(std::shared_ptr<const api::Client> client, std::string album,
                         std::string folder, std::string photo, std::string upload_id);

// A file open for positional reads, with its size and modification time as
// measured on the open descriptor.
struct TransferFile {
  util::UniqueFd fd;
  int64_t size = 0;
  int64_t mod_time_ns = 0;
};

// Opens a regular file for a transfer. The error text names the step that
// failed: "open: …" or "stat: …".
util::Result<TransferFile> OpenTransferFile(const std::string& path);

// The number of parts of a file: at least one (an empty file is one empty part).
int64_t PartCount(int64_t size, int64_t part_size);

// Sends `file` (owned and kept open by the caller) as parts of `part_size`
// bytes (at least 1) and completes the upload. Failed parts are resent in up
// to two more rounds; parts still failing then end the transfer with a
// kIncomplete error ("parts failed after resume"), the upload left open so
// that a later run sends only what is missing. Before completing, every
// part is read again and compared with the bytes sent: parts the file no
// longer holds (rewritten in place, its size and time put back) are sent
// again once, and `rewritten` is told. A file that is no longer as it was
// measured, or keeps changing, is never completed: its upload is aborted
// ("file changed during transfer", a kChanged error). A sign or complete
// refused for the credentials (401) ends the transfer at once with that
// error as kIncomplete, the upload left open for the current credentials.
// A complete that fails for the moment is kIncomplete too; one refused gives "complete: …".
// Shutdown through `stop` ends the transfer at once with a kCancelled error,
// neither completed nor aborted. A sign or complete answered 404 or 403 (the
// service no longer knows the upload) ends it at once with a kNotFound
// error, not aborted: the caller decides what becomes of the upload.
util::Status runMultipart(std::stop_token stop, const api::Client& client,
                          const TransferFile& file, int64_t part_size, const MultipartOps& ops,
                          util::Logger& log);

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_SENDING_MULTIPART_H_
