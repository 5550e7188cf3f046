#include "preview/downscale.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace preview {
namespace {

// Fixed point: weights carry 14 fraction bits, the rows between the two
// passes keep 6 bits beyond the 8 of a byte (enough that the second pass
// rounds only once), all sums fit in 32 bits.
constexpr int kWeightBits = 14;
constexpr int kMidBits = 6;
constexpr int kHorizontalShift = kWeightBits - kMidBits;
constexpr int kVerticalShift = kWeightBits + kMidBits;

// One pass's weights: output i reads `taps` source samples from left[i]
// on, weighted by weights[i * taps + k]. Every window lies inside the
// source, and windows never move backwards.
struct Filter {
  int taps = 0;
  std::vector<int32_t> left;
  std::vector<int16_t> weights;
};

Filter makeFilter(int64_t src, int64_t dst) {
  const double scale = static_cast<double>(src) / static_cast<double>(dst);
  double halfWidth = 2;
  double argScale = 1;
  if (scale > 1) {
    halfWidth *= scale;
    argScale = 1 / scale;
  }
  const auto window = [&](int64_t i, double* center, int64_t* lo, int64_t* hi) {
    *center = (static_cast<double>(i) + 0.5) * scale - 0.5;
    *lo = std::max<int64_t>(0, static_cast<int64_t>(std::floor(*center - halfWidth)));
    *hi = std::min<int64_t>(src, static_cast<int64_t>(std::ceil(*center + halfWidth)));
    if (*hi <= *lo) *hi = std::min<int64_t>(src, *lo + 1);
  };

  Filter f;
  for (int64_t i = 0; i < dst; ++i) {
    double center;
    int64_t lo, hi;
    window(i, &center, &lo, &hi);
    f.taps = std::max<int>(f.taps, static_cast<int>(hi - lo));
  }
  f.left.resize(static_cast<size_t>(dst));
  f.weights.assign(static_cast<size_t>(dst) * f.taps, 0);
  std::vector<double> w(static_cast<size_t>(f.taps));
  constexpr int32_t kOne = 1 << kWeightBits;
  for (int64_t i = 0; i < dst; ++i) {
    double center;
    int64_t lo, hi;
    window(i, &center, &lo, &hi);
    // Every window gets the same length; near the far edge it starts
    // earlier, the extra samples weighted 0.
    const int64_t left = std::min<int64_t>(lo, src - f.taps);
    f.left[i] = static_cast<int32_t>(left);
    std::fill(w.begin(), w.end(), 0.0);
    double total = 0;
    for (int64_t l = lo; l < hi; ++l) {
      const double v = catmullRom((center - static_cast<double>(l)) * argScale);
      w[l - left] = v;
      total += v;
    }
    int16_t* out = &f.weights[static_cast<size_t>(i) * f.taps];
    if (total == 0) {
      // Cannot happen for centres inside the source; the nearest sample
      // keeps the output defined all the same.
      const int64_t nearest = std::clamp<int64_t>(std::llround(center), 0, src - 1);
      out[nearest - left] = kOne;
      continue;
    }
    int32_t sum = 0;
    int largest = 0;
    for (int k = 0; k < f.taps; ++k) {
      const long q = std::lround(w[k] / total * kOne);
      out[k] = static_cast<int16_t>(std::clamp<long>(q, -32768, 32767));
      sum += out[k];
      if (out[k] > out[largest]) largest = k;
    }
    // Rounding may miss 1.0 by a few units: give the rest to the largest
    // weight so flat areas stay exactly flat.
    out[largest] = static_cast<int16_t>(out[largest] + (kOne - sum));
  }
  return f;
}

inline int16_t saturate16(int32_t v) {
  return static_cast<int16_t>(std::clamp<int32_t>(v, std::numeric_limits<int16_t>::min(),
                                                  std::numeric_limits<int16_t>::max()));
}

// Premultiplied colour never exceeds its alpha; the kernel's negative lobes
// can push it over, which an encoder would show as a bright fringe.
inline void clampToAlpha(uint8_t* p) {
  p[0] = std::min(p[0], p[3]);
  p[1] = std::min(p[1], p[3]);
  p[2] = std::min(p[2], p[3]);
}

void horizontalScalar(const uint8_t* in, int16_t* out, const Filter& f, int64_t width) {
  for (int64_t x = 0; x < width; ++x) {
    const uint8_t* p = in + static_cast<size_t>(f.left[x]) * 4;
    const int16_t* w = &f.weights[static_cast<size_t>(x) * f.taps];
    int32_t acc[4] = {0, 0, 0, 0};
    for (int k = 0; k < f.taps; ++k, p += 4) {
      for (int c = 0; c < 4; ++c) acc[c] += w[k] * p[c];
    }
    for (int c = 0; c < 4; ++c) {
      out[x * 4 + c] = saturate16((acc[c] + (1 << (kHorizontalShift - 1))) >> kHorizontalShift);
    }
  }
}

void verticalScalar(const int16_t* const* rows, const int16_t* w, int taps, uint8_t* out,
                    int64_t from, int64_t count) {
  for (int64_t i = from; i < count; ++i) {
    int32_t acc = 0;
    for (int k = 0; k < taps; ++k) acc += w[k] * rows[k][i];
    const int32_t v = (acc + (1 << (kVerticalShift - 1))) >> kVerticalShift;
    out[i] = static_cast<uint8_t>(std::clamp(v, 0, 255));
  }
  for (int64_t i = from; i < count; i += 4) clampToAlpha(out + i);
}

#if defined(__SSE2__)
// The same sums as the scalar loops, two taps per multiply-add: samples of
// neighbouring taps are interleaved so each 32-bit lane adds a pair.

inline __m128i weightPair(int16_t a, int16_t b) {
  return _mm_set1_epi32(static_cast<int32_t>(
      static_cast<uint16_t>(a) | (static_cast<uint32_t>(static_cast<uint16_t>(b)) << 16)));
}

inline __m128i loadPixel(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

// One __m128i in memory; vectors of it keep their alignment (a vector of
// __m128i itself would drop the type's attributes).
struct alignas(16) Lanes {
  int16_t v[8];
};

inline __m128i load(const Lanes& l) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(l.v));
}
inline void store(Lanes& l, __m128i x) { _mm_store_si128(reinterpret_cast<__m128i*>(l.v), x); }

