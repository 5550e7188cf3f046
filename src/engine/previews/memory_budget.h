// Memory set aside for the previews being rendered: each job reserves what
// its decode will hold before it starts, and waits while the jobs in flight
// leave too little, so many workers never add up to more than the budget.
#ifndef SYNC_ENGINE_ENGINE_PREVIEWS_MEMORY_BUDGET_H_
#define SYNC_ENGINE_ENGINE_PREVIEWS_MEMORY_BUDGET_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace engine {

class MemoryBudget {
 public:
  // Bytes held by one job until it goes out of scope. Move-only.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
      other.budget_ = nullptr;
    }
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { release(); }

    // Gives the bytes back now instead of at the end of the scope.
    void release();
    int64_t bytes() const { return bytes_; }

   private:
    friend class MemoryBudget;
    Reservation(MemoryBudget* budget, int64_t bytes) : budget_(budget), bytes_(bytes) {}

    MemoryBudget* budget_ = nullptr;
    int64_t bytes_ = 0;
  };

  // `limit` bytes in all; values below 1 count as 1.
  explicit MemoryBudget(int64_t limit) : limit_(limit < 1 ? 1 : limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Waits until `bytes` fit beside what is held, then holds them. Requests
  // are served in the order they arrive, so a large job is not passed over
  // for ever by small ones. A request larger than the whole budget waits
  // until nothing is held and then runs alone. Negative counts as 0.
  Reservation Reserve(int64_t bytes);

  int64_t limit() const { return limit_; }
  // What is held now, by how many reservations, and how many wait.
  int64_t held() const;
  int holders() const;
  int waiting() const;
  // The most reservations ever held at once: tells a test whether jobs
  // overlapped.
  int peakHolders() const;

 private:
  void give(int64_t bytes);

  const int64_t limit_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  int64_t held_ = 0;
  int holders_ = 0;
  int peak_holders_ = 0;
  uint64_t next_ticket_ = 0;  // the number the next request draws
  uint64_t serving_ = 0;      // the request whose turn it is
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_PREVIEWS_MEMORY_BUDGET_H_
