// PNG through libpng's simplified reading interface.
#include <png.h>

#include <memory>
#include <string>

#include "preview/codec_formats.h"

namespace preview::codec {
namespace {

// png_image_free on every path.
struct PNGImage {
  png_image image{};
  PNGImage() { image.version = PNG_IMAGE_VERSION; }
  ~PNGImage() { png_image_free(&image); }
  PNGImage(const PNGImage&) = delete;
  PNGImage& operator=(const PNGImage&) = delete;
};

util::Error pngError(const png_image& image) {
  return util::Error(std::string("png: ") + image.message);
}

}  // namespace

util::Result<Size> pngSize(std::string_view data) {
  PNGImage png;
  if (!png_image_begin_read_from_memory(&png.image, data.data(), data.size())) {
    return util::Fail(pngError(png.image));
  }
  return Size{png.image.width, png.image.height};
}

util::Result<Image> decodePNG(std::string_view data, const DecodeOptions& options) {
  PNGImage png;
  if (!png_image_begin_read_from_memory(&png.image, data.data(), data.size())) {
    return util::Fail(pngError(png.image));
  }
  if (auto ok = CheckImageSize(png.image.width, png.image.height, options.max_pixels, "png");
      !ok) {
    return util::Fail(ok.error());
  }
  png.image.format = PNG_FORMAT_RGBA;
  Image out = Image::Create(png.image.width, png.image.height);
  if (!png_image_finish_read(&png.image, nullptr, out.data(),
                             static_cast<png_int_32>(out.stride()), nullptr)) {
    return util::Fail(pngError(png.image));
  }
  PremultiplyAlpha(out);
  return out;
}

}  // namespace preview::codec
