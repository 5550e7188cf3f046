// When a delivery may begin: one delivery leads until its last part is on
// its way (or it ends), and only then may the next begin, so the next
// file's init and first parts go out while the current file's last parts
// are in flight instead of after its completion. Deliveries of one file
// never overlap, and a job without a file runs alone.
#ifndef SYNC_ENGINE_ENGINE_SENDING_DELIVERY_TURNS_H_
#define SYNC_ENGINE_ENGINE_SENDING_DELIVERY_TURNS_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

namespace engine {

class DeliveryTurns {
 public:
  DeliveryTurns() = default;
  DeliveryTurns(const DeliveryTurns&) = delete;
  DeliveryTurns& operator=(const DeliveryTurns&) = delete;

  // One delivery's turn, from the moment it may begin until it ends.
  class Turn {
   public:
    // Waits until the deliveries taken before it (`taken`: 0, 1, 2, ... in
    // the order their jobs were taken, each number once) have begun, no
    // delivery leads and none of `path` runs (`path` empty: until nothing
    // else runs), then leads: deliveries begin in the order they were
    // queued, whichever worker took them.
    Turn(DeliveryTurns& turns, std::string path, uint64_t taken);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    // Nothing more of this delivery needs the link to itself: the next one
    // may begin. Once is enough; safe from any thread.
    void PassOn();

   private:
    DeliveryTurns& turns_;
    const std::string path_;
    bool leads_ = true;  // guarded by turns_.mu_
  };

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool led_ = false;                  // a delivery leads; guarded by mu_
  uint64_t next_ = 0;                 // the turn to begin next; guarded by mu_
  std::multiset<std::string> running_;  // the paths of the deliveries begun; guarded by mu_
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_SENDING_DELIVERY_TURNS_H_
