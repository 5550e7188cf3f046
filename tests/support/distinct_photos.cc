/*
 * Makes each photo by splicing a numbered JPEG comment segment into the bytes of one sample, right
 * after its two-byte start marker, so the files differ while the image data stays the same.
 */
#include "support/distinct_photos.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/paths.h"
#include "support/temp_dir.h"

namespace testsupport {

std::vector<std::string> WriteDistinctPhotos(const std::string& folder, int n) {
  const std::string sample = ReadFile(TestDataDir() + "/images/camera-samples/Apple.jpg");
  std::filesystem::create_directories(folder);
  std::vector<std::string> paths;
  for (int i = 0; i < n; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/IMG_%04d.jpg", i);
    const std::string comment = "photo " + std::to_string(i);
    std::string bytes = sample.substr(0, 2);  // the start marker, then a comment segment
    bytes += "\xFF\xFE";
    // The length is big-endian and counts its own two bytes: "photo 7" has 7 characters, so 00 09.
    bytes += static_cast<char>((comment.size() + 2) >> 8);
    bytes += static_cast<char>((comment.size() + 2) & 0xFF);
    bytes += comment + sample.substr(2);
    paths.push_back(folder + name);
    std::ofstream(paths.back(), std::ios::binary) << bytes;
    Settle(paths.back());
  }
  return paths;
}

}  // namespace testsupport
