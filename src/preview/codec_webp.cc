// WebP (still images) through libwebp, which can hand out premultiplied RGBA.
// libwebp decodes from memory: the RIFF chunk is read whole, and only up to
// kMaxWebPBytes.
#include <webp/decode.h>

#include <algorithm>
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

// Enough for the headers WebPGetFeatures reads in every file seen.
constexpr size_t kHeaderBytes = size_t{64} << 10;

// Assembles the value byte by byte, lowest first, so the result is the same on any host: bytes 24
// 01 00 00 give 0x124, or 292. The cast to uint8_t keeps a byte of 0x80 or more from being
// sign-extended over the higher ones. The caller must ensure that four bytes exist at `at`.
uint32_t le32(std::string_view d, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= uint32_t{static_cast<uint8_t>(d[at + i])} << (8 * i);
  return v;
}

// The file's bytes libwebp is given: the RIFF chunk, whatever follows it
// left unread.
util::Result<std::string> readWhole(const ByteSource& data) {
  auto bytes = webpInputBytes(data);
  if (!bytes) return util::Fail(bytes.error());
  return ReadRange(data, 0, *bytes);
}

}  // namespace

// The size field at offset 4 counts what follows the first eight bytes, hence the + 8, done in 64
// bits so that 0xFFFFFFFF cannot wrap. A field of 1000 gives 1008 bytes in a 5000-byte file, but
// 600 in a 600-byte one. With fewer than 12 header bytes the source's own size is used.
util::Result<uint64_t> webpInputBytes(const ByteSource& data) {
  auto header = ReadRange(data, 0, 12);
  if (!header) return util::Fail(header.error());
  // A damaged size is left to libwebp to refuse on what the file holds.
  const uint64_t stated = header->size() == 12 ? uint64_t{le32(*header, 4)} + 8 : data.size();
  const uint64_t bytes = std::min(stated, data.size());
  // The limit applies after the clamp, so a large file whose RIFF chunk is small still passes.
  if (bytes > kMaxWebPBytes) {
    return util::Fail("webp: " + std::to_string(bytes >> 20) + " MiB of image data, more than the " +
                      std::to_string(kMaxWebPBytes >> 20) + " MiB a WebP may have");
  }
  return bytes;
}

util::Result<Size> webpSize(const ByteSource& source) {
  auto head = ReadRange(source, 0, kHeaderBytes);
  if (!head) return util::Fail(head.error());
  WebPBitstreamFeatures features;
  VP8StatusCode status =
      WebPGetFeatures(reinterpret_cast<const uint8_t*>(head->data()), head->size(), &features);
  // Reading again helps only when the source holds more than the first read returned; otherwise
  // the same bytes would give the same status. The second read goes through readWhole and so is
  // subject to kMaxWebPBytes.
  if (status == VP8_STATUS_NOT_ENOUGH_DATA && head->size() < source.size()) {
    head = readWhole(source);
    if (!head) return util::Fail(head.error());
    status =
        WebPGetFeatures(reinterpret_cast<const uint8_t*>(head->data()), head->size(), &features);
  }
  if (status != VP8_STATUS_OK) return util::Fail(statusText(status));
  return Size{features.width, features.height};
}

util::Result<Image> decodeWebP(const ByteSource& source, const DecodeOptions& options) {
  auto whole = readWhole(source);
  if (!whole) return util::Fail(whole.error());
  // A view into `whole`, which has to stay alive and unchanged until WebPDecode has returned.
  const std::string_view data = *whole;
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return util::Fail("webp: library version mismatch");
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  // Filling config.input first lets animation and excessive dimensions be refused before the pixel
  // buffer is allocated.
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
  // The lower-case "rgb" in this mode means colour already multiplied by alpha, so no
  // PremultiplyAlpha pass follows, unlike in decodePNG.
  config.output.colorspace = MODE_rgbA;
  // libwebp writes straight into the pixels of `out`, which keeps ownership of them;
  // WebPFreeDecBuffer leaves external memory alone.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = out.data();
  config.output.u.RGBA.stride = static_cast<int>(out.stride());
  // The size tells libwebp where the buffer ends: a stride of 400 and 50 rows give 20000 bytes.
  config.output.u.RGBA.size = out.stride() * static_cast<size_t>(out.height());
  status = WebPDecode(bytes, data.size(), &config);
  // Runs before the status check so that success and failure both release what the decoder holds.
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return util::Fail(statusText(status));
  return out;
}

}  // namespace preview::codec
