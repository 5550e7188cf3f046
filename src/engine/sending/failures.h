// What happens when an upload fails: retry a transient failure a few times,
// report the rest, keep files pending while the service cannot be reached,
// and pause all uploading on a full quota or an expired token until the
// host configures again.
#ifndef SYNC_ENGINE_ENGINE_SENDING_FAILURES_H_
#define SYNC_ENGINE_ENGINE_SENDING_FAILURES_H_

#include <string>

#include "api/client.h"
#include "engine/core/context.h"
#include "engine/sending/retry.h"
#include "store/file.h"
#include "util/error.h"

namespace engine {

inline constexpr char kQuotaExceededMessage[] =
    "Storage quota exceeded. Free up space or upgrade to keep uploading.";
inline constexpr char kAuthExpiredMessage[] = "Session expired \u2014 reconnecting\u2026";

// Failure codes shown to the host.
namespace failure_code {
inline constexpr char kNetwork[] = "network";
inline constexpr char kRejected[] = "rejected";
inline constexpr char kLocal[] = "local";
inline constexpr char kUnknown[] = "unknown";
}  // namespace failure_code

struct Classified {
  std::string code;
  bool transient = false;
};
// "network" and transient for errors worth retrying, else "rejected".
Classified classifyAPIErr(const util::Error& error);

class Failures {
 public:
  Failures(Context& ctx, RetryScheduler& retry) : ctx_(ctx), retry_(retry) {}

  // Records one failed preview upload: "upload_retry" while a transient
  // failure stays under the attempt limit, otherwise "upload_failed" and an
  // "upload.failed" event, then arms the retry timer. Nothing is recorded or
  // reported when the row is no longer as `row` shows it.
  void failUpload(const std::string& code, const std::string& reason, bool transient,
                  const store::File& row);

  // A failure for network reasons while the service cannot be reached:
  // the file stays pending (its attempts are not counted, nothing is
  // reported) and the retry timer is armed. True when the failure of `row`
  // was held so; the caller then records nothing.
  bool heldForOutage(const store::File& row);

  // Start a pause; each is announced to the host once, with `root`. Only an
  // answer to the current credentials counts: a request that was made with
  // `used` before a configure replaced it pauses nothing.
  void handleQuotaExceeded(const std::string& root, const util::Error& error,
                           const api::Client& used);
  void handleAuthExpired(const std::string& root, const util::Error& error,
                         const api::Client& used);

 private:
  Context& ctx_;
  RetryScheduler& retry_;
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_SENDING_FAILURES_H_
