#include "engine/core/fingerprint.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "util/digest.h"
#include "util/unique_fd.h"

namespace engine {
namespace {

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Reads exactly `n` bytes at `offset`; a short read means the file shrank.
util::Status ReadFull(int fd, char* buf, int64_t n, int64_t offset) {
  int64_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, buf + done, static_cast<size_t>(n - done), offset + done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return util::Fail(util::Error::FromErrno("read", errno));
    }
    if (got == 0) return util::Fail("read: unexpected end of file");
    done += got;
  }
  return {};
}

using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

// Large enough that the read costs little per byte, small enough to stay
// in the caches while it is hashed.
constexpr size_t kReadChunk = 1 << 20;

struct OpenFile {
  util::UniqueFd fd;
  int64_t size = 0;
};

util::Result<OpenFile> OpenRegular(const std::string& path) {
  // Non-blocking open and the type check: a pipe swapped in under a photo's
  // name must not hang the caller.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return util::Fail(util::Error::FromErrno("open " + path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return util::Fail(util::Error::FromErrno("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return util::Fail("open " + path + ": not a regular file");
  return OpenFile{std::move(fd), st.st_size};
}

// A SHA-256 digest that has taken the size (8 bytes, little-endian).
util::Result<Digest> SizedDigest(int64_t size) {
  Digest ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return util::Fail("sha256: cannot initialise digest");
  }
  unsigned char size_le[8];
  for (int i = 0; i < 8; ++i) size_le[i] = static_cast<unsigned char>(static_cast<uint64_t>(size) >> (8 * i));
  EVP_DigestUpdate(ctx.get(), size_le, sizeof size_le);
  return ctx;
}

std::string Finish(const Digest& ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &digest_len);
  return util::HexEncode(digest, digest_len);
}

}  // namespace

std::vector<int64_t> SampleOffsets(int64_t size) {
  std::vector<int64_t> offsets;
  offsets.reserve(kSampleBlocks);
  for (int64_t i = 0; i < kSampleBlocks; ++i) {
    offsets.push_back((size - kSampleBlock) * i / (kSampleBlocks - 1));
  }
  return offsets;
}

util::Result<std::string> fingerprint(const std::string& path) {
  auto opened = OpenRegular(path);
  if (!opened) return util::Fail(opened.error());
  const int raw_fd = opened->fd.get();
  const int64_t size = opened->size;
  auto ctx = SizedDigest(size);
  if (!ctx) return util::Fail(ctx.error());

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
      EVP_DigestUpdate(ctx->get(), buf.data(), static_cast<size_t>(got));
      offset += got;
    }
  } else {
    buf.resize(kSampleBlock);
    for (const int64_t offset : SampleOffsets(size)) {
      if (auto st_read = ReadFull(raw_fd, buf.data(), kSampleBlock, offset); !st_read) {
        return util::Fail(st_read.error().Wrap(path));
      }
      EVP_DigestUpdate(ctx->get(), buf.data(), buf.size());
    }
  }

  return Finish(*ctx);
}

util::Result<ContentHashes> hashContent(const std::string& path) {
  auto opened = OpenRegular(path);
  if (!opened) return util::Fail(opened.error());
  return hashContentOf(opened->fd.get(), opened->size, path);
}

util::Result<ContentHashes> hashContentOf(int fd, int64_t size, const std::string& path) {
  // Read front to back: the kernel reads ahead while a chunk is hashed.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto whole = SizedDigest(size);
  if (!whole) return util::Fail(whole.error());
  const bool sampled = size > kWholeFileLimit;
  Digest sample;
  std::vector<int64_t> blocks;
  if (sampled) {
    auto made = SizedDigest(size);
    if (!made) return util::Fail(made.error());
    sample = std::move(*made);
    blocks = SampleOffsets(size);
  }
  // One pass in large reads. The sampled blocks never overlap (a file this
  // large spaces them wider than a block) and come in order, so feeding the
  // part of each that a chunk holds gives the bytes fingerprint() hashes.
  std::vector<char> buf(kReadChunk);
  int64_t offset = 0;
  size_t block = 0;
  for (;;) {
    const ssize_t got = ::pread(fd, buf.data(), buf.size(), offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return util::Fail(util::Error::FromErrno("read " + path, errno));
    }
    if (got == 0) break;
    const int64_t end = offset + got;
    if (end > size) return util::Fail("read " + path + ": the file changed while it was read");
    EVP_DigestUpdate(whole->get(), buf.data(), static_cast<size_t>(got));
    while (sampled && block < blocks.size() && blocks[block] < end) {
      const int64_t from = std::max(blocks[block], offset);
      const int64_t to = std::min(blocks[block] + kSampleBlock, end);
      EVP_DigestUpdate(sample.get(), buf.data() + (from - offset), static_cast<size_t>(to - from));
      if (to < blocks[block] + kSampleBlock) break;  // the rest is in the next chunk
      ++block;
    }
    offset = end;
  }
  if (offset != size) return util::Fail("read " + path + ": the file changed while it was read");
  ContentHashes out;
  out.whole = Finish(*whole);
  out.sample = sampled ? Finish(sample) : out.whole;
  return out;
}

}  // namespace engine
