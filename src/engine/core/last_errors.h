// The most recent failure the host was told about for each root, kept for
// `status`: a host that starts late, or missed the event, can still show
// what last went wrong.
#ifndef SYNC_ENGINE_ENGINE_CORE_LAST_ERRORS_H_
#define SYNC_ENGINE_ENGINE_CORE_LAST_ERRORS_H_

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/records.h"

namespace engine {

// Thread-safe.
class LastErrors {
 public:
  // Records a failure of `path` in `root`, told as event `type`, as of now.
  // Gives the failure as recorded.
  protocol::LastErrorData note(const std::string& root, std::string_view type,
                               const std::string& path, const std::string& code,
                               const std::string& reason);
  std::optional<protocol::LastErrorData> of(std::string_view root) const;
  // A root no longer watched has nothing to show.
  void forget(std::string_view root);

 private:
  mutable std::mutex mu_;
  std::map<std::string, protocol::LastErrorData, std::less<>> by_root_;
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_CORE_LAST_ERRORS_H_
