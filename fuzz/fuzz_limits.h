// Limits the fuzz targets decode with: small enough that no input can make
// one run allocate more than a few tens of megabytes.
#ifndef SYNC_ENGINE_FUZZ_FUZZ_LIMITS_H_
#define SYNC_ENGINE_FUZZ_FUZZ_LIMITS_H_

#include "preview/image.h"

inline preview::DecodeOptions FuzzDecodeOptions() {
  preview::DecodeOptions options;
  options.max_pixels = int64_t{1} << 22;
  return options;
}

#endif  // SYNC_ENGINE_FUZZ_FUZZ_LIMITS_H_
