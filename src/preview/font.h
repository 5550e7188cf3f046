// The TrueType font the watermark is drawn with: parsed once, then shared by
// every thread, each call drawing through a face of its own.
#ifndef SYNC_ENGINE_PREVIEW_FONT_H_
#define SYNC_ENGINE_PREVIEW_FONT_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "preview/image.h"
#include "util/error.h"

// FreeType's handle types, declared here so that callers need not see its headers.
struct FT_LibraryRec_;
struct FT_FaceRec_;

namespace preview {

class Face;

// A parsed font. Thread-safe: any number of threads may create faces at once.
class Font {
 public:
  // Parses a TrueType file. `data` must stay valid and unchanged for the
  // life of the Font and of every Face made from it.
  static util::Result<std::unique_ptr<Font>> Parse(std::string_view data);

  ~Font();
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  // A face at `size` pixels (72 DPI, so one point is one pixel), hinted
  // fully so that every glyph advance is a whole number of pixels.
  util::Result<Face> NewFace(double size) const;

 private:
  friend class Face;
  struct Private {
    explicit Private() = default;
  };

 public:
  // For Parse only (the Private key keeps others out).
  Font(Private, FT_LibraryRec_* library, std::string_view data) : library_(library), data_(data) {}

 private:
  FT_LibraryRec_* library_;
  std::string_view data_;
  // FreeType lets threads share one library as long as creating and
  // releasing faces is serialised; everything else works on the face alone.
  mutable std::mutex mu_;
};

// One size of a Font. Move-only; use it from one thread at a time. Lengths
// are in 26.6 fixed point (1/64 pixel). The text is UTF-8; bytes that do
// not decode stand for U+FFFD, and characters the font lacks draw as its
// missing-glyph box. No kerning is applied.
class Face {
 public:
  Face(Face&& other) noexcept : font_(other.font_), face_(other.face_) { other.face_ = nullptr; }
  Face& operator=(Face&&) = delete;
  Face(const Face&) = delete;
  ~Face();

  // The sum of the glyph advances of `text`.
  int64_t Advance(std::string_view text);
  // Distance from the baseline up to the top of the line, and down to its
  // bottom, both positive.
  int64_t Ascent() const;
  int64_t Descent() const;

  // Draws `text` with its pen starting at (x, y), y on the baseline, each
  // glyph's coverage composited over `dest` in (r, g, b) at `alpha`
  // (colour not premultiplied). Pixels outside `dest` are skipped.
  void Draw(Image& dest, int64_t x, int64_t y, std::string_view text, uint8_t r, uint8_t g,
            uint8_t b, uint8_t alpha);

 private:
  friend class Font;
  Face(const Font* font, FT_FaceRec_* face) : font_(font), face_(face) {}

  const Font* font_;
  FT_FaceRec_* face_;
};

// The process-wide watermark font, parsed from the embedded file on the
// first call. Later calls, from any thread, return the same font or the
// same parse error without parsing again.
util::Result<const Font*> watermarkFont();

}  // namespace preview

#endif  // SYNC_ENGINE_PREVIEW_FONT_H_
