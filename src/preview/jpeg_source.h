// libjpeg's input read from a ByteSource a chunk at a time: a decode holds
// one chunk of the file, and whatever follows the image's end is not read.
#ifndef SYNC_ENGINE_PREVIEW_JPEG_SOURCE_H_
#define SYNC_ENGINE_PREVIEW_JPEG_SOURCE_H_

#include <cstdint>
#include <cstdio>
#include <memory>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "preview/byte_source.h"

namespace preview {

class JpegSource {
 public:
  // Reads `source` from `offset` on; `source` must outlive this object.
  JpegSource(const ByteSource& source, uint64_t offset);
  JpegSource(const JpegSource&) = delete;
  JpegSource& operator=(const JpegSource&) = delete;

  // Makes this the input of `cinfo`, which must not outlive it. A read that
  // fails ends the decode through the error manager (see jpeg_error.h) with
  // the read's message; data that end before the image does raise libjpeg's
  // end-of-file warning, as its own sources do.
  void Attach(j_decompress_ptr cinfo);

 private:
  static void initSource(j_decompress_ptr cinfo);
  static boolean fillInputBuffer(j_decompress_ptr cinfo);
  static void skipInputData(j_decompress_ptr cinfo, long num_bytes);
  static void termSource(j_decompress_ptr cinfo);
  // Reads the next chunk into buffer_: its length, 0 at the end of the
  // data, -1 (with message_ set) when the read fails.
  long readChunk();

  // What libjpeg is given: its manager first, so that the pointer it hands
  // back leads here.
  struct Manager {
    jpeg_source_mgr pub;
    JpegSource* self;
  };
  static JpegSource& of(j_decompress_ptr cinfo);

  Manager manager_;
  const ByteSource& source_;
  uint64_t next_;  // where the next chunk starts
  std::unique_ptr<JOCTET[]> buffer_;
  char message_[JMSG_LENGTH_MAX];
};

}  // namespace preview

#endif  // SYNC_ENGINE_PREVIEW_JPEG_SOURCE_H_
