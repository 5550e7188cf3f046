// The content fingerprint stored for every file: cheap to compute for any
// size, and equal for two files only when their sizes and sampled content
// agree. It is what recognises a moved file.
#ifndef SYNC_ENGINE_ENGINE_FINGERPRINT_H_
#define SYNC_ENGINE_ENGINE_FINGERPRINT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"

namespace engine {

inline constexpr int64_t kWholeFileLimit = 1 << 20;  // hashed whole up to this size
inline constexpr int64_t kSampleBlock = 64 << 10;
inline constexpr int kSampleBlocks = 16;

// Where the sampled blocks of a file larger than kWholeFileLimit start:
// spread evenly from offset 0 to the block that ends at the last byte.
std::vector<int64_t> SampleOffsets(int64_t size);

// 64 lower-case hex digits: SHA-256 over the size (8 bytes, little-endian)
// followed by the whole content, or by the sampled blocks of a larger file.
// Reads at most 1 MiB. Fails when the file cannot be opened or read in full
// (a file that shrinks while it is read).
util::Result<std::string> fingerprint(const std::string& path);

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_FINGERPRINT_H_
