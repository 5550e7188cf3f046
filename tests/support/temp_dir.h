// A fresh directory for one test, removed with everything in it afterwards.
#ifndef SYNC_ENGINE_TESTS_SUPPORT_TEMP_DIR_H_
#define SYNC_ENGINE_TESTS_SUPPORT_TEMP_DIR_H_

#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / relative, as a string.
  std::string Join(std::string_view relative) const;
  // Writes `contents` to path()/relative, creating parent directories.
  std::string WriteFile(std::string_view relative, std::string_view contents) const;

 private:
  std::filesystem::path path_;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// Marks `path` last modified an hour ago, so that the engine's wait for a
// file to stop changing does not apply to it.
void Settle(const std::filesystem::path& path);

// Copies testdata/images/`sample` to `to`, replacing what is there, and
// settles it. Gives `to`.
std::string PlaceSample(const std::string& sample, const std::string& to);

}  // namespace testsupport

#endif  // SYNC_ENGINE_TESTS_SUPPORT_TEMP_DIR_H_
