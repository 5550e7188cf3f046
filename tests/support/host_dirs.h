// The folders a test of the built engine works in: a data directory and one
// root, both made empty in a temporary directory removed afterwards.
#ifndef SYNC_ENGINE_TESTS_SUPPORT_HOST_DIRS_H_
#define SYNC_ENGINE_TESTS_SUPPORT_HOST_DIRS_H_

#include <chrono>
#include <filesystem>
#include <string>

#include "support/paths.h"
#include "support/temp_dir.h"

namespace testsupport {

class HostDirs {
 public:
  HostDirs() {
    std::filesystem::create_directories(data_dir());
    std::filesystem::create_directories(root());
  }

  std::string data_dir() const { return tmp_.Join("data"); }
  std::string root() const { return tmp_.Join("root"); }

  // Copies a sample of testdata/images into the root as `name`, settled an
  // hour ago so the engine does not wait for it to stop changing.
  std::string AddSample(const std::string& sample, const std::string& name) const {
    const std::string to = root() + "/" + name;
    std::filesystem::copy_file(TestDataDir() + "/images/" + sample, to);
    std::filesystem::last_write_time(
        to, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    return to;
  }

 protected:
  TempDir tmp_;
};

}  // namespace testsupport

#endif  // SYNC_ENGINE_TESTS_SUPPORT_HOST_DIRS_H_
