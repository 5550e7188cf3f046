// Picks the decoder for a file by its extension and answers the displayed
// size of a file without decoding its pixels.
#ifndef SYNC_ENGINE_PREVIEW_DECODER_H_
#define SYNC_ENGINE_PREVIEW_DECODER_H_

#include <map>
#include <string>
#include <string_view>

#include "preview/image.h"
#include "util/error.h"

namespace preview {

// Turns one kind of file into pixels. Implementations are stateless and
// safe to share between threads; they only read the file at `path`.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // The stored pixel size, read from headers only.
  virtual util::Result<Size> Bounds(const std::string& path) const = 0;
  // The pixels as stored (not yet oriented).
  virtual util::Result<Image> Decode(const std::string& path,
                                     const DecodeOptions& options) const = 0;
  // The EXIF orientation, 1 when unknown. Never fails.
  virtual int Orientation(const std::string& path) const = 0;
};

// Extension (lower case, leading dot) to decoder. Filled at start-up, read
// afterwards; the decoders outlive the table.
class DecoderTable {
 public:
  // Stores `decoder` under the lower-cased extension.
  void Register(std::string_view extension, const Decoder* decoder);
  const Decoder* Find(std::string_view extension) const;
  size_t size() const { return table_.size(); }

 private:
  std::map<std::string, const Decoder*, std::less<>> table_;
};

// The process-wide table: RAW extensions (".nef", ".cr2", ".cr3", ".arw",
// ".dng", ".raf", ".orf", ".rw2") to the RAW decoder, then ".jpg", ".jpeg",
// ".png", ".gif", ".tif", ".tiff", ".webp", ".bmp" to the standard one.
const DecoderTable& Decoders();

// The extension of a path: from the last "." of its last element to the
// end, empty when that element has no dot.
std::string_view extensionOf(std::string_view path);

// The decoder for the path's extension, case-insensitive, or nullptr.
const Decoder* decoderFor(std::string_view path);

// The error for a file no decoder handles; text "unsupported format".
util::Error UnsupportedFormatError();
// True for errors made by UnsupportedFormatError (and wrappings of them),
// and for no other error whatever its text.
bool IsUnsupportedFormat(const util::Error& error);

// The displayed size of a file: its decoder's Bounds, with width and height
// swapped when its orientation (5..8) turns it a quarter. RAW files answer
// for their embedded preview. No decoder: UnsupportedFormatError, and the
// file is not opened.
util::Result<Size> Bounds(const std::string& path);

}  // namespace preview

#endif  // SYNC_ENGINE_PREVIEW_DECODER_H_
