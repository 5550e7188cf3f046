// The folders a test of the built engine works in: a data directory and one
// root, both made empty in a temporary directory removed afterwards.
#ifndef SYNC_ENGINE_TESTS_SUPPORT_HOST_DIRS_H_
#define SYNC_ENGINE_TESTS_SUPPORT_HOST_DIRS_H_

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace testsupport {

class HostDirs {
 public:
  HostDirs() { Empty(); }

  // Both folders empty, as a new test finds them: for one case of a table
  // after another.
  void Empty() const {
    for (const std::string& dir : {data_dir(), root()}) {
      std::filesystem::remove_all(dir);
      std::filesystem::create_directories(dir);
    }
  }

  std::string data_dir() const { return tmp_.Join("data"); }
  std::string root() const { return tmp_.Join("root"); }

  // Copies a sample of testdata/images into the root as `name`, settled an
  // hour ago so the engine does not wait for it to stop changing.
  std::string AddSample(const std::string& sample, const std::string& name) const {
    return PlaceSample(sample, root() + "/" + name);
  }

  // A sparse file of `size` bytes in the root with a little data at both
  // ends, settled an hour ago: a large original that costs no disk.
  std::string AddLarge(const std::string& name, int64_t size) const {
    const std::string path = root() + "/" + name;
    {
      std::ofstream f(path, std::ios::binary);
      f << "start of a large original";
    }
    std::filesystem::resize_file(path, static_cast<uintmax_t>(size));
    {
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(size - 4);
      f << "end!";
    }
    Settle(path);
    return path;
  }

 protected:
  TempDir tmp_;
};

}  // namespace testsupport

#endif  // SYNC_ENGINE_TESTS_SUPPORT_HOST_DIRS_H_
