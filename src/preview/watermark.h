// The text watermark: white text over a soft black shadow, sized to the
// image, drawn as one centred diagonal label, a small corner label or a
// repeated diagonal pattern. Drawn onto previews, and as a transparent layer
// that the video side overlays on frames.
#ifndef SYNC_ENGINE_PREVIEW_WATERMARK_H_
#define SYNC_ENGINE_PREVIEW_WATERMARK_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "preview/font.h"
#include "preview/image.h"

namespace preview {

// Text and shadow alpha for an opacity in percent: 0 or less counts as 50,
// above 100 as 100; text = o * 255 / 100, shadow = o * 180 / 100 (integer).
struct WatermarkAlphas {
  uint8_t text = 0;
  uint8_t shadow = 0;
  bool operator==(const WatermarkAlphas&) const = default;
};
WatermarkAlphas watermarkAlpha(int64_t opacity);

enum class Placement { kDiagonal, kCorner, kTiled };

// "tiled" and "corner", compared exactly; anything else is the diagonal.
Placement placementOf(std::string_view position);

// What fitSize aims at for an image of width x height: the target text
// width and the size limits, all in pixels.
struct SizeRule {
  double target = 0;
  double minimum = 0;
  double maximum = 0;
};
SizeRule sizeRuleFor(Placement placement, int64_t width, int64_t height);

// The font size at which `text` spans `target` pixels, measured at size 64
// and scaled; capped at `maximum`, then raised to `minimum`, then to at
// least 14. 0 when the text measures nothing (or no face can be made).
double fitSize(const Font& font, std::string_view text, double target, double minimum,
               double maximum);

// The label for `text` at `size`: a transparent image with a margin of
// trunc(0.3 * size) around the text line, the text white at alphas.text
// over a black shadow at alphas.shadow offset by trunc(max(1, 0.03 * size))
// right and down. Nothing when the label would be empty.
std::optional<Image> buildLayer(const Font& font, std::string_view text, WatermarkAlphas alphas,
                                double size);

// Composites `label` over `dest`, turned −30° (rising to the right) about
// its centre, which lands on (cx, cy); resampled with Catmull-Rom. Parts
// outside `dest` are clipped.
void stampDiagonal(Image& dest, const Image& label, double cx, double cy);

// Composites `label` unturned over the bottom-right corner of `dest`, a
// margin of trunc(0.02 * longer side) from the right and bottom edges, but
// never left of or above the image's first pixel.
void stampCorner(Image& dest, const Image& label);

// Repeats stampDiagonal over all of `dest`: steps of 1.6 label widths across
// and 3 label heights down, odd rows shifted half a step, with an extra
// column and rows past the edges so partial tiles fill them.
void stampTiled(Image& dest, const Image& label);

// Sizes, builds and places the label for `text` over all of `dest`.
void stamp(Image& dest, const Font& font, std::string_view text, std::string_view position,
           WatermarkAlphas alphas);

// `image` with the watermark drawn in place; untouched when the text is
// empty, the image is empty or the font is unavailable. Never fails.
Image watermark(Image image, std::string_view text, std::string_view position, int64_t opacity);

// The marks watermark() would draw on a width x height image, alone on a
// transparent image. Nothing for empty text, a size of 0 or less, or an
// unavailable font.
std::optional<Image> WatermarkLayer(int64_t width, int64_t height, std::string_view text,
                                    std::string_view position, int64_t opacity);

}  // namespace preview

#endif  // SYNC_ENGINE_PREVIEW_WATERMARK_H_
