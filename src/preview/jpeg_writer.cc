#include "preview/jpeg_writer.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "preview/fitted_huffman.h"
#include "preview/jpeg_error.h"
#include "preview/preview_atomic_file.h"

namespace preview {
namespace {

// Encoders never warn about anything worth a log line.
void onMessage(j_common_ptr, int) {}

// Alpha plays no part. An image without pixels would count as grey, which is why the caller tests
// empty() first.
bool isGrey(const Image& image) {
  for (int64_t y = 0; y < image.height(); ++y) {
    const uint8_t* p = image.row(y);
    for (int64_t x = 0; x < image.width(); ++x, p += 4) {
      if (p[0] != p[1] || p[1] != p[2]) return false;
    }
  }
  return true;
}

// Only plain C objects live between setjmp and a possible longjmp; the
// output buffer, the grey row and the entropy pass belong to the caller.
bool runEncoder(const Image& image, int quality, bool grey, uint8_t* greyRow, FittedHuffman* fitted,
                bool* fittedInstalled, unsigned char** out, unsigned long* outSize, char* message) {
  jpeg_compress_struct cinfo;
  JpegErrorManager err;
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = InstallJpegErrors(err, onMessage);
  if (setjmp(err.jump) != 0) {
    std::snprintf(message, JMSG_LENGTH_MAX, "%s", err.message);
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, outSize);
  cinfo.image_width = static_cast<JDIMENSION>(std::min<int64_t>(image.width(), 0x7fffffff));
  cinfo.image_height = static_cast<JDIMENSION>(std::min<int64_t>(image.height(), 0x7fffffff));
  cinfo.input_components = grey ? 1 : 4;
  cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_EXT_RGBA;
  // Defaults: YCbCr with 2x2 luma sampling (4:2:0), the accurate integer
  // DCT. Huffman tables made for the image's own symbols rather than the
  // standard ones: the same pixels, still baseline, about a tenth fewer
  // bytes on the wire. FittedHuffman makes them in the encoder's one pass.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.optimize_coding = FALSE;
  cinfo.write_JFIF_header = FALSE;
  cinfo.write_Adobe_marker = FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  *fittedInstalled = fitted->Install(&cinfo);
  while (cinfo.next_scanline < cinfo.image_height) {
    const uint8_t* src = image.row(cinfo.next_scanline);
    JSAMPROW row;
    if (grey) {
      for (int64_t x = 0; x < image.width(); ++x) greyRow[x] = src[x * 4];
      row = greyRow;
    } else {
      row = const_cast<JSAMPROW>(src);
    }
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

util::Result<std::string> encodeJPEG(const Image& image, int64_t quality) {
  const int q = static_cast<int>(std::clamp<int64_t>(quality, 1, 100));
  const bool grey = !image.empty() && isGrey(image);
  std::vector<uint8_t> greyRow(grey ? static_cast<size_t>(image.width()) : 0);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  char message[JMSG_LENGTH_MAX] = {};
  FittedHuffman fitted;
  bool installed = false;
  const bool ok =
      runEncoder(image, q, grey, greyRow.data(), &fitted, &installed, &buffer, &size, message);
  std::string encoded;
  if (ok) {
    const std::string_view written(reinterpret_cast<const char*>(buffer), size);
    encoded = installed ? fitted.Assemble(written) : std::string(written);
  }
  std::free(buffer);
  if (!ok) return util::Fail(std::string("jpeg: ") + message);
  if (encoded.empty()) return util::Fail("jpeg: out of memory for the entropy-coded data");
  return encoded;
}

util::Status writeJPEG(const Image& image, const std::string& destination, int64_t quality) {
  // Creating the file first lets an unusable destination fail before time is spent on encoding.
  // Returns before Commit leave the cleanup to AtomicFile.
  auto file = AtomicFile::Create(destination);
  if (!file) return util::Fail(file.error());
  auto encoded = encodeJPEG(image, quality);
  if (!encoded) return util::Fail(encoded.error());
  if (auto ok = file->Write(*encoded); !ok) return ok;
  return file->Commit();
}

}  // namespace preview
