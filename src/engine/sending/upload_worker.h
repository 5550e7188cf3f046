// The preview upload worker: takes what is queued in batches of up to 50,
// uploads each album folder's previews with one init, parallel PUTs and one
// complete, and marks the files "uploaded" with their photo ids.
#ifndef SYNC_ENGINE_ENGINE_SENDING_UPLOAD_WORKER_H_
#define SYNC_ENGINE_ENGINE_SENDING_UPLOAD_WORKER_H_

#include <memory>
#include <mutex>
#include <semaphore>
#include <set>
#include <string>
#include <vector>

#include "api/client.h"
#include "engine/core/context.h"
#include "engine/sending/failures.h"
#include "engine/sending/retry.h"
#include "store/file.h"
#include "store/store.h"

namespace engine {

inline constexpr size_t kUploadBatchSize = 50;
inline constexpr int kUploadConcurrency = 8;
// Batches under way at once: the next one's init goes out while the current
// one's PUTs run, so the link is not left idle for a round trip between
// batches. Their PUTs together stay within kUploadConcurrency.
inline constexpr int kUploadWorkers = 2;

class UploadWorker {
 public:
  UploadWorker(Context& ctx, Failures& failures, RetryScheduler& retry)
      : ctx_(ctx), failures_(failures), retry_(retry) {}

  // Queues every file of the root that waits for its preview upload.
  void resumeUploads(const std::string& root);

  // One turn of a worker: `first` plus whatever else is queued right now.
  // Safe on kUploadWorkers threads at once: a file already in another
  // batch is left to that batch.
  void run(std::string& first);

  void uploadBatch(const std::vector<std::string>& batch);

 private:
  // False when the service refused credentials that a configure has since
  // replaced: nothing was recorded, and the group goes again.
  bool uploadGroup(const api::Client& client, store::Store& db, const std::string& album,
                   const std::string& folder, const std::vector<store::File>& rows);
  // Reads and records the whole-file hash of a row that has none.
  void hashFile(store::Store& db, store::File& row);
  // Sends the row's thumbnail where the service asked for one.
  util::Status putThumb(const api::Client& client, const store::File& row,
                        const api::Target& target);

  // Takes the paths of `batch` no other batch holds; gives them.
  std::vector<std::string> claim(const std::vector<std::string>& batch);
  void release(const std::vector<std::string>& paths);

  Context& ctx_;
  Failures& failures_;
  RetryScheduler& retry_;
  // The PUTs of every batch under way.
  std::counting_semaphore<kUploadConcurrency> puts_{kUploadConcurrency};
  std::mutex in_flight_mu_;
  std::set<std::string, std::less<>> in_flight_;  // paths of the batches under way
  std::set<std::string, std::less<>> deferred_;   // of those, queued again meanwhile
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_SENDING_UPLOAD_WORKER_H_
