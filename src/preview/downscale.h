// Shrinking images for previews and thumbnails: a separable Catmull-Rom
// resampler in fixed point.
#ifndef SYNC_ENGINE_PREVIEW_DOWNSCALE_H_
#define SYNC_ENGINE_PREVIEW_DOWNSCALE_H_

#include <cstdint>

#include "preview/image.h"

namespace preview {

// The size an image of `size` takes when its longer side is brought down to
// `max_edge`: both sides multiplied by max_edge / longer side in double
// precision and truncated, so the long side may end a pixel short (2215
// scaled to 2048 gives 2047). `size` itself when it already fits.
Size scaledSize(Size size, int64_t max_edge);

// `image` itself, moved back untouched, when its longer side is at most
// `max_edge`; otherwise a new image of scaledSize(image.size(), max_edge).
Image downscale(Image image, int64_t max_edge);

// Resamples the whole of `source` into a new image of `size` (both sides at
// least 1). Pixel centres sit at half-pixel positions; when shrinking, the
// kernel's reach grows by the ratio of source to output size so that every
// source pixel contributes; the weights of each output pixel sum to 1.
// Horizontal pass first, then vertical. Works on premultiplied colour and
// keeps it valid (no channel above alpha).
Image resample(const Image& source, Size size);

// The kernel: 1.5d³ − 2.5d² + 1 for d < 1, −0.5d³ + 2.5d² − 4d + 2 for
// 1 ≤ d < 2, 0 beyond (d is the absolute distance).
double catmullRom(double d);

namespace detail {
// resample() on the portable scalar path only. Tests hold it against the
// vectorised path, which must produce the same bytes.
Image resampleScalar(const Image& source, Size size);
}  // namespace detail

}  // namespace preview

#endif  // SYNC_ENGINE_PREVIEW_DOWNSCALE_H_
