// Running an external program to its end with its output read while it
// runs. The one place where the video package meets the operating system's
// process interface; process_posix.cc implements it.
#ifndef SYNC_ENGINE_VIDEO_PROCESS_H_
#define SYNC_ENGINE_VIDEO_PROCESS_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "video/context.h"

namespace video {

// Where the child's standard output and standard error go. A stream that is
// neither collected nor handed on goes to /dev/null.
struct ProcessOptions {
  bool collect_out = false;  // standard output into ProcessResult::out
  // Handed each piece of standard output as it arrives, on the calling
  // thread, between reads; pieces end anywhere, not at line ends.
  std::function<void(std::string_view)> on_out;
  bool collect_err = false;  // standard error into ProcessResult::err
  // Standard error shares standard output's pipe, so the two arrive in the
  // order written (2>&1); collect_err is then ignored.
  bool err_to_out = false;
};

struct ProcessResult {
  util::Status status;  // the run failure, if any
  std::string out;      // kept on failure too: whatever was read before the end
  std::string err;
};

// Starts argv[0] (a path; no search, no shell) with argv as its argument
// vector and waits for it to end. The child gets /dev/null as standard
// input, no descriptor but 0 to 2, default signal dispositions with no
// signal blocked, and a process group of its own; it is killed should this
// process end first, however it ends (what it starts itself is not). It is
// always reaped before the call returns; ctx.children, if set, hears of it.
// The run fails with, as text:
//   "start <path>: <reason>"  it could not be started
//   "exit status <n>"         it ended with a non-zero status
//   "killed by signal <n>"    a signal not sent here ended it
//   "deadline exceeded"       it was still running at ctx.deadline
//   "cancelled"               ctx.stop was requested (code kCancelled)
// In the last two cases everything in its process group is killed at once;
// the same happens to anything left in the group after the program ended on
// its own, so no helper it started outlives the call.
// Safe to call from several threads at once.
ProcessResult RunProcess(const Context& ctx, const std::vector<std::string>& argv,
                         const ProcessOptions& options);

}  // namespace video

#endif  // SYNC_ENGINE_VIDEO_PROCESS_H_
