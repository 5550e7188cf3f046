// The previews a full preview queue left to the store. A first walk of a
// large root finds files far faster than their previews are made, and a job
// queued for each would hold memory that grows with the library; past
// kQueueCap jobs a file's row ("discovered") alone keeps its preview due, and
// the queue is filled again from the store as the workers bring it down, a
// page of a root's rows at a time, in path order.
//
// What is kept is, for each root, where its listing has got to. A root noted
// again after its listing began is listed once more from its start when the
// listing ends: a file noted meanwhile may sort before where the listing
// was. A file listed twice is rendered once: the second job finds its row
// previewed.
#ifndef SYNC_ENGINE_ENGINE_CORE_PREVIEW_BACKLOG_H_
#define SYNC_ENGINE_ENGINE_CORE_PREVIEW_BACKLOG_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace engine {

class PreviewBacklog {
 public:
  // Jobs the preview queue holds before a file's job is left to the store.
  static constexpr size_t kQueueCap = 4096;
  // Rows listed at once to fill it again, once it is down to half.
  static constexpr size_t kPage = kQueueCap / 2;

  // A file of `root`, recorded in the store of `data_dir`, whose job the
  // full queue did not take.
  void note(const std::string& root, const std::string& data_dir);
  bool empty() const;

  // Where the next page is to be listed from: the root, its data directory
  // and the last path listed before ("" from the start). Nullopt when nothing
  // waits, or another thread is listing (it calls listed first).
  struct Page {
    std::string root;
    std::string data_dir;
    std::string after;
  };
  std::optional<Page> next();
  // The page `next` gave was listed up to `last`; `ended` when it was the
  // end of the root's rows (a short page).
  void listed(const Page& page, const std::string& last, bool ended);
  // The page `next` gave is of a root to leave: its data directory is no
  // longer the engine's, or it is no longer watched.
  void leave(const Page& page);

 private:
  struct Root {
    std::string data_dir;
    std::string after;
    uint64_t noted = 0;     // the note's number of the latest note
    uint64_t listing = 0;   // the latest note's number when this listing began
  };

  mutable std::mutex mu_;
  std::map<std::string, Root, std::less<>> roots_;
  uint64_t notes_ = 0;
  bool listing_ = false;  // a thread is between next and listed
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_CORE_PREVIEW_BACKLOG_H_
