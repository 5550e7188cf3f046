// The records queued for the background workers.
#ifndef SYNC_ENGINE_ENGINE_CORE_JOBS_H_
#define SYNC_ENGINE_ENGINE_CORE_JOBS_H_

#include <string>

namespace engine {

// A file to render (image) or convert (video).
struct PreviewJob {
  std::string root;      // the watched root
  std::string path;      // absolute path of the file
  std::string data_dir;  // data directory when the job was made
  // No file (video queue only): the video tools may work now, so the videos
  // of `root` that failed for want of them are prepared again if they do.
  bool retry_tool_failures = false;
};

// An original to deliver. An empty target folder: attach the original to
// the file's own photo; otherwise place it as a new original into the target
// folder (and the target album, or the file's own when that is empty).
struct DeliverJob {
  std::string path;
  std::string target_album_id;
  std::string target_folder_id;
  // Queued for a file of a root in original-file mode: its original goes to
  // its own photo, which the delivery makes when the file has none yet. Done
  // only while the row's original is due, so a file queued twice (by its
  // ingest and by a resume) is delivered once.
  bool originals_root = false;
  // Queued by the host's deliver command, which announced one outcome
  // (original.complete or original.failed) per job: the job reports one even
  // when it finds nothing left to send.
  bool answer_owed = false;
  // No delivery: gives up the transfers kept too long (queued at configure,
  // so the service calls never hold up the command loop).
  bool sweep_kept_transfers = false;
};

// Upkeep of the data directory, on a worker of its own so that it never
// waits behind a transfer nor holds one up.
enum class Upkeep {
  kSweepRemovedFiles,  // see data_dir/removed_files.h
  kClearTold,          // see core/owed_events.h
  kTrimToCap,          // see data_dir/kept_files.h
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_CORE_JOBS_H_
