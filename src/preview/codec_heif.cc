// HEIF and AVIF through libheif: still images coded with HEVC (libde265) or
// AV1 (dav1d, aom) in an ISO-media container, as phones write them.
//
// libheif applies the container's own geometry while decoding: the clean
// aperture ("clap"), rotation ("irot") and mirroring ("imir"). Sizes and
// pixels handed out here are therefore the displayed ones, and the EXIF
// Orientation such a file also carries must not be applied on top (see
// orientationOfBytes).
#include <libheif/heif.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "preview/codec_formats.h"
#include "preview/heif_preflight.h"

namespace preview::codec {
namespace {

// Every handle libheif gives out is released on every path.
struct ContextFree {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleRelease {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageRelease {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
struct DecodingOptionsFree {
  void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};
using Context = std::unique_ptr<heif_context, ContextFree>;
using Handle = std::unique_ptr<heif_image_handle, HandleRelease>;
using DecodedImage = std::unique_ptr<heif_image, ImageRelease>;
using DecodingOptions = std::unique_ptr<heif_decoding_options, DecodingOptionsFree>;

// libheif registers its decoders in heif_init(); once per process, and
// never undone, since any thread may decode at any time.
void initLibrary() {
  static const bool initialised = [] {
    heif_init(nullptr);
    return true;
  }();
  (void)initialised;
}

// The message of a libheif error lives in the context that made it, so it
// is copied before the context goes.
util::Error heifError(const heif_error& error) {
  return util::Error(std::string("heif: ") + (error.message ? error.message : "unknown error"));
}

// The brands that promise a still image libheif reads (or a sequence that
// also holds one): HEVC ("heic", "heix", "heim", "heis", "hevc"), any
// coding ("mif1", "msf1"), AV1 ("avif", "avis").
constexpr std::array<std::string_view, 9> kBrands = {"heic", "heix", "hevc", "heim", "heis",
                                                     "mif1", "msf1", "avif", "avis"};

bool knownBrand(std::string_view brand) {
  return std::find(kBrands.begin(), kBrands.end(), brand) != kBrands.end();
}

uint32_t be32(std::string_view d, size_t at) {
  return (uint32_t{static_cast<uint8_t>(d[at])} << 24) |
         (uint32_t{static_cast<uint8_t>(d[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(d[at + 2])} << 8) |
         uint32_t{static_cast<uint8_t>(d[at + 3])};
}

// libheif's view of the source: it reads the boxes it needs, then each
// item's data when it is decoded, and asks where the data end.
class Reader {
 public:
  explicit Reader(const ByteSource& source) : source_(source) {}
  static const heif_reader* api() {
    static const heif_reader reader = {1, position, read, seek, waitForSize};
    return &reader;
  }

 private:
  static int64_t position(void* self) { return static_cast<int64_t>(of(self).pos_); }
  static int read(void* data, size_t size, void* self) {
    Reader& r = of(self);
    auto got = r.source_.ReadAt(r.pos_, data, size);
    if (!got || *got != size) return 1;
    r.pos_ += size;
    return 0;
  }
  static int seek(int64_t position, void* self) {
    Reader& r = of(self);
    if (position < 0 || static_cast<uint64_t>(position) > r.source_.size()) return 1;
    r.pos_ = static_cast<uint64_t>(position);
    return 0;
  }
  static heif_reader_grow_status waitForSize(int64_t target, void* self) {
    return target >= 0 && static_cast<uint64_t>(target) <= of(self).source_.size()
               ? heif_reader_grow_status_size_reached
               : heif_reader_grow_status_size_beyond_eof;
  }
  static Reader& of(void* self) { return *static_cast<Reader*>(self); }

  const ByteSource& source_;
  uint64_t pos_ = 0;
};

// The primary image of a file read from a source, which must outlive it.
struct Primary {
  std::unique_ptr<Reader> reader;  // where libheif reads from: its address must stay put
  Context context;                 // after the reader, so it goes first
  Handle handle;
  int64_t width = 0;  // displayed, geometry applied
  int64_t height = 0;
};

util::Result<Primary> openPrimary(const ByteSource& data) {
  initLibrary();
  Primary p;
  p.reader = std::make_unique<Reader>(data);
  p.context.reset(heif_context_alloc());
  if (!p.context) return util::Fail("heif: out of memory");
  heif_error err =
      heif_context_read_from_reader(p.context.get(), Reader::api(), p.reader.get(), nullptr);
  if (err.code != heif_error_Ok) return util::Fail(heifError(err));
  heif_image_handle* handle = nullptr;
  err = heif_context_get_primary_image_handle(p.context.get(), &handle);
  p.handle.reset(handle);
  if (err.code != heif_error_Ok) return util::Fail(heifError(err));
  p.width = heif_image_handle_get_width(p.handle.get());
  p.height = heif_image_handle_get_height(p.handle.get());
  return p;
}

}  // namespace

bool hasHEIFBrand(std::string_view data) {
  if (data.size() < 16 || data.substr(4, 4) != "ftyp") return false;
  const size_t boxSize = be32(data, 0);
  if (boxSize < 16) return false;
  if (knownBrand(data.substr(8, 4))) return true;
  // Some writers name a brand of their own first ("MiHE", "MiPr") and list
  // the ones that say what the file holds among the compatible brands.
  const size_t end = std::min(boxSize, data.size());
  for (size_t at = 16; at + 4 <= end; at += 4) {
    if (knownBrand(data.substr(at, 4))) return true;
  }
  return false;
}

util::Result<Size> heifSize(const ByteSource& data) {
  auto primary = openPrimary(data);
  if (!primary) return util::Fail(primary.error());
  return Size{primary->width, primary->height};
}

util::Result<Image> decodeHEIF(const ByteSource& data, const DecodeOptions& options) {
  auto primary = openPrimary(data);
  if (!primary) return util::Fail(primary.error());
  // Sizes are checked before any pixel is decoded, since the decoder
  // allocates whole pictures before it learns whether their data are sound:
  // the size the header shows, and for a grid or an overlay the canvas it is
  // composed on, which libheif takes from the item's own data instead (see
  // heif_preflight.h, which also refuses coded items without data).
  if (auto ok = CheckImageSize(primary->width, primary->height, options.max_pixels, "heif"); !ok) {
    return util::Fail(ok.error());
  }
  auto preflight = preflightHEIF(data);
  if (!preflight) return util::Fail(preflight.error());
  if (const auto& canvas = preflight->canvas) {
    if (auto ok = CheckImageSize(canvas->width, canvas->height, options.max_pixels, "heif"); !ok) {
      return util::Fail(ok.error());
    }
  }
  DecodingOptions decoding(heif_decoding_options_alloc());
  if (!decoding) return util::Fail("heif: out of memory");
  // 10- and 12-bit images come out as 8 bits per sample, like every other
  // picture the renderer sees.
  decoding->convert_hdr_to_8bit = 1;
  heif_image* raw = nullptr;
  heif_error err = heif_decode_image(primary->handle.get(), &raw, heif_colorspace_RGB,
                                     heif_chroma_interleaved_RGBA, decoding.get());
  DecodedImage decoded(raw);
  if (err.code != heif_error_Ok) return util::Fail(heifError(err));
  if (heif_image_get_chroma_format(decoded.get()) != heif_chroma_interleaved_RGBA ||
      heif_image_get_bits_per_pixel_range(decoded.get(), heif_channel_interleaved) != 8) {
    return util::Fail("heif: decoder did not deliver 8-bit RGBA");
  }
  // What Bounds reported is what Decode delivers; a file whose coded
  // picture disagrees with its header is refused rather than trusted.
  const int64_t w = heif_image_get_width(decoded.get(), heif_channel_interleaved);
  const int64_t h = heif_image_get_height(decoded.get(), heif_channel_interleaved);
  if (w != primary->width || h != primary->height) {
    return util::Fail("heif: decoded image of " + std::to_string(w) + "x" + std::to_string(h) +
                      " pixels, header says " + std::to_string(primary->width) + "x" +
                      std::to_string(primary->height));
  }
  int stride = 0;
  const uint8_t* pixels =
      heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
  if (pixels == nullptr || stride < w * 4) return util::Fail("heif: decoder returned no pixels");

  Image out = Image::Create(w, h);
  for (int64_t y = 0; y < h; ++y) {
    std::memcpy(out.row(y), pixels + static_cast<size_t>(y) * static_cast<size_t>(stride),
                out.stride());
  }
  // The decoder's copy goes before any further work on ours: one job never
  // holds more than two full-size pictures.
  decoded.reset();
  if (heif_image_handle_has_alpha_channel(primary->handle.get()) &&
      !heif_image_handle_is_premultiplied_alpha(primary->handle.get())) {
    PremultiplyAlpha(out);
  }
  return out;
}

std::optional<std::string> heifExif(const ByteSource& data) {
  auto primary = openPrimary(data);
  if (!primary) return std::nullopt;
  heif_image_handle* handle = primary->handle.get();
  heif_item_id id = 0;
  if (heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &id, 1) < 1) {
    return std::nullopt;
  }
  // An item cannot hold more bytes than the file; a size above that is a
  // damaged location table, not a reason to allocate.
  const size_t size = heif_image_handle_get_metadata_size(handle, id);
  if (size < 4 || size > data.size()) return std::nullopt;
  std::string block(size, '\0');
  if (heif_image_handle_get_metadata(handle, id, block.data()).code != heif_error_Ok) {
    return std::nullopt;
  }
  // The item starts with the offset from its fifth byte to the TIFF header
  // (non-zero when an "Exif\0\0" header or padding sits in between).
  const uint32_t offset = be32(block, 0);
  if (offset > size - 4) return std::nullopt;
  return block.substr(4 + offset);
}

}  // namespace preview::codec
