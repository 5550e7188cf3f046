// Whether the service answers at all. A request that gets no answer (no
// connection, no reply, the time limit passed) makes it unreachable; any
// answer, an error status included, makes it reachable again. The engine
// tells the host once per change, and keeps files pending while the service
// cannot be reached instead of counting their attempts as failures.
#ifndef SYNC_ENGINE_API_REACHABILITY_H_
#define SYNC_ENGINE_API_REACHABILITY_H_

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

namespace api {

// Thread-safe; shared by every client the engine makes, so the state
// outlives a change of credentials.
class Reachability {
 public:
  // Told each change, in order, on the thread whose request caused it, with
  // the reason when the service became unreachable. It must not call back
  // into this object.
  using Observer = std::function<void(bool reachable, const std::string& reason)>;

  Reachability() = default;
  Reachability(const Reachability&) = delete;
  Reachability& operator=(const Reachability&) = delete;

  // Replaces the observer (empty: none); waits for a change being told.
  void SetObserver(Observer observer);

  // True until a request goes unanswered, and again after any answer.
  bool reachable() const { return reachable_.load(std::memory_order_acquire); }

  void Answered();
  void Unanswered(const std::string& reason);

 private:
  void Change(bool reachable, const std::string& reason);

  std::atomic<bool> reachable_{true};
  std::mutex mu_;  // orders changes and the calls telling them
  Observer observer_;
};

}  // namespace api

#endif  // SYNC_ENGINE_API_REACHABILITY_H_
