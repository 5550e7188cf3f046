// Decoders read what the picture needs, not the whole file: each format's
// sample with a large tail behind it (a count, never allocated) gives the
// same answers as the sample alone, and no read takes more than a bounded
// piece of the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "preview/byte_source.h"
#include "preview/captured_at.h"
#include "preview/decoder.h"
#include "preview/jpeg_header.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace preview {
namespace {

// `head` followed by `tail` zero bytes; remembers the largest single read
// and how far into the data any read reached.
class TailedSource final : public ByteSource {
 public:
  TailedSource(std::string head, uint64_t tail) : head_(std::move(head)), tail_(tail) {}

  uint64_t size() const override { return head_.size() + tail_; }
  util::Result<size_t> ReadAt(uint64_t offset, void* dest, size_t n) const override {
    if (offset >= size() || n == 0) return size_t{0};
    n = static_cast<size_t>(std::min<uint64_t>(n, size() - offset));
    const size_t fromHead = offset < head_.size() ? std::min(n, head_.size() - offset) : 0;
    if (fromHead > 0) std::memcpy(dest, head_.data() + offset, fromHead);
    std::memset(static_cast<char*>(dest) + fromHead, 0, n - fromHead);
    largest_ = std::max<uint64_t>(largest_, n);
    furthest_ = std::max<uint64_t>(furthest_, offset + n);
    return n;
  }

  uint64_t largestRead() const { return largest_; }
  uint64_t furthestRead() const { return furthest_; }
  void Forget() const { largest_ = furthest_ = 0; }

 private:
  std::string head_;
  uint64_t tail_;
  mutable std::atomic<uint64_t> largest_{0}, furthest_{0};
};

constexpr uint64_t kTail = uint64_t{256} << 20;
// The most of a file any one read takes: a JPEG header's longest read.
constexpr uint64_t kLargestRead = kMaxJPEGHeaderBytes;
// How far past the picture's own bytes reading may go: the last read
// buffer (the RAW search's chunk and its header reach the largest).
constexpr uint64_t kReadAhead = uint64_t{2} << 20;

TEST(LargeFileTest, DecodersReadThePictureNotTheFile) {
  struct Case {
    const char* sample;  // under testdata/images
    // Only the RAW decoder searches the whole file for its embedded JPEGs
    // (a chunk at a time) before it decodes.
    bool searchesWholeFile;
  };
  const Case cases[] = {
      {"camera-samples/Canon.jpg", false},    {"camera-samples/PNG.png", false},
      {"camera-samples/GIF.gif", false},      {"camera-samples/BMP.bmp", false},
      {"camera-samples/ExifTool.tif", false}, {"camera-samples/RIFF.webp", false},
      {"heif/phone.heic", false},             {"camera-samples/FujiFilm.raf", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    const std::string head =
        testsupport::ReadFile(testsupport::TestDataDir() + "/images/" + c.sample);
    ASSERT_FALSE(head.empty());
    const Decoder* decoder = decoderFor(c.sample);
    ASSERT_NE(decoder, nullptr);
    const MemorySource alone(head);
    const TailedSource tailed(head, kTail);
    DecodeOptions options;
    options.min_long_edge = 2048;

    auto want = decoder->DecodeFrom(alone, options);
    ASSERT_TRUE(want) << want.error().message();
    auto got = decoder->DecodeFrom(tailed, options);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), want->size());
    EXPECT_EQ(std::memcmp(got->data(), want->data(), want->stride() * want->height()), 0);
    if (!c.searchesWholeFile) {
      EXPECT_LE(tailed.furthestRead(), head.size() + kReadAhead);
    }
    EXPECT_LE(tailed.largestRead(), kLargestRead);

    tailed.Forget();
    EXPECT_EQ(decoder->BoundsOf(tailed).value_or(Size{}), decoder->BoundsOf(alone).value());
    auto plan = decoder->PlanOf(tailed, options);
    ASSERT_TRUE(plan) << plan.error().message();
    // What the decode holds of the file is what it reads, not the file.
    EXPECT_LE(plan->input_bytes, std::max<int64_t>(head.size(), kStreamedInputBytes));
    EXPECT_EQ(decoder->OrientationOf(tailed), decoder->OrientationOf(alone));
    EXPECT_EQ(capturedAtOfSource(tailed), capturedAtOfSource(alone));
    EXPECT_LE(tailed.largestRead(), kLargestRead);
  }
}

}  // namespace
}  // namespace preview
