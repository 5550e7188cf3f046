// BMP through stb_image, compiled here with every other format left out so
// only its BMP reader is reachable.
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

// stb_image takes an int length; larger data cannot be a BMP we accept.
bool tooLong(std::string_view data) { return data.size() > 0x7FFFFFFF; }

}  // namespace

util::Result<Size> bmpSize(std::string_view data) {
  if (tooLong(data)) return util::Fail("bmp: file too large");
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(data.data()),
                             static_cast<int>(data.size()), &w, &h, &comp)) {
    return util::Fail(bmpError());
  }
  return Size{w, h};
}

util::Result<Image> decodeBMP(std::string_view data, const DecodeOptions& options) {
  auto size = bmpSize(data);
  if (!size) return util::Fail(size.error());
  if (auto ok = CheckImageSize(size->width, size->height, options.max_pixels, "bmp"); !ok) {
    return util::Fail(ok.error());
  }
  int w = 0, h = 0, comp = 0;
  stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(data.data()),
                                          static_cast<int>(data.size()), &w, &h, &comp, 4);
  if (pixels == nullptr) return util::Fail(bmpError());
  std::unique_ptr<stbi_uc, void (*)(void*)> owned(pixels, stbi_image_free);
  if (w != size->width || h != size->height) return util::Fail("bmp: inconsistent header");
  Image out = Image::Create(w, h);
  std::memcpy(out.data(), pixels, out.stride() * static_cast<size_t>(h));
  PremultiplyAlpha(out);
  return out;
}

}  // namespace preview::codec
