// SHA-256 of a whole file, for checking what a service assembled.
#ifndef SYNC_ENGINE_TESTS_SUPPORT_SHA256_H_
#define SYNC_ENGINE_TESTS_SUPPORT_SHA256_H_

#include <string>

namespace testsupport {

// 64 lower-case hex digits; empty when the file cannot be read.
std::string Sha256OfFile(const std::string& path);

}  // namespace testsupport

#endif  // SYNC_ENGINE_TESTS_SUPPORT_SHA256_H_
