#include "preview/jpeg_source.h"

#include <jerror.h>

#include <cstddef>
#include <cstdio>

#include "preview/jpeg_error.h"

namespace preview {
namespace {

// A few reads per megabyte of file; small beside the pixels decoded.
constexpr size_t kChunk = size_t{64} << 10;

}  // namespace

JpegSource::JpegSource(const ByteSource& source, uint64_t offset)
    : manager_{{}, this}, source_(source), next_(offset), buffer_(std::make_unique_for_overwrite<JOCTET[]>(kChunk)), message_{} {}

JpegSource& JpegSource::of(j_decompress_ptr cinfo) {
  return *reinterpret_cast<Manager*>(cinfo->src)->self;
}

void JpegSource::Attach(j_decompress_ptr cinfo) {
  manager_.pub.init_source = initSource;
  manager_.pub.fill_input_buffer = fillInputBuffer;
  manager_.pub.skip_input_data = skipInputData;
  manager_.pub.resync_to_restart = jpeg_resync_to_restart;
  manager_.pub.term_source = termSource;
  manager_.pub.next_input_byte = nullptr;
  manager_.pub.bytes_in_buffer = 0;
  cinfo->src = &manager_.pub;
}

void JpegSource::initSource(j_decompress_ptr) {}
void JpegSource::termSource(j_decompress_ptr) {}

long JpegSource::readChunk() {
  auto got = source_.ReadAt(next_, buffer_.get(), kChunk);
  if (!got) {
    std::snprintf(message_, sizeof message_, "%s", got.error().message().c_str());
    return -1;
  }
  next_ += *got;
  return static_cast<long>(*got);
}

boolean JpegSource::fillInputBuffer(j_decompress_ptr cinfo) {
  JpegSource* self = &of(cinfo);
  // No object with a destructor is alive below: both exits may longjmp.
  const long got = self->readChunk();
  if (got < 0) JpegFail(reinterpret_cast<j_common_ptr>(cinfo), self->message_);
  self->manager_.pub.next_input_byte = self->buffer_.get();
  self->manager_.pub.bytes_in_buffer = static_cast<size_t>(got);
  if (got == 0) {
    // As libjpeg's own sources do: warn, then end the stream with an EOI.
    WARNMS(cinfo, JWRN_JPEG_EOF);
    self->buffer_[0] = 0xFF;
    self->buffer_[1] = JPEG_EOI;
    self->manager_.pub.bytes_in_buffer = 2;
  }
  return TRUE;
}

void JpegSource::skipInputData(j_decompress_ptr cinfo, long num_bytes) {
  if (num_bytes <= 0) return;
  JpegSource* self = &of(cinfo);
  const auto skip = static_cast<size_t>(num_bytes);
  if (skip <= self->manager_.pub.bytes_in_buffer) {
    self->manager_.pub.next_input_byte += skip;
    self->manager_.pub.bytes_in_buffer -= skip;
    return;
  }
  // Past what is buffered: the next fill reads from beyond the skipped bytes.
  self->next_ += skip - self->manager_.pub.bytes_in_buffer;
  self->manager_.pub.next_input_byte = nullptr;
  self->manager_.pub.bytes_in_buffer = 0;
}

}  // namespace preview
