// WebP (still images) through libwebp, which can hand out premultiplied RGBA.
#include <webp/decode.h>

#include <string>

#include "preview/codec_formats.h"

namespace preview::codec {
namespace {

std::string statusText(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "webp: out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "webp: invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "webp: invalid bitstream";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "webp: unsupported feature";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "webp: not enough data";
    default:
      return "webp: decoding failed";
  }
}

}  // namespace

util::Result<Size> webpSize(std::string_view data) {
  WebPBitstreamFeatures features;
  VP8StatusCode status =
      WebPGetFeatures(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &features);
  if (status != VP8_STATUS_OK) return util::Fail(statusText(status));
  return Size{features.width, features.height};
}

util::Result<Image> decodeWebP(std::string_view data, const DecodeOptions& options) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return util::Fail("webp: library version mismatch");
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  VP8StatusCode status = WebPGetFeatures(bytes, data.size(), &config.input);
  if (status != VP8_STATUS_OK) return util::Fail(statusText(status));
  if (config.input.has_animation) {
    return util::Fail("webp: animated images are not supported", util::ErrorCode::kUnsupported);
  }
  if (auto ok =
          CheckImageSize(config.input.width, config.input.height, options.max_pixels, "webp");
      !ok) {
    return util::Fail(ok.error());
  }
  Image out = Image::Create(config.input.width, config.input.height);
  config.output.colorspace = MODE_rgbA;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = out.data();
  config.output.u.RGBA.stride = static_cast<int>(out.stride());
  config.output.u.RGBA.size = out.stride() * static_cast<size_t>(out.height());
  status = WebPDecode(bytes, data.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return util::Fail(statusText(status));
  return out;
}

}  // namespace preview::codec
