// The processor and disk priority of the calling thread, so that work the
// user does not wait for yields to what they do. Each thread has its own; a
// thread or program started by a thread begins at that thread's priority.
#ifndef SYNC_ENGINE_UTIL_THREAD_PRIORITY_H_
#define SYNC_ENGINE_UTIL_THREAD_PRIORITY_H_

#include "util/error.h"

namespace util {

// A thread's priority as the platform records it. The values mean something
// only to the functions below, on the machine that took them.
struct ThreadPriority {
  int policy = 0;  // the processor scheduling class
  int nice = 0;    // the niceness within that class
  int io = 0;      // the disk class and level
  bool operator==(const ThreadPriority&) const = default;
};

// The calling thread's priority now.
ThreadPriority CurrentThreadPriority();

// Puts the calling thread in the lowest processor class the platform offers
// (it runs only on processors nothing else wants) and in its idle disk class.
// Never raises anything: the niceness is kept, and a thread already in the
// lowest class stays there. An ordinary user cannot take a thread out of
// that class again (Linux asks for a privilege), so work that must go back
// to full speed goes on in a new thread started by one that was never
// lowered. Repeated calls do nothing more.
Status LowerThreadPriority();

// Whether LowerThreadPriority has lowered the calling thread. Such a thread
// may be kept from the processors for a long time, so it must never hold a
// lock that the host's command loop waits for.
bool ThreadIsBackground();

// Puts the calling thread's disk class alone at idle, or back at `previous`
// as CurrentThreadPriority gave it on this thread; for a short read on a
// thread that must keep its processor class. Both ways are open to any user.
Status LowerThreadDisk();
Status RestoreThreadDisk(const ThreadPriority& previous);

}  // namespace util

#endif  // SYNC_ENGINE_UTIL_THREAD_PRIORITY_H_
