// Entropy coding of a baseline JPEG with Huffman tables fitted to the
// picture, for the encoder in jpeg_writer.cc. libjpeg's own way to fit them
// (optimize_coding) keeps every quantised coefficient of the image and walks
// them all a second time, which more than doubles the encoder's time; this
// pass takes the coefficients once, as they are made, keeps only the
// symbols they code to, and writes the same tables and the same bytes.
#ifndef SYNC_ENGINE_PREVIEW_FITTED_HUFFMAN_H_
#define SYNC_ENGINE_PREVIEW_FITTED_HUFFMAN_H_

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace preview {

class FittedHuffman {
 public:
  FittedHuffman() = default;
  FittedHuffman(const FittedHuffman&) = delete;
  FittedHuffman& operator=(const FittedHuffman&) = delete;

  // Takes over the entropy coding of `cinfo`: call between
  // jpeg_start_compress and the first jpeg_write_scanlines of a
  // single-scan, sequential Huffman encode without restart markers, with
  // optimize_coding off. libjpeg then writes its headers without Huffman
  // tables and no entropy-coded data; this object keeps the symbols and
  // must outlive jpeg_finish_compress. Returns false (and takes nothing
  // over) for any other kind of encode.
  bool Install(jpeg_compress_struct* cinfo);

  // The whole file: `written` is what libjpeg wrote (from SOI to EOI), into
  // which go the tables fitted to the symbols, just before the scan, and
  // the scan's data coded with them. Empty when the pass failed (memory).
  std::string Assemble(std::string_view written);

 private:
  static boolean EncodeMCU(j_compress_ptr cinfo, JBLOCKROW* blocks);
  static void FinishPass(j_compress_ptr cinfo);

  void EncodeBlock(const JCOEF* block, int component);
  bool Reserve(size_t more);
  void Fit();
  std::string Tables() const;
  // Appends the scan's data, coded with the fitted tables.
  void AppendData(std::string& out) const;

  // Table slots: DC tables 0..3, then AC tables 4..7.
  static constexpr int kSlots = 8;

  jpeg_compress_struct* cinfo_ = nullptr;
  int components_ = 0;
  std::array<int, MAX_COMPS_IN_SCAN> dcSlot_{};
  std::array<int, MAX_COMPS_IN_SCAN> acSlot_{};
  std::array<int, MAX_COMPS_IN_SCAN> lastDC_{};
  // What each slot's symbols occur, with room for libjpeg's reserved 257th.
  std::array<std::array<long, 257>, kSlots> counts_{};
  std::array<bool, kSlots> used_{};
  std::array<JHUFF_TBL, kSlots> tables_{};
  // Each symbol in coding order: slot << 24 | symbol << 16 | extra bits.
  std::unique_ptr<uint32_t[]> symbols_;
  size_t count_ = 0;
  size_t capacity_ = 0;
  bool failed_ = false;
};

}  // namespace preview

#endif  // SYNC_ENGINE_PREVIEW_FITTED_HUFFMAN_H_
