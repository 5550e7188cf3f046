// Files that a sampled fingerprint cannot tell apart: the same size and the
// same bytes wherever the fingerprint looks, different bytes in between, as
// an uncompressed image retouched away from the sampled blocks is.
#ifndef SYNC_ENGINE_TESTS_SUPPORT_LOOK_ALIKE_H_
#define SYNC_ENGINE_TESTS_SUPPORT_LOOK_ALIKE_H_

#include <cstdint>
#include <string>

namespace testsupport {

// Writes `size` bytes (more than 1 MiB) of a fixed pattern to `path`, with
// `mark` written over a stretch that no sampled block covers (between the
// first two). Files written with different marks differ only there.
void WriteLookAlike(const std::string& path, int64_t size, const std::string& mark);

// Rewrites `length` bytes at `offset` of an existing file with `fill` and
// puts its modification time back, as `touch -r` or `rsync -t` leave it.
void RewriteKeepingTime(const std::string& path, int64_t offset, int64_t length, char fill);

}  // namespace testsupport

#endif  // SYNC_ENGINE_TESTS_SUPPORT_LOOK_ALIKE_H_