// Lays a row out for two-tap multiply-adds: entry l holds the 16-bit
// channels of pixels l and l + 1 interleaved (r r g g b b a a). The pixel
// past the end reads as 0; only zero weights ever meet it.
void pairLayout(const uint8_t* in, int64_t width, Lanes* out) {
  const __m128i zero = _mm_setzero_si128();
  int64_t l = 0;
  for (; l + 5 <= width; l += 4) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + l * 4));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + l * 4 + 4));
    const __m128i lo = _mm_unpacklo_epi8(here, next);
    const __m128i hi = _mm_unpackhi_epi8(here, next);
    store(out[l], _mm_unpacklo_epi8(lo, zero));
    store(out[l + 1], _mm_unpackhi_epi8(lo, zero));
    store(out[l + 2], _mm_unpacklo_epi8(hi, zero));
    store(out[l + 3], _mm_unpackhi_epi8(hi, zero));
  }
  for (; l < width; ++l) {
    const __m128i next = l + 1 < width ? loadPixel(in + l * 4 + 4) : zero;
    store(out[l], _mm_unpacklo_epi8(_mm_unpacklo_epi8(loadPixel(in + l * 4), next), zero));
  }
}

// kPairs > 0 fixes the number of tap pairs at compile time so the inner
// loop unrolls; 0 reads it from the filter.
template <int kPairs>
void horizontalPairs(const Lanes* pairs, int16_t* out, const Filter& f, const Lanes* w,
                     int64_t width) {
  const int n = kPairs > 0 ? kPairs : (f.taps + 1) / 2;
  const __m128i round = _mm_set1_epi32(1 << (kHorizontalShift - 1));
  for (int64_t x = 0; x < width; ++x, w += n) {
    const Lanes* p = pairs + f.left[x];
    __m128i acc = round;
#pragma GCC unroll 8
    for (int k = 0; k < n; ++k)
      acc = _mm_add_epi32(acc, _mm_madd_epi16(load(p[2 * k]), load(w[k])));
    acc = _mm_srai_epi32(acc, kHorizontalShift);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x * 4), _mm_packs_epi32(acc, acc));
  }
}

