/*
 * Computes a file's content hash from one open descriptor, so the type check, the size and the
 * reads all concern the same file even if the path is replaced meanwhile. The size is hashed
 * first, then either everything up to end of file or the blocks chosen by SampleOffsets, each read
 * in full by ReadFull. Open, stat and read errors come back with the path in the message.
 */
#include "engine/fingerprint.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "util/digest.h"
#include "util/unique_fd.h"

namespace engine {
namespace {

// Lets unique_ptr free the digest context on every return path.
struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Reads exactly `n` bytes at `offset`; a short read means the file shrank.
util::Status ReadFull(int fd, char* buf, int64_t n, int64_t offset) {
  int64_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, buf + done, static_cast<size_t>(n - done), offset + done);
    if (got < 0) {
      // A signal interrupted the call before it read anything, so the same range is tried again.
      if (errno == EINTR) continue;
      return util::Fail(util::Error::FromErrno("read", errno));
    }
    if (got == 0) return util::Fail("read: unexpected end of file");
    done += got;
  }
  return {};
}

}  // namespace

std::vector<int64_t> SampleOffsets(int64_t size) {
  std::vector<int64_t> offsets;
  offsets.reserve(kSampleBlocks);
  for (int64_t i = 0; i < kSampleBlocks; ++i) {
    // Multiplying before dividing makes the last offset exact. For 2 MiB the span is 2031616:
    // block 1 starts at 135441 and block 15 at 2031616, ending on the last byte. Sizes below one
    // block would give negative offsets.
    offsets.push_back((size - kSampleBlock) * i / (kSampleBlocks - 1));
  }
  return offsets;
}

util::Result<std::string> fingerprint(const std::string& path) {
  // Non-blocking open and the type check: a pipe swapped in under a photo's
  // name must not hang the caller.
  const util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return util::Fail(util::Error::FromErrno("open " + path, errno));
  const int raw_fd = fd.get();

  struct stat st {};
  if (::fstat(raw_fd, &st) != 0) return util::Fail(util::Error::FromErrno("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return util::Fail("open " + path + ": not a regular file");
  const int64_t size = st.st_size;

  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return util::Fail("sha256: cannot initialise digest");
  }
  unsigned char size_le[8];
  // Shifting fixes the byte order whatever the machine: size 258 gives 2, 1 and six zeros.
  for (int i = 0; i < 8; ++i) size_le[i] = static_cast<unsigned char>(static_cast<uint64_t>(size) >> (8 * i));
  EVP_DigestUpdate(ctx.get(), size_le, sizeof size_le);

  std::vector<char> buf;
  if (size <= kWholeFileLimit) {
    // Read to the end rather than trusting the size: the whole content counts.
    buf.resize(64 << 10);
    for (int64_t offset = 0;;) {
      const ssize_t got = ::pread(raw_fd, buf.data(), buf.size(), offset);
      if (got < 0) {
        if (errno == EINTR) continue;
        return util::Fail(util::Error::FromErrno("read " + path, errno));
      }
      if (got == 0) break;
      EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(got));
      offset += got;
    }
  } else {
    buf.resize(kSampleBlock);
    for (const int64_t offset : SampleOffsets(size)) {
      // Sampled blocks must be complete, because the digest update below takes the whole buffer.
      if (auto st_read = ReadFull(raw_fd, buf.data(), kSampleBlock, offset); !st_read) {
        return util::Fail(st_read.error().Wrap(path));
      }
      EVP_DigestUpdate(ctx.get(), buf.data(), buf.size());
    }
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &digest_len);
  return util::HexEncode(digest, digest_len);
}

}  // namespace engine
