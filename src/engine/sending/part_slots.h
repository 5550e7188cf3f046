// The part uploads in flight that transfers share: at most a fixed number at
// once across all of them, the transfer opened first served first, so a
// transfer that starts while another finishes only takes the slots the
// other leaves free.
#ifndef SYNC_ENGINE_ENGINE_SENDING_PART_SLOTS_H_
#define SYNC_ENGINE_ENGINE_SENDING_PART_SLOTS_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <stop_token>

namespace engine {

class PartSlots {
 public:
  explicit PartSlots(int slots) : free_(slots) {}
  PartSlots(const PartSlots&) = delete;
  PartSlots& operator=(const PartSlots&) = delete;

  // One transfer's claim on the slots: a lane opened earlier is served
  // before a later one whenever both wait.
  class Lane {
   public:
    explicit Lane(PartSlots& slots);
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    // Waits for a free slot; false (holding none) when `stop` fired first.
    bool Acquire(const std::stop_token& stop);
    // Gives back a slot Acquire took.
    void Release();

   private:
    PartSlots& slots_;
    const uint64_t order_;
  };

 private:
  std::mutex mu_;
  std::condition_variable_any changed_;
  int free_;                          // guarded by mu_
  uint64_t opened_ = 0;               // lanes opened so far; guarded by mu_
  std::multiset<uint64_t> waiting_;   // the order of each lane waiting; guarded by mu_
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_SENDING_PART_SLOTS_H_
