// The HEIF/AVIF decoder on arbitrary bytes: the box checks, the header,
// a full decode within the fuzz limits, the EXIF item and the capture time.
// The decoding functions are called directly, so mutations that break the
// "ftyp" brand still reach libheif. Seeds (fuzz/corpus/heif) are tiny files
// made as testdata/images/heif/make.sh makes the fixtures: a plain HEIC and
// AVIF, an AVIF with alpha, a 10-bit AVIF and a 2 x 2 grid with "irot" and
// EXIF.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_limits.h"
#include "preview/captured_at.h"
#include "preview/codec_formats.h"
#include "preview/heif_preflight.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view view(reinterpret_cast<const char*>(data), size);
  const preview::MemorySource bytes(view);
  (void)preview::preflightHEIF(bytes);
  auto header = preview::codec::heifSize(bytes);
  auto image = preview::codec::decodeHEIF(bytes, FuzzDecodeOptions());
  // Whatever decodes has exactly the size its header gave.
  if (image && (!header || image->size() != *header)) __builtin_trap();
  (void)preview::codec::heifExif(bytes);
  (void)preview::capturedAtOfSource(bytes);
  return 0;
}
