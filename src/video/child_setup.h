// The steps between fork and exec that differ from one system to another.
// Each is async-signal-safe: it runs in the child of a process with many
// threads, sharing that process's memory (vfork), and writes none of it.
#ifndef SYNC_ENGINE_VIDEO_CHILD_SETUP_H_
#define SYNC_ENGINE_VIDEO_CHILD_SETUP_H_

#include <sys/types.h>

namespace video::child {

// Has the child killed when `parent` (the process that started it) ends,
// however it ends. False when `parent` had already ended before the request
// took effect: the child must leave at once, nobody waits for it.
bool DieWithParent(pid_t parent);

// Closes every descriptor from `lowest` up but `keep`; `limit` bounds the
// search where the system has no call for a whole range.
void CloseFrom(int lowest, int keep, int limit);

}  // namespace video::child

#endif  // SYNC_ENGINE_VIDEO_CHILD_SETUP_H_
