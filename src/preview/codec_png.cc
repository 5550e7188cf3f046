// PNG through libpng's simplified reading interface, fed from the source
// through a stdio stream of its own, so the file is read as libpng asks
// for it.
#include <png.h>
#include <stdio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "preview/codec_formats.h"

namespace preview::codec {
namespace {

// The read side of a stdio stream over a ByteSource.
struct Cookie {
  const ByteSource* source;
  uint64_t pos = 0;
};

ssize_t readCookie(void* cookie, char* buf, size_t size) {
  auto* c = static_cast<Cookie*>(cookie);
  auto got = c->source->ReadAt(c->pos, buf, size);
  if (!got) return -1;
  c->pos += *got;
  return static_cast<ssize_t>(*got);
}

struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};

// A stdio stream reading `cookie`'s source; `cookie` must outlive it.
std::unique_ptr<FILE, FileClose> openStream(Cookie* cookie) {
  cookie_io_functions_t io{};
  io.read = readCookie;
  return std::unique_ptr<FILE, FileClose>(fopencookie(cookie, "r", io));
}

// png_image_free on every path; the stream is closed after it.
class PNGImage {
 public:
  explicit PNGImage(const ByteSource& source) : cookie_{&source}, stream_(openStream(&cookie_)) {
    image.version = PNG_IMAGE_VERSION;
  }
  ~PNGImage() { png_image_free(&image); }
  PNGImage(const PNGImage&) = delete;
  PNGImage& operator=(const PNGImage&) = delete;

  util::Status Begin() {
    if (!stream_) return util::Fail("png: out of memory");
    if (!png_image_begin_read_from_stdio(&image, stream_.get())) return util::Fail(error());
    return {};
  }
  util::Error error() const { return util::Error(std::string("png: ") + image.message); }

  png_image image{};

 private:
  Cookie cookie_;
  std::unique_ptr<FILE, FileClose> stream_;
};

}  // namespace

util::Result<Size> pngSize(const ByteSource& data) {
  PNGImage png(data);
  if (auto ok = png.Begin(); !ok) return util::Fail(ok.error());
  return Size{png.image.width, png.image.height};
}

util::Result<Image> decodePNG(const ByteSource& data, const DecodeOptions& options) {
  PNGImage png(data);
  if (auto ok = png.Begin(); !ok) return util::Fail(ok.error());
  if (auto ok = CheckImageSize(png.image.width, png.image.height, options.max_pixels, "png");
      !ok) {
    return util::Fail(ok.error());
  }
  png.image.format = PNG_FORMAT_RGBA;
  Image out = Image::Create(png.image.width, png.image.height);
  if (!png_image_finish_read(&png.image, nullptr, out.data(),
                             static_cast<png_int_32>(out.stride()), nullptr)) {
    return util::Fail(png.error());
  }
  PremultiplyAlpha(out);
  return out;
}

}  // namespace preview::codec
