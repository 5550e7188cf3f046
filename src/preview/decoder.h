// Picks the decoder for a file by its extension and answers the displayed
// size of a file without decoding its pixels.
#ifndef SYNC_ENGINE_PREVIEW_DECODER_H_
#define SYNC_ENGINE_PREVIEW_DECODER_H_

#include <map>
#include <string>
#include <string_view>

#include "preview/byte_source.h"
#include "preview/image.h"
#include "util/error.h"

namespace preview {

// Turns one kind of file into pixels. Implementations are stateless and
// safe to share between threads. Each answer reads what it needs of a
// source (a file opened once, or bytes in memory), so a caller that needs
// several answers about one file opens it once; the path forms open the
// file for a single answer.
class Decoder {
 public:
  virtual ~Decoder() = default;

  // The stored pixel size, from headers only.
  virtual util::Result<Size> BoundsOf(const ByteSource& data) const = 0;
  // The pixels as stored (not yet oriented).
  virtual util::Result<Image> DecodeFrom(const ByteSource& data,
                                         const DecodeOptions& options) const = 0;
  // The EXIF orientation, 1 when unknown. Never fails.
  virtual int OrientationOf(const ByteSource& data) const = 0;
  // What DecodeFrom with `options` will deliver and hold, from headers only.
  virtual util::Result<DecodePlan> PlanOf(const ByteSource& data,
                                          const DecodeOptions& options) const = 0;
  // Whether a file starting with `prefix` (its first few KiB) may be one
  // this decoder reads; false lets a caller skip a file that can only fail.
  virtual bool Recognizes(std::string_view prefix) const {
    (void)prefix;
    return true;
  }

  // The same for the file at `path`.
  util::Result<Size> Bounds(const std::string& path) const;
  util::Result<Image> Decode(const std::string& path, const DecodeOptions& options) const;
  int Orientation(const std::string& path) const;
  util::Result<DecodePlan> Plan(const std::string& path, const DecodeOptions& options) const;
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
// ".png", ".gif", ".tif", ".tiff", ".webp", ".bmp", ".heic", ".heif",
// ".avif" to the standard one, which tells the formats apart by content.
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
