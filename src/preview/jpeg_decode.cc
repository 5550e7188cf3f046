#include "preview/jpeg_decode.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>

#include "preview/jpeg_error.h"
#include "preview/jpeg_header.h"
#include "preview/jpeg_source.h"

namespace preview {
namespace {

// A pathological progressive stream can hold thousands of tiny scans, each
// a full pass over the coefficients; real encoders write a dozen or so.
constexpr int kMaxScans = 500;

void onMessage(j_common_ptr cinfo, int level) {
  // Running out of data mid-image makes libjpeg pad the rest with grey and
  // carry on; a truncated file must fail instead. Other warnings (stray
  // bytes before a marker and the like) occur in real camera files.
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) JpegErrorExit(cinfo);
}

void onProgress(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxScans) JpegFail(cinfo, "too many progressive scans");
}

void cmykToRGBA(const uint8_t* in, uint8_t* out, JDIMENSION width, bool inverted) {
  for (JDIMENSION x = 0; x < width; ++x, in += 4, out += 4) {
    unsigned c = in[0], m = in[1], y = in[2], k = in[3];
    // Adobe writes CMYK inverted (0 = full ink); plain CMYK is not.
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    out[0] = static_cast<uint8_t>((c * k + 127) / 255);
    out[1] = static_cast<uint8_t>((m * k + 127) / 255);
    out[2] = static_cast<uint8_t>((y * k + 127) / 255);
    out[3] = 255;
  }
}

// Everything between setjmp and a possible longjmp lives in plain C
// objects or in storage owned by the caller, so the jump skips no
// destructor that matters.
bool runDecoder(JpegSource* source, const DecodeOptions& options, int scale, Image* out,
                std::vector<uint8_t>* cmykRow, char* message) {
  jpeg_decompress_struct cinfo;
  JpegErrorManager err;
  jpeg_progress_mgr progress;
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = InstallJpegErrors(err, onMessage);
  if (setjmp(err.jump) != 0) {
    std::snprintf(message, JMSG_LENGTH_MAX, "%s", err.message);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = static_cast<long>(
      std::min<int64_t>(options.max_pixels, int64_t{1} << 40) * 8 + (int64_t{64} << 20));
  progress.progress_monitor = onProgress;
  cinfo.progress = &progress;
  source->Attach(&cinfo);
  jpeg_read_header(&cinfo, TRUE);
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  cinfo.scale_num = static_cast<unsigned>(scale);
  cinfo.scale_denom = 8;
  jpeg_start_decompress(&cinfo);
  *out = Image::Create(cinfo.output_width, cinfo.output_height);
  if (cmyk) cmykRow->resize(static_cast<size_t>(cinfo.output_width) * 4);
  while (cinfo.output_scanline < cinfo.output_height) {
    uint8_t* dest = out->row(cinfo.output_scanline);
    JSAMPROW row = cmyk ? cmykRow->data() : dest;
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) {
      std::snprintf(message, JMSG_LENGTH_MAX, "Premature end of JPEG file");
      jpeg_destroy_decompress(&cinfo);
      return false;
    }
    if (cmyk) cmykToRGBA(cmykRow->data(), dest, cinfo.output_width, cinfo.saw_Adobe_marker);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace

int JPEGScaleNumerator(int64_t width, int64_t height, int64_t min_long_edge) {
  const int64_t longest = std::max(width, height);
  if (min_long_edge <= 0 || min_long_edge >= longest) return 8;
  for (int n = 1; n < 8; ++n) {
    // libjpeg rounds scaled sizes up.
    if ((longest * n + 7) / 8 >= min_long_edge) return n;
  }
  return 8;
}

DecodePlan PlanJPEG(const JPEGHeader& header, const DecodeOptions& options) {
  const int n = JPEGScaleNumerator(header.width, header.height, options.min_long_edge);
  DecodePlan plan;
  // libjpeg rounds scaled sizes up.
  plan.decoded = {(header.width * n + 7) / 8, (header.height * n + 7) / 8};
  // Two bytes a coefficient, one coefficient per stored sample of each
  // component (no chroma subsampling assumed, so never too little); a
  // sequential frame keeps one row of 8x8 blocks at a time (two for the
  // context rows of upsampling).
  const int64_t samples = header.width * header.height * header.components;
  plan.working_bytes = header.frame_marker == 0xC2
                           ? samples * 2
                           : header.width * header.components * 16 * 2;
  plan.input_bytes = kStreamedInputBytes;
  return plan;
}

util::Result<Image> DecodeJPEG(std::string_view data, const DecodeOptions& options) {
  return DecodeJPEG(MemorySource(data), 0, options);
}

util::Result<Image> DecodeJPEG(const ByteSource& source, uint64_t offset,
                               const DecodeOptions& options) {
  auto header = ReadJPEGHeader(source, offset);
  if (!header) return util::Fail(header.error());
  if (auto ok = CheckImageSize(header->width, header->height, options.max_pixels, "jpeg"); !ok) {
    return util::Fail(ok.error());
  }
  const int scale = JPEGScaleNumerator(header->width, header->height, options.min_long_edge);
  Image image;
  std::vector<uint8_t> cmykRow;
  char message[JMSG_LENGTH_MAX] = {};
  JpegSource input(source, offset);
  if (!runDecoder(&input, options, scale, &image, &cmykRow, message)) {
    return util::Fail(std::string("jpeg: ") + message);
  }
  return image;
}

}  // namespace preview
