// Removes files the code in a scope made for its own use (a poster frame, a
// watermark layer, a partial output) on every way out of the scope.
#ifndef SYNC_ENGINE_UTIL_SCOPED_REMOVE_H_
#define SYNC_ENGINE_UTIL_SCOPED_REMOVE_H_

#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>
#include <vector>

namespace util {

class ScopedRemove {
 public:
  ScopedRemove(std::initializer_list<std::string> paths) : paths_(paths) {}
  ~ScopedRemove() {
    for (const std::string& p : paths_) {
      std::error_code ignored;  // a file never made is not an error
      if (!p.empty()) std::filesystem::remove(p, ignored);
    }
  }
  ScopedRemove(const ScopedRemove&) = delete;
  ScopedRemove& operator=(const ScopedRemove&) = delete;

 private:
  std::vector<std::string> paths_;
};

}  // namespace util

#endif  // SYNC_ENGINE_UTIL_SCOPED_REMOVE_H_
