// The embedded-JPEG scan and the RAW decoder's answers, on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_limits.h"
#include "preview/embedded.h"
#include "preview/jpeg_header.h"
#include "preview/raw_decoder.h"

// Every reader gets the same whole input and its result is dropped, so only a crash or sanitizer
// report fails a run; the full decode gets max_pixels 1 << 22, or 4194304.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Borrows the caller's buffer without a copy or a terminating NUL, so size is the only bound the
  // readers have.
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)preview::ReadJPEGHeader(bytes);
  (void)preview::largestEmbeddedJPEGOffset(bytes);
  (void)preview::rawBoundsOfBytes(bytes);
  (void)preview::rawOrientationOfBytes(bytes);
  (void)preview::rawDecodeBytes(bytes, FuzzDecodeOptions());
  return 0;
}
