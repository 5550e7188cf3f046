// Many photos that are files of their own: one sample, each copy carrying a
// comment of its own, so no two share content and none is taken for a copy
// or a move of another.
#ifndef SYNC_ENGINE_TESTS_SUPPORT_DISTINCT_PHOTOS_H_
#define SYNC_ENGINE_TESTS_SUPPORT_DISTINCT_PHOTOS_H_

#include <string>
#include <vector>

namespace testsupport {

// Writes `n` photos IMG_0000.jpg, IMG_0001.jpg, … into `folder` (made when
// missing), each settled; gives their paths.
std::vector<std::string> WriteDistinctPhotos(const std::string& folder, int n);

}  // namespace testsupport

#endif  // SYNC_ENGINE_TESTS_SUPPORT_DISTINCT_PHOTOS_H_
