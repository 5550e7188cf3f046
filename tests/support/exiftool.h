// Tags written into test files by the real exiftool (Debian's
// libimage-exiftool-perl), for fixtures the byte-level builders cannot make
// (HEIC, camera RAW files).
#ifndef SYNC_ENGINE_TESTS_SUPPORT_EXIFTOOL_H_
#define SYNC_ENGINE_TESTS_SUPPORT_EXIFTOOL_H_

#include <string>
#include <vector>

namespace testsupport {

// Runs "exiftool -q -overwrite_original <assignments> path", e.g. with
// {"-DateTimeOriginal=2024:05:17 14:03:09", "-OffsetTimeOriginal=+09:00"};
// records a test failure when it does not succeed.
void WriteTags(const std::string& path, const std::vector<std::string>& assignments);

}  // namespace testsupport

#endif  // SYNC_ENGINE_TESTS_SUPPORT_EXIFTOOL_H_
