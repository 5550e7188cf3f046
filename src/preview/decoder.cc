/*
 * Chooses a decoder by file extension and gives callers path-based entry points. The Decoder
 * methods here open the path as a FileSource and pass it to the matching source-based method, so
 * format code does not open files itself. Decoders() builds the extension table on first use and
 * hands out the same constant table afterwards. The free Bounds function joins the lookup, the
 * stored size and the orientation into the size as displayed.
 */
#include "preview/decoder.h"

#include <memory>

#include "preview/raw_decoder.h"
#include "preview/std_decoder.h"

namespace preview {

util::Result<Size> Decoder::Bounds(const std::string& path) const {
  auto file = FileSource::Open(path);
  if (!file) return util::Fail(file.error());
  return BoundsOf(*file);
}

util::Result<Image> Decoder::Decode(const std::string& path, const DecodeOptions& options) const {
  auto file = FileSource::Open(path);
  if (!file) return util::Fail(file.error());
  return DecodeFrom(*file, options);
}

// There is no error to return here, so a file that cannot be opened reports 1, the EXIF value for
// pixels already upright.
int Decoder::Orientation(const std::string& path) const {
  auto file = FileSource::Open(path);
  return file ? OrientationOf(*file) : 1;
}

util::Result<DecodePlan> Decoder::Plan(const std::string& path,
                                       const DecodeOptions& options) const {
  auto file = FileSource::Open(path);
  if (!file) return util::Fail(file.error());
  return PlanOf(*file, options);
}

namespace {

// Changes ASCII letters only, whatever the locale, so ".JPG" becomes ".jpg" and the bytes of UTF-8
// characters stay as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Marks the one unsupported-format error, whatever its text becomes.
class UnsupportedFormatDetail : public util::ErrorDetail {};

}  // namespace

// The table keeps the bare pointer, so the decoder must outlive it. Registering an extension
// again, in any letter case, replaces the earlier decoder.
void DecoderTable::Register(std::string_view extension, const Decoder* decoder) {
  table_[lower(extension)] = decoder;
}

const Decoder* DecoderTable::Find(std::string_view extension) const {
  if (extension.empty()) return nullptr;
  auto it = table_.find(lower(extension));
  return it == table_.end() ? nullptr : it->second;
}

// The decoders are declared before the table that points to them, so they are also destroyed after
// it. Initialisation of function-local statics is thread-safe, and the table is constant from then
// on.
const DecoderTable& Decoders() {
  static const StdDecoder stdDecoder;
  static const RawDecoder rawDecoder;
  static const DecoderTable table = [] {
    DecoderTable t;
    for (const char* ext : {".nef", ".cr2", ".cr3", ".arw", ".dng", ".raf", ".orf", ".rw2"}) {
      t.Register(ext, &rawDecoder);
    }
    for (const char* ext : {".jpg", ".jpeg", ".png", ".gif", ".tif", ".tiff", ".webp", ".bmp"}) {
      t.Register(ext, &stdDecoder);
    }
    // Phone photos. The standard decoder goes by content, so a HEIC saved
    // as ".jpg" decodes, and so does a JPEG exported under ".heic".
    for (const char* ext : {".heic", ".heif", ".avif"}) t.Register(ext, &stdDecoder);
    return t;
  }();
  return table;
}

// The result keeps its dot: "a.tar.gz" gives ".gz". A slash after the last dot means the dot
// belongs to a directory, so "shoot.nef/readme" gives nothing.
std::string_view extensionOf(std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  if (path.find('/', dot) != std::string_view::npos) return {};
  return path.substr(dot);
}

const Decoder* decoderFor(std::string_view path) { return Decoders().Find(extensionOf(path)); }

util::Error UnsupportedFormatError() {
  static const auto detail = std::make_shared<const UnsupportedFormatDetail>();
  return util::Error("unsupported format", util::ErrorCode::kUnsupported).WithDetail(detail);
}

// Matches by the detail's type, not by code or text, so other kUnsupported errors, such as the one
// for animated WebP, are not mistaken for an unknown extension.
bool IsUnsupportedFormat(const util::Error& error) {
  return error.Find<UnsupportedFormatDetail>() != nullptr;
}

util::Result<Size> Bounds(const std::string& path) {
  const Decoder* decoder = decoderFor(path);
  if (decoder == nullptr) return util::Fail(UnsupportedFormatError());
  auto size = decoder->Bounds(path);
  if (!size) return util::Fail(size.error());
  // Opens the file a second time; should that fail, the value is 1 and the stored size is
  // returned. With orientation 6, a stored 4000 x 3000 is reported as 3000 x 4000.
  const int o = decoder->Orientation(path);
  // Only the quarter turns (5..8) swap the sides; other values leave the
  // pixels as stored, so the size must stay as stored too.
  if (o >= 5 && o <= 8) return Size{size->height, size->width};
  return *size;
}

}  // namespace preview
