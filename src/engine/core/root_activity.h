// Which roots are being walked and which the host has been told are done:
// what turns the counters into a "done" the host can trust.
#ifndef SYNC_ENGINE_ENGINE_CORE_ROOT_ACTIVITY_H_
#define SYNC_ENGINE_ENGINE_CORE_ROOT_ACTIVITY_H_

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "protocol/records.h"

namespace engine {

class RootActivity {
 public:
  // Whether a whole-root scan of the root is queued or running.
  void setScanning(const std::string& root, bool scanning);
  bool scanning(std::string_view root) const;

  // Deliveries in hand that owe the host an answer, counted per root: the
  // root is not done before they have answered, even once nothing of it is
  // pending (a file removed while its original goes up).
  void setAnswering(const std::string& root, bool answering);
  bool answering(std::string_view root) const;

  // Records whether the root is done now; true only when it just became so,
  // so the host hears of each time once.
  bool settle(const std::string& root, bool done);

  // Whether `count` is what the host was last told of its root, which is
  // done: nothing new to tell. Two workers finishing together each count
  // the root done; only the first count is news.
  bool toldAlready(const protocol::UploadProgressData& count) const;
  // The count the host was last told of its root.
  void told(const protocol::UploadProgressData& count);

  // Held while progress is counted and told, so that two threads reporting
  // at once cannot tell "done" after a newer count that says otherwise.
  // Taken after the reconciliation lock, before the store's.
  std::mutex& reporting() { return reporting_; }

 private:
  std::mutex reporting_;
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> scanning_;
  std::multiset<std::string, std::less<>> answering_;
  std::set<std::string, std::less<>> done_;
  std::map<std::string, protocol::UploadProgressData, std::less<>> told_;
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_CORE_ROOT_ACTIVITY_H_
