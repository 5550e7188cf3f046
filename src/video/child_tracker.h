// Told of every program RunProcess starts and of its end, so that whoever
// owns the runs can keep a record of them outside the process (the engine
// keeps one in its data directory, for the next engine to end what a
// killed one left running).
#ifndef SYNC_ENGINE_VIDEO_CHILD_TRACKER_H_
#define SYNC_ENGINE_VIDEO_CHILD_TRACKER_H_

namespace video {

class ChildTracker {
 public:
  virtual ~ChildTracker() = default;
  // Once the program runs, on the thread that started it.
  virtual void Started(int pid) = 0;
  // Once it has ended, before it is reaped: the id is still its own.
  virtual void Ended(int pid) = 0;
};

}  // namespace video

#endif  // SYNC_ENGINE_VIDEO_CHILD_TRACKER_H_
