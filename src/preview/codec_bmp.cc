// BMP through stb_image, compiled here with every other format left out so
// only its BMP reader is reachable. stb reads the source through its I/O
// callbacks, a small buffer at a time.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "preview/codec_formats.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#endif
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace preview::codec {
namespace {

util::Error bmpError() {
  const char* reason = stbi_failure_reason();
  return util::Error(std::string("bmp: ") + (reason ? reason : "decoding failed"));
}

// stb_image counts in int; larger data cannot be a BMP we accept.
bool tooLong(const ByteSource& data) { return data.size() > 0x7FFFFFFF; }

// stb's view of the source, from its start.
class Reader {
 public:
  explicit Reader(const ByteSource& source) : source_(source) {
    io_.read = read;
    io_.skip = skip;
    io_.eof = eof;
  }
  const stbi_io_callbacks* io() const { return &io_; }

 private:
  static int read(void* user, char* data, int size) {
    auto* r = static_cast<Reader*>(user);
    auto got = r->source_.ReadAt(r->pos_, data, static_cast<size_t>(std::max(size, 0)));
    if (!got) {
      r->pos_ = r->source_.size();  // a failed read ends the data
      return 0;
    }
    r->pos_ += *got;
    return static_cast<int>(*got);
  }
  static void skip(void* user, int n) {
    auto* r = static_cast<Reader*>(user);
    if (n > 0) r->pos_ = std::min<uint64_t>(r->pos_ + static_cast<uint64_t>(n), r->source_.size());
  }
  static int eof(void* user) {
    auto* r = static_cast<Reader*>(user);
    return r->pos_ >= r->source_.size();
  }

  const ByteSource& source_;
  uint64_t pos_ = 0;
  stbi_io_callbacks io_{};
};

}  // namespace

util::Result<Size> bmpSize(const ByteSource& data) {
  if (tooLong(data)) return util::Fail("bmp: file too large");
  int w = 0, h = 0, comp = 0;
  Reader reader(data);
  if (!stbi_info_from_callbacks(reader.io(), &reader, &w, &h, &comp)) {
    return util::Fail(bmpError());
  }
  return Size{w, h};
}

util::Result<Image> decodeBMP(const ByteSource& data, const DecodeOptions& options) {
  auto size = bmpSize(data);
  if (!size) return util::Fail(size.error());
  if (auto ok = CheckImageSize(size->width, size->height, options.max_pixels, "bmp"); !ok) {
    return util::Fail(ok.error());
  }
  int w = 0, h = 0, comp = 0;
  Reader reader(data);
  stbi_uc* pixels = stbi_load_from_callbacks(reader.io(), &reader, &w, &h, &comp, 4);
  if (pixels == nullptr) return util::Fail(bmpError());
  std::unique_ptr<stbi_uc, void (*)(void*)> owned(pixels, stbi_image_free);
  if (w != size->width || h != size->height) return util::Fail("bmp: inconsistent header");
  Image out = Image::Create(w, h);
  std::memcpy(out.data(), pixels, out.stride() * static_cast<size_t>(h));
  PremultiplyAlpha(out);
  return out;
}

}  // namespace preview::codec
