// What a file's content is known by. The sampled fingerprint is cheap for
// any size and finds the candidates for a moved file; the hash of the whole
// file is what a decision that gives a file a photo rests on, and what the
// service is told as the content hash.
#ifndef SYNC_ENGINE_ENGINE_CORE_FINGERPRINT_H_
#define SYNC_ENGINE_ENGINE_CORE_FINGERPRINT_H_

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

// Both values of one file from a single read of it all.
struct ContentHashes {
  std::string sample;  // as fingerprint()
  // SHA-256 over the size (as above) and every byte: for a file up to
  // kWholeFileLimit the same value as the fingerprint.
  std::string whole;
};
// Fails when the file cannot be read, or holds another number of bytes than
// its size said when it was opened (it changed while read).
util::Result<ContentHashes> hashContent(const std::string& path);
// The same for a file the caller holds open, of `size` bytes as measured on
// it; `name` only names it in errors.
util::Result<ContentHashes> hashContentOf(int fd, int64_t size, const std::string& name);

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_CORE_FINGERPRINT_H_