void horizontalSSE2(const Lanes* pairs, int16_t* out, const Filter& f,
                    const std::vector<Lanes>& weightPairs, int64_t width) {
  const Lanes* w = weightPairs.data();
  switch ((f.taps + 1) / 2) {
    case 1:
      return horizontalPairs<1>(pairs, out, f, w, width);
    case 2:
      return horizontalPairs<2>(pairs, out, f, w, width);
    case 3:
      return horizontalPairs<3>(pairs, out, f, w, width);
    case 4:
      return horizontalPairs<4>(pairs, out, f, w, width);
    case 5:
      return horizontalPairs<5>(pairs, out, f, w, width);
    case 6:
      return horizontalPairs<6>(pairs, out, f, w, width);
    case 7:
      return horizontalPairs<7>(pairs, out, f, w, width);
    case 8:
      return horizontalPairs<8>(pairs, out, f, w, width);
    default:
      return horizontalPairs<0>(pairs, out, f, w, width);
  }
}

// Each output's weights as pairs (the last one padded with 0), ready for
// _mm_madd_epi16.
std::vector<Lanes> weightPairsOf(const Filter& f, int64_t outputs) {
  const int n = (f.taps + 1) / 2;
  std::vector<Lanes> pairs(static_cast<size_t>(outputs) * n);
  for (int64_t x = 0; x < outputs; ++x) {
    const int16_t* w = &f.weights[static_cast<size_t>(x) * f.taps];
    for (int k = 0; k < n; ++k) {
      store(pairs[static_cast<size_t>(x) * n + k],
            weightPair(w[2 * k], 2 * k + 1 < f.taps ? w[2 * k + 1] : int16_t{0}));
    }
  }
  return pairs;
}

// Rows are combined two at a time: rows 2k and 2k + 1 interleaved, so each
// multiply-add applies both of their weights. An odd last row pairs with a
// row of zeros.
template <int kPairs>
int64_t verticalPairs(const int16_t* const* rows, const Lanes* w, int pairs, uint8_t* out,
                      int64_t count) {
  const int n = kPairs > 0 ? kPairs : pairs;
  const __m128i zero = _mm_setzero_si128();
  const __m128i round = _mm_set1_epi32(1 << (kVerticalShift - 1));
  int64_t i = 0;
  for (; i + 8 <= count; i += 8) {
    __m128i lo = round, hi = round;
#pragma GCC unroll 8
    for (int k = 0; k < n; ++k) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * k] + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * k + 1] + i));
      const __m128i wp = load(w[k]);
      lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), wp));
      hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), wp));
    }
    lo = _mm_srai_epi32(lo, kVerticalShift);
    hi = _mm_srai_epi32(hi, kVerticalShift);
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(lo, hi), zero);
    // Spread each pixel's alpha over its four bytes, then cap the colour.
    __m128i alpha = _mm_srli_epi32(bytes, 24);
    alpha = _mm_or_si128(alpha, _mm_slli_epi32(alpha, 8));
    alpha = _mm_or_si128(alpha, _mm_slli_epi32(alpha, 16));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_min_epu8(bytes, alpha));
  }
  return i;
}

// `rows` holds taps + 1 entries, the last a row of zeros for odd counts.
void verticalSSE2(const int16_t* const* rows, const int16_t* w, int taps, uint8_t* out,
                  int64_t count, Lanes* weights) {
  const int pairs = (taps + 1) / 2;
  for (int k = 0; k < pairs; ++k) {
    store(weights[k], weightPair(w[2 * k], 2 * k + 1 < taps ? w[2 * k + 1] : int16_t{0}));
  }
  int64_t done = 0;
  switch (pairs) {
    case 1:
      done = verticalPairs<1>(rows, weights, pairs, out, count);
      break;
    case 2:
      done = verticalPairs<2>(rows, weights, pairs, out, count);
      break;
    case 3:
      done = verticalPairs<3>(rows, weights, pairs, out, count);
      break;
    case 4:
      done = verticalPairs<4>(rows, weights, pairs, out, count);
      break;
    case 5:
      done = verticalPairs<5>(rows, weights, pairs, out, count);
      break;
    case 6:
      done = verticalPairs<6>(rows, weights, pairs, out, count);
      break;
    case 7:
      done = verticalPairs<7>(rows, weights, pairs, out, count);
      break;
    case 8:
      done = verticalPairs<8>(rows, weights, pairs, out, count);
      break;
    default:
      done = verticalPairs<0>(rows, weights, pairs, out, count);
      break;
  }
  verticalScalar(rows, w, taps, out, done, count);
}
#endif

