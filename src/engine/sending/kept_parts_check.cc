#include "engine/sending/kept_parts_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <span>
#include <thread>

#include "engine/core/fingerprint.h"
#include "util/xxh3_digest.h"

namespace engine {
namespace {

// Readers at once, and the size of each read. While one reader waits for
// the drive another digests, and four requests keep the drive's queue
// fuller than the kernel's read-ahead does for one sequential reader; a read
// that fits the processor's cache is digested before it is evicted.
// Measured cold on a fast drive (bench/engine/resume_check_bench.cc): reads
// of 4 MiB and more made the check slower than one plain sequential read of
// the file, 4 readers of 512 KiB made it about a tenth faster, and more
// readers gained nothing.
constexpr int kReaders = 4;
constexpr size_t kReadSize = 512 << 10;

// One kept part: where its bytes lay in the file as sent, and their digest.
struct KeptSpan {
  int number = 0;
  int64_t offset = 0;
  int64_t length = 0;
  std::string_view digest;
};

// What one reader found in its run of parts.
struct RunFound {
  std::vector<int> changed;
  std::optional<util::Error> error;
};

util::Error Cancelled() { return util::Error("check cancelled", util::ErrorCode::kCancelled); }

// Whether the file still holds `span`'s bytes: false when they differ or
// the file ends before the part does.
util::Result<bool> Holds(int fd, const KeptSpan& span, std::span<char> buffer,
                         const std::stop_token& stop) {
  util::Xxh3Digest digest;
  for (int64_t at = 0; at < span.length;) {
    if (stop.stop_requested()) return util::Fail(Cancelled());
    const size_t want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(buffer.size()), span.length - at));
    const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(span.offset + at));
    if (got < 0) {
      if (errno == EINTR) continue;
      return util::Fail(util::Error::FromErrno("read kept part", errno));
    }
    if (got == 0) return false;
    digest.Update({buffer.data(), static_cast<size_t>(got)});
    at += got;
  }
  return digest.Hex() == span.digest;
}

// Checks a run of parts front to back, so each reader reads sequentially.
RunFound CheckRun(int fd, std::span<const KeptSpan> run, const std::stop_token& stop) {
  RunFound found;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kReadSize);
  for (const KeptSpan& span : run) {
    const auto holds = Holds(fd, span, {buffer.get(), kReadSize}, stop);
    if (!holds) {
      found.error = holds.error();
      break;
    }
    if (!*holds) found.changed.push_back(span.number);
  }
  return found;
}

// The kept parts as they lay in the file of `kept.size` bytes when sent;
// nullopt when one has no digest. A number outside that file (never sent
// by this engine) gets a span that cannot match.
std::optional<std::vector<KeptSpan>> SpansOf(const store::KeptTransfer& kept) {
  std::vector<KeptSpan> spans;
  spans.reserve(kept.parts.size());
  for (const auto& [number, etag] : kept.parts) {
    const auto digest = kept.part_digests.find(number);
    if (digest == kept.part_digests.end() || digest->second.empty()) return std::nullopt;
    const int64_t offset = (number - int64_t{1}) * kept.part_size;
    const int64_t length = std::min(kept.part_size, kept.size - offset);
    const bool inside = number >= 1 && length >= 0 && (length > 0 || kept.size == 0);
    spans.push_back(KeptSpan{number, inside ? offset : 0, inside ? length : 0,
                             inside ? std::string_view(digest->second) : std::string_view()});
  }
  return spans;
}

// Parts kept without a digest: the whole file against the kept whole hash.
util::Result<KeptPartsCheck> CheckWhole(const TransferFile& file, const store::KeptTransfer& kept) {
  auto now = hashContentOf(file.fd.get(), file.size, kept.target.path);
  if (!now) return util::Fail(now.error());
  KeptPartsCheck check;
  if (now->whole != kept.content_hash) {
    for (const auto& [number, etag] : kept.parts) check.changed.push_back(number);
  }
  check.whole = std::move(now->whole);
  return check;
}

}  // namespace

util::Result<KeptPartsCheck> checkKeptParts(const TransferFile& file,
                                            const store::KeptTransfer& kept,
                                            const std::stop_token& stop) {
  if (kept.part_size < 1) return util::Fail("check kept parts: invalid part size");
  const auto spans = SpansOf(kept);
  if (!spans) return CheckWhole(file, kept);
  if (spans->empty()) return KeptPartsCheck{};

  (void)::posix_fadvise(file.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  const size_t readers = std::min(spans->size(), static_cast<size_t>(kReaders));
  std::vector<RunFound> found(readers);
  const auto run = [&](size_t i) {
    const size_t first = spans->size() * i / readers;
    const size_t end = spans->size() * (i + 1) / readers;
    found[i] = CheckRun(file.fd.get(), std::span(*spans).subspan(first, end - first), stop);
  };
  {
    std::vector<std::jthread> others;
    others.reserve(readers - 1);
    for (size_t i = 1; i < readers; ++i) others.emplace_back(run, i);
    run(0);
  }  // every reader has ended here

  KeptPartsCheck check;
  for (RunFound& f : found) {
    if (f.error) return util::Fail(std::move(*f.error));
    check.changed.insert(check.changed.end(), f.changed.begin(), f.changed.end());
  }
  return check;  // runs in file order, so already ascending
}

}  // namespace engine
