// GIF through giflib's record-level interface, reading the source as it goes:
// only the first frame is read,
// and its size is checked before any raster is allocated (the all-frames
// reader allocates whatever a frame descriptor claims).
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "preview/codec_formats.h"

namespace preview::codec {
namespace {

// giflib reads the stream front to back through this.
struct SourceReader {
  const ByteSource* source;
  uint64_t pos = 0;
};

int readSource(GifFileType* gif, GifByteType* buf, int n) {
  auto* r = static_cast<SourceReader*>(gif->UserData);
  auto got = r->source->ReadAt(r->pos, buf, static_cast<size_t>(std::max(n, 0)));
  if (!got) return 0;  // giflib takes a short read as the end of the data
  r->pos += *got;
  return static_cast<int>(*got);
}

util::Error gifError(int code) {
  const char* text = GifErrorString(code);
  return util::Error(std::string("gif: ") + (text ? text : "decoding failed"));
}

// Closes the decoder on every path.
class GifFile {
 public:
  explicit GifFile(const ByteSource& data) : reader_{&data} {
    gif_ = DGifOpen(&reader_, readSource, &openError_);
  }
  ~GifFile() {
    int ignored;
    if (gif_) DGifCloseFile(gif_, &ignored);
  }
  GifFile(const GifFile&) = delete;
  GifFile& operator=(const GifFile&) = delete;

  GifFileType* get() const { return gif_; }
  util::Error openError() const { return gifError(openError_); }
  util::Error lastError() const { return gifError(gif_->Error); }

 private:
  SourceReader reader_;
  int openError_ = 0;
  GifFileType* gif_ = nullptr;
};

}  // namespace

util::Result<Size> gifSize(const ByteSource& data) {
  GifFile file(data);
  if (!file.get()) return util::Fail(file.openError());
  return Size{file.get()->SWidth, file.get()->SHeight};
}

util::Result<Image> decodeGIF(const ByteSource& data, const DecodeOptions& options) {
  GifFile file(data);
  GifFileType* gif = file.get();
  if (!gif) return util::Fail(file.openError());
  if (auto ok = CheckImageSize(gif->SWidth, gif->SHeight, options.max_pixels, "gif"); !ok) {
    return util::Fail(ok.error());
  }
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return util::Fail(file.lastError());
    if (type == TERMINATE_RECORD_TYPE) return util::Fail("gif: no image");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return util::Fail(file.lastError());
      // Graphic control: the flags byte says whether a transparent index follows.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
        transparent = (ext[1] & 1) ? ext[4] : -1;
      }
      while (ext != nullptr) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return util::Fail(file.lastError());
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;

    if (DGifGetImageDesc(gif) == GIF_ERROR) return util::Fail(file.lastError());
    const GifImageDesc& desc = gif->Image;
    if (desc.Left < 0 || desc.Top < 0 || desc.Width <= 0 || desc.Height <= 0 ||
        desc.Left + desc.Width > gif->SWidth || desc.Top + desc.Height > gif->SHeight) {
      return util::Fail("gif: frame bounds larger than image bounds");
    }
    const ColorMapObject* colors = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (colors == nullptr || colors->Colors == nullptr) return util::Fail("gif: no color table");

    // The frame is placed on a transparent canvas the size of the screen.
    Image out = Image::Create(gif->SWidth, gif->SHeight);
    std::vector<GifPixelType> line(static_cast<size_t>(desc.Width));
    // Interlaced frames store every 8th row from 0, every 8th from 4,
    // every 4th from 2, then every 2nd from 1.
    static constexpr int kStart[] = {0, 4, 2, 1};
    static constexpr int kStep[] = {8, 8, 4, 2};
    const int passes = desc.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      const int start = desc.Interlace ? kStart[pass] : 0;
      const int step = desc.Interlace ? kStep[pass] : 1;
      for (int y = start; y < desc.Height; y += step) {
        if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) {
          return util::Fail(file.lastError());
        }
        uint8_t* dest = out.pixel(desc.Left, desc.Top + y);
        for (int x = 0; x < desc.Width; ++x, dest += 4) {
          const int index = line[static_cast<size_t>(x)];
          if (index == transparent) continue;
          if (index >= colors->ColorCount) return util::Fail("gif: invalid pixel value");
          const GifColorType& c = colors->Colors[index];
          dest[0] = c.Red;
          dest[1] = c.Green;
          dest[2] = c.Blue;
          dest[3] = 255;
        }
      }
    }
    return out;
  }
}

}  // namespace preview::codec
