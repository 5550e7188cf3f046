// Decodes a JPEG stream to RGBA pixels with libjpeg-turbo.
#ifndef SYNC_ENGINE_PREVIEW_JPEG_DECODE_H_
#define SYNC_ENGINE_PREVIEW_JPEG_DECODE_H_

#include <string_view>

#include "preview/byte_source.h"
#include "preview/image.h"
#include "preview/jpeg_header.h"
#include "util/error.h"

namespace preview {

// Decodes the JPEG stream that starts at data[0]; bytes after its EOI are
// ignored. The frame must pass ReadJPEGHeader. With options.min_long_edge
// set, decodes at the smallest n/8 scale whose longer side still reaches it.
// A stream that ends before its image is complete is an error (not an image
// padded with grey); other recoverable libjpeg warnings, such as stray bytes
// between markers, are accepted.
util::Result<Image> DecodeJPEG(std::string_view data, const DecodeOptions& options = {});
// The same for the stream that starts at `offset` of `source`, read a chunk
// at a time up to its end.
util::Result<Image> DecodeJPEG(const ByteSource& source, uint64_t offset,
                               const DecodeOptions& options);

// The n of the n/8 scale DecodeJPEG picks for an image of width x height.
int JPEGScaleNumerator(int64_t width, int64_t height, int64_t min_long_edge);

// What DecodeJPEG with `options` delivers for the frame `header` describes,
// and holds beside it: a progressive frame keeps every coefficient of the
// whole image until its last scan, a sequential one only a few rows.
DecodePlan PlanJPEG(const JPEGHeader& header, const DecodeOptions& options);

}  // namespace preview

#endif  // SYNC_ENGINE_PREVIEW_JPEG_DECODE_H_