Image resampleWith(const Image& source, Size size, bool vectorised) {
  const int64_t dw = std::max<int64_t>(size.width, 1);
  const int64_t dh = std::max<int64_t>(size.height, 1);
  if (source.empty()) return Image::Create(dw, dh);
  const Filter fx = makeFilter(source.width(), dw);
  const Filter fy = makeFilter(source.height(), dh);
  Image out = Image::Create(dw, dh);

  // Horizontally filtered rows are made once each, as the vertical windows
  // reach them, into a ring of fy.taps rows: memory stays at a few rows
  // instead of a whole intermediate image.
  const int n = fy.taps;
  const size_t rowLen = static_cast<size_t>(dw) * 4;
  std::vector<int16_t> ring(rowLen * n);
  // One more row than taps: a row of zeros completes an odd last pair.
  const std::vector<int16_t> zeros(rowLen, 0);
  std::vector<const int16_t*> rows(n + 1, zeros.data());
  int64_t produced = 0;
#if defined(__SSE2__)
  std::vector<Lanes> pairRow;
  std::vector<Lanes> weightPairs;
  std::vector<Lanes> rowWeights(static_cast<size_t>(n + 1) / 2);
  if (vectorised) {
    pairRow.resize(static_cast<size_t>(source.width()));
    weightPairs = weightPairsOf(fx, dw);
  }
#else
  (void)vectorised;
#endif
  for (int64_t y = 0; y < dh; ++y) {
    const int64_t top = fy.left[y];
    produced = std::max(produced, top);
    for (; produced < top + n; ++produced) {
      int16_t* dest = ring.data() + static_cast<size_t>(produced % n) * rowLen;
#if defined(__SSE2__)
      if (vectorised) {
        pairLayout(source.row(produced), source.width(), pairRow.data());
        horizontalSSE2(pairRow.data(), dest, fx, weightPairs, dw);
        continue;
      }
#endif
      horizontalScalar(source.row(produced), dest, fx, dw);
    }
    for (int k = 0; k < n; ++k) rows[k] = ring.data() + static_cast<size_t>((top + k) % n) * rowLen;
    const int16_t* w = &fy.weights[static_cast<size_t>(y) * n];
#if defined(__SSE2__)
    if (vectorised) {
      verticalSSE2(rows.data(), w, n, out.row(y), static_cast<int64_t>(rowLen), rowWeights.data());
      continue;
    }
#endif
    verticalScalar(rows.data(), w, n, out.row(y), 0, static_cast<int64_t>(rowLen));
  }
  return out;
}

}  // namespace

double catmullRom(double d) {
  d = std::fabs(d);
  if (d < 1) return (1.5 * d - 2.5) * d * d + 1;
  if (d < 2) return ((-0.5 * d + 2.5) * d - 4) * d + 2;
  return 0;
}

Size scaledSize(Size size, int64_t max_edge) {
  const int64_t longest = std::max(size.width, size.height);
  if (max_edge <= 0 || longest <= max_edge) return size;
  const double scale = static_cast<double>(max_edge) / static_cast<double>(longest);
  // A sliver (say 9000 x 3) would truncate to no rows at all; one row is
  // the least an image can have and still be written.
  return {std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(size.width) * scale)),
          std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(size.height) * scale))};
}

Image downscale(Image image, int64_t max_edge) {
  const Size target = scaledSize(image.size(), max_edge);
  if (target == image.size()) return image;
  return resample(image, target);
}

Image resample(const Image& source, Size size) { return resampleWith(source, size, true); }

namespace detail {
Image resampleScalar(const Image& source, Size size) { return resampleWith(source, size, false); }
}  // namespace detail

}  // namespace preview
