// TIFF through libtiff on the source, which reads only the directory and
// the strips or tiles of the image; errors are captured per handle.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "preview/codec_formats.h"

namespace preview::codec {
namespace {

// libtiff's own allocations (strips, tiles, directories) stay below this.
constexpr tmsize_t kMaxSingleAlloc = tmsize_t{256} << 20;

struct SourceFile {
  const ByteSource* source;
  uint64_t pos = 0;
  std::string error;  // the first error libtiff reported, or a read's
};

tmsize_t readProc(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<SourceFile*>(h);
  if (n <= 0) return 0;
  auto got = f->source->ReadAt(f->pos, buf, static_cast<size_t>(n));
  if (!got) {
    if (f->error.empty()) f->error = got.error().message();
    return -1;
  }
  f->pos += *got;
  return static_cast<tmsize_t>(*got);
}

tmsize_t writeProc(thandle_t, void*, tmsize_t) { return -1; }

toff_t seekProc(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<SourceFile*>(h);
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = f->pos;
  if (whence == SEEK_END) base = f->source->size();
  if (off > UINT64_MAX - base) return static_cast<toff_t>(-1);
  f->pos = base + off;
  return f->pos;
}

int closeProc(thandle_t) { return 0; }
toff_t sizeProc(thandle_t h) { return static_cast<SourceFile*>(h)->source->size(); }
int mapProc(thandle_t, void**, toff_t*) { return 0; }
void unmapProc(thandle_t, void*, toff_t) {}

int onError(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  auto* f = static_cast<SourceFile*>(user);
  if (f->error.empty()) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    f->error = buf;
  }
  return 1;  // handled: keep the process-wide handler (stderr) out of it
}

int onWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// An open TIFF over a source, closed on every path.
class TiffReader {
 public:
  explicit TiffReader(const ByteSource& data) : file_{&data} {
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts, kMaxSingleAlloc);
    TIFFOpenOptionsSetErrorHandlerExtR(opts, onError, &file_);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, onWarning, &file_);
    // "m": no memory mapping, reads go through readProc.
    tif_ = TIFFClientOpenExt("memory", "rm", &file_, readProc, writeProc, seekProc, closeProc,
                             sizeProc, mapProc, unmapProc, opts);
    TIFFOpenOptionsFree(opts);
  }
  ~TiffReader() {
    if (tif_) TIFFClose(tif_);
  }
  TiffReader(const TiffReader&) = delete;
  TiffReader& operator=(const TiffReader&) = delete;

  TIFF* get() const { return tif_; }
  util::Error error(const char* fallback) const {
    return util::Error(std::string("tiff: ") + (file_.error.empty() ? fallback : file_.error));
  }

 private:
  SourceFile file_;
  TIFF* tif_ = nullptr;
};

util::Result<Size> firstDirectorySize(const TiffReader& reader) {
  if (!reader.get()) return util::Fail(reader.error("cannot read header"));
  uint32_t w = 0, h = 0;
  if (!TIFFGetField(reader.get(), TIFFTAG_IMAGEWIDTH, &w) ||
      !TIFFGetField(reader.get(), TIFFTAG_IMAGELENGTH, &h)) {
    return util::Fail("tiff: missing image size");
  }
  return Size{w, h};
}

}  // namespace

util::Result<Size> tiffSize(const ByteSource& data) {
  TiffReader reader(data);
  return firstDirectorySize(reader);
}

util::Result<Image> decodeTIFF(const ByteSource& data, const DecodeOptions& options) {
  TiffReader reader(data);
  auto size = firstDirectorySize(reader);
  if (!size) return util::Fail(size.error());
  if (auto ok = CheckImageSize(size->width, size->height, options.max_pixels, "tiff"); !ok) {
    return util::Fail(ok.error());
  }
  char message[1024] = {};
  TIFFRGBAImage rgba;
  // stop-on-error: a damaged strip fails the decode instead of leaving a hole.
  if (!TIFFRGBAImageBegin(&rgba, reader.get(), 1, message)) {
    return util::Fail(std::string("tiff: ") + message);
  }
  // Rows come out in stored order: the Orientation tag is applied by the
  // caller, like every other format's EXIF orientation, and libtiff would
  // only half-apply it (it flips but never transposes).
  rgba.orientation = ORIENTATION_TOPLEFT;
  rgba.req_orientation = ORIENTATION_TOPLEFT;
  Image out = Image::Create(size->width, size->height);
  const int ok = TIFFRGBAImageGet(&rgba, reinterpret_cast<uint32_t*>(out.data()),
                                  static_cast<uint32_t>(size->width),
                                  static_cast<uint32_t>(size->height));
  TIFFRGBAImageEnd(&rgba);
  if (!ok) return util::Fail(reader.error("cannot decode image"));
  // libtiff packs each pixel as one native-endian word; spell it out as bytes.
  uint8_t* p = out.data();
  const size_t n = static_cast<size_t>(size->width) * static_cast<size_t>(size->height);
  for (size_t i = 0; i < n; ++i, p += 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    p[0] = static_cast<uint8_t>(TIFFGetR(v));
    p[1] = static_cast<uint8_t>(TIFFGetG(v));
    p[2] = static_cast<uint8_t>(TIFFGetB(v));
    p[3] = static_cast<uint8_t>(TIFFGetA(v));
  }
  return out;
}

}  // namespace preview::codec
