// The records queued for the background workers.
#ifndef SYNC_ENGINE_ENGINE_JOBS_H_
#define SYNC_ENGINE_ENGINE_JOBS_H_

#include <string>

namespace engine {

// A file to render (image) or convert (video).
struct PreviewJob {
  std::string root;      // the watched root
  std::string path;      // absolute path of the file
  std::string data_dir;  // data directory when the job was made
};

// An original to deliver. Both targets empty: into the photo's own folder;
// a non-empty target folder: into that folder instead.
struct DeliverJob {
  std::string path;
  std::string target_album_id;
  std::string target_folder_id;
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_JOBS_H_
