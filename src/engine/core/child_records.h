// The programs (ffmpeg, ffprobe) this engine runs, recorded in the data
// directory so that the next engine can end any that outlived a killed one.
//
// Each child asks, before exec, to be killed when the engine dies, which
// covers nearly every case. The records are for the rest: a child the
// kernel could not tie to the engine, or one started by an engine too old
// to ask. A record is an empty file "children/<pid>-<start time>", made when
// the child runs and removed when it ends; a file per child, so that threads
// starting programs at once never write the same file. Records rather than
// a lock the children hold, because a lock says a child is there but not
// which one, and a pid alone could by now name a stranger: the start time
// (util/process_identity.h) proves the recorded child is still the one.
#ifndef SYNC_ENGINE_ENGINE_CORE_CHILD_RECORDS_H_
#define SYNC_ENGINE_ENGINE_CORE_CHILD_RECORDS_H_

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "util/logger.h"
#include "video/child_tracker.h"

namespace engine {

inline constexpr char kChildrenDir[] = "children";

class ChildRecords : public video::ChildTracker {
 public:
  explicit ChildRecords(util::Logger& log) : log_(log) {}

  // Where the records of children started from now on go; those of
  // children already running stay where they were made until they end.
  void setDataDir(const std::string& data_dir);

  void Started(int pid) override;
  void Ended(int pid) override;

  // Ends the children recorded in `data_dir` that still run, except this
  // engine's own, and removes their records and those of children long
  // gone. Call when the directory is taken into use, before any job runs
  // there. Gives how many were ended.
  size_t endLeftBehind(const std::string& data_dir);

 private:
  util::Logger& log_;
  std::mutex mu_;
  std::string dir_;                  // where new records go; empty: none
  std::map<int, std::string> open_;  // running child -> its record
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_CORE_CHILD_RECORDS_H_
