/*
 * Turns an upload error into a row status, a retry or a pause. A transient failure passes the
 * outage check first and then the attempt count, and what is left ends as a final failure told to
 * the host. Quota and token errors take another path: they change no row and go through the pause
 * flags in the context.
 */
#include "engine/sending/failures.h"

#include "api/http_error.h"
#include "engine/core/owed_events.h"
#include "engine/core/progress.h"
#include "protocol/types.h"
#include "store/status.h"

namespace engine {

Classified classifyAPIErr(const util::Error& error) {
  if (api::Transient(error)) return {failure_code::kNetwork, true};
  return {failure_code::kRejected, false};
}

bool Failures::heldForOutage(const store::File& row) {
  if (ctx_.reachability->reachable()) return false;
  ctx_.log.Info("service unreachable; the file stays pending", {{"path", row.path}});
  retry_.scheduleRetry();
  return true;
}

void Failures::failUpload(const std::string& code, const std::string& reason, bool transient,
                          const store::File& row) {
  const auto db = ctx_.store();
  if (!db) return;  // unconfigured meanwhile: the row waits in its own store
  // Must come before the count below: a file held for an outage uses up no attempt.
  if (transient && heldForOutage(row)) return;
  // Only a transient failure is counted, as the && stops before bump otherwise. With a limit of 3,
  // counts of 1 and 2 retry and 3 gives up.
  const bool retry = transient && ctx_.attempts.bump(row.path) < ctx_.settings.MaxAttempts();
  // A transient failure is reported as "network" whatever code the caller passed.
  const std::string reported = transient ? failure_code::kNetwork : code;
  // A retry is no outcome the host hears of; giving up is.
  const store::UntoldEvent told =
      OwedNote(protocol::evt::kUploadFailed, row.root, row.path,
               protocol::UploadFailedData{row.root, row.path, row.rel_path, reported, reason});
  const auto written =
      retry ? Unnoted(db->SetStatusIfSeen(row, store::status::kUploadRetry))
            : db->SetStatusIfSeen(row, store::status::kUploadFailed, {}, told);
  // A store error is only logged; the steps below still run, so the retry timer is armed all the
  // same.
  if (!written) {
    ctx_.log.Error(retry ? "upload: SetStatus(retry) failed" : "upload: SetStatus(failed) failed",
                   {{"path", row.path}, {"err", written.error()}});
  } else if (!written->written) {
    // The file changed while its upload failed: that failure is about a
    // version that no longer exists, and the newer one has its own work.
    ctx_.attempts.clear(row.path);
    return;
  }
  if (retry) {
    ctx_.log.Warn("upload: transient failure, retrying", {{"path", row.path}, {"reason", reason}});
  } else {
    // Attempts are counted by path, so a later upload of this path must not inherit the spent
    // count.
    ctx_.attempts.clear(row.path);
    ctx_.log.Error("upload: giving up", {{"path", row.path}, {"code", reported}, {"reason", reason}});
    ctx_.noteFailure(row.root, protocol::evt::kUploadFailed, row.path, reported, reason);
    TellNoted(ctx_.events, *db, told, written);
  }
  emitProgress(ctx_, row.root);
  // Armed after giving up too, not only for a retry.
  retry_.scheduleRetry();
}

void Failures::handleQuotaExceeded(const std::string& root, const util::Error& error,
                                   const api::Client& used) {
  // On false no pause began here, so neither the warning nor the event goes out.
  if (!ctx_.pauseUploads(ctx_.quota_paused, used)) return;
  ctx_.log.Warn("storage quota exceeded; pausing uploads", {{"root", root}, {"err", error}});
  ctx_.events.Emit(protocol::evt::kQuotaExceeded, {},
                   protocol::QuotaExceededData{root, kQuotaExceededMessage});
}

void Failures::handleAuthExpired(const std::string& root, const util::Error& error,
                                 const api::Client& used) {
  if (!ctx_.pauseUploads(ctx_.auth_paused, used)) return;
  ctx_.log.Warn("access token expired; pausing uploads pending refresh",
                {{"root", root}, {"err", error}});
  ctx_.events.Emit(protocol::evt::kAuthExpired, {},
                   protocol::AuthExpiredData{root, kAuthExpiredMessage});
}

}  // namespace engine
