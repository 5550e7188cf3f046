#include "preview/font.h"

#include <cmath>
#include <string>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "preview/font_data.h"

namespace preview {
namespace {

std::string ftMessage(const char* what, FT_Error code) {
  const char* text = FT_Error_String(code);
  return std::string("font: ") + what + ": " +
         (text != nullptr ? text : "error " + std::to_string(code));
}

// Decodes one UTF-8 character at data[*pos] and advances past it. Malformed
// or overlong sequences yield U+FFFD and consume one byte, so every byte of
// the text is accounted for exactly once.
char32_t nextCodePoint(std::string_view s, size_t* pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(*pos);
  constexpr char32_t kReplacement = 0xFFFD;
  if (b0 < 0x80) {
    ++*pos;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++*pos;
    return kReplacement;
  }
  if (*pos + len > s.size()) {
    ++*pos;
    return kReplacement;
  }
  for (int i = 1; i < len; ++i) {
    const unsigned char b = byte(*pos + i);
    if ((b & 0xC0) != 0x80) {
      ++*pos;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++*pos;
    return kReplacement;
  }
  *pos += len;
  return cp;
}

// Rounded a * b / 255 for a, b in 0..255.
inline unsigned mul255(unsigned a, unsigned b) {
  const unsigned t = a * b + 128;
  return (t + (t >> 8)) >> 8;
}

// Composites a glyph's coverage bitmap, its top-left corner at (left, top).
void blendCoverage(Image& dest, const FT_Bitmap& bitmap, int64_t left, int64_t top, uint8_t r,
                   uint8_t g, uint8_t b, uint8_t alpha) {
  if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY || bitmap.buffer == nullptr) return;
  for (unsigned row = 0; row < bitmap.rows; ++row) {
    const int64_t y = top + row;
    if (y < 0 || y >= dest.height()) continue;
    const uint8_t* cov = bitmap.buffer + static_cast<ptrdiff_t>(row) * bitmap.pitch;
    for (unsigned col = 0; col < bitmap.width; ++col) {
      const int64_t x = left + col;
      if (x < 0 || x >= dest.width() || cov[col] == 0) continue;
      // Source over destination, both premultiplied: the glyph's coverage
      // scales the colour's alpha.
      const unsigned a = mul255(alpha, cov[col]);
      const unsigned keep = 255 - a;
      uint8_t* p = dest.pixel(x, y);
      p[0] = static_cast<uint8_t>(mul255(r, a) + mul255(p[0], keep));
      p[1] = static_cast<uint8_t>(mul255(g, a) + mul255(p[1], keep));
      p[2] = static_cast<uint8_t>(mul255(b, a) + mul255(p[2], keep));
      p[3] = static_cast<uint8_t>(a + mul255(p[3], keep));
    }
  }
}

}  // namespace

util::Result<std::unique_ptr<Font>> Font::Parse(std::string_view data) {
  FT_Library library = nullptr;
  if (FT_Error err = FT_Init_FreeType(&library); err != 0) {
    return util::Fail(ftMessage("init", err));
  }
  // Parse once up front so that a broken file is reported here, not on
  // every later call; the probe face is not kept.
  FT_Face probe = nullptr;
  FT_Error err = FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(data.data()),
                                    static_cast<FT_Long>(data.size()), 0, &probe);
  if (err != 0) {
    FT_Done_FreeType(library);
    return util::Fail(ftMessage("parse", err));
  }
  const bool usable = FT_IS_SCALABLE(probe) && probe->num_glyphs > 0;
  FT_Done_Face(probe);
  if (!usable) {
    FT_Done_FreeType(library);
    return util::Fail("font: not a scalable font");
  }
  return std::make_unique<Font>(Private{}, library, data);
}

Font::~Font() { FT_Done_FreeType(library_); }

util::Result<Face> Font::NewFace(double size) const {
  if (!(size > 0) || !std::isfinite(size)) return util::Fail("font: invalid size");
  FT_Face face = nullptr;
  {
    std::lock_guard lock(mu_);
    FT_Error err = FT_New_Memory_Face(library_, reinterpret_cast<const FT_Byte*>(data_.data()),
                                      static_cast<FT_Long>(data_.size()), 0, &face);
    if (err != 0) return util::Fail(ftMessage("parse", err));
  }
  Face result(this, face);
  const auto size26 = static_cast<FT_F26Dot6>(std::llround(size * 64));
  if (FT_Error err = FT_Set_Char_Size(face, 0, size26 > 0 ? size26 : 1, 72, 72); err != 0) {
    return util::Fail(ftMessage("size", err));
  }
  return result;
}

Face::~Face() {
  if (face_ == nullptr) return;
  std::lock_guard lock(font_->mu_);
  FT_Done_Face(face_);
}

int64_t Face::Advance(std::string_view text) {
  FT_Set_Transform(face_, nullptr, nullptr);
  int64_t total = 0;
  for (size_t pos = 0; pos < text.size();) {
    const FT_UInt glyph = FT_Get_Char_Index(face_, nextCodePoint(text, &pos));
    if (FT_Load_Glyph(face_, glyph, FT_LOAD_DEFAULT) != 0) continue;
    // Hinted advances are whole pixels already; rounding again makes sure.
    total += (face_->glyph->advance.x + 32) & ~int64_t{63};
  }
  return total;
}

int64_t Face::Ascent() const { return face_->size->metrics.ascender; }

int64_t Face::Descent() const { return -face_->size->metrics.descender; }

void Face::Draw(Image& dest, int64_t x, int64_t y, std::string_view text, uint8_t r, uint8_t g,
                uint8_t b, uint8_t alpha) {
  for (size_t pos = 0; pos < text.size();) {
    const FT_UInt glyph = FT_Get_Char_Index(face_, nextCodePoint(text, &pos));
    // Whole pixels place the bitmap; the fraction goes into the outline
    // (FreeType's y axis points up, ours down).
    FT_Vector shift{static_cast<FT_Pos>(x & 63), -static_cast<FT_Pos>(y & 63)};
    FT_Set_Transform(face_, nullptr, &shift);
    if (FT_Load_Glyph(face_, glyph, FT_LOAD_DEFAULT | FT_LOAD_RENDER) != 0) continue;
    const FT_GlyphSlot slot = face_->glyph;
    blendCoverage(dest, slot->bitmap, (x >> 6) + slot->bitmap_left, (y >> 6) - slot->bitmap_top, r,
                  g, b, alpha);
    x += (slot->advance.x + 32) & ~int64_t{63};
  }
  FT_Set_Transform(face_, nullptr, nullptr);
}

util::Result<const Font*> watermarkFont() {
  // A function-local static is initialised exactly once even when several
  // threads arrive together; the others wait for it.
  static const util::Result<std::unique_ptr<Font>> parsed = Font::Parse(EmbeddedFontData());
  if (!parsed) return util::Fail(parsed.error());
  return parsed->get();
}

}  // namespace preview
