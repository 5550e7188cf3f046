// The folders a test of the built engine works in: a data directory and one
// root, both made empty in a temporary directory removed afterwards.
#ifndef SYNC_ENGINE_TESTS_SUPPORT_HOST_DIRS_H_
#define SYNC_ENGINE_TESTS_SUPPORT_HOST_DIRS_H_

#include <filesystem>
#include <string>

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
    return PlaceSample(sample, root() + "/" + name);
  }

 protected:
  TempDir tmp_;
};

}  // namespace testsupport

#endif  // SYNC_ENGINE_TESTS_SUPPORT_HOST_DIRS_H_
