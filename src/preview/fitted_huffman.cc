#include "preview/fitted_huffman.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <jpegint.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// libjpeg's own construction of an optimal table from symbol counts (the
// one its optimize_coding and jpegtran use), exported by every
// libjpeg-turbo though not declared in its public headers.
extern "C" void jpeg_gen_optimal_table(j_compress_ptr cinfo, JHUFF_TBL* htbl, long freq[]);

namespace preview {
namespace {

constexpr uint8_t kNaturalOrder[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

constexpr int kFirstACSlot = 4;
// A block codes to at most its 64 values, the zero runs before them and
// its end.
constexpr size_t kMostSymbolsOfABlock = 2 * DCTSIZE2;
constexpr uint8_t kEndOfBlock = 0x00;
constexpr uint8_t kZeroRun16 = 0xF0;

inline int bitLength(int v) {
  const unsigned a = static_cast<unsigned>(v < 0 ? -v : v);
  return a == 0 ? 0 : 32 - __builtin_clz(a);
}

// The value's low `bits` bits as the format codes it: negative values
// one less, in two's complement.
inline uint32_t extraBits(int v, int bits) {
  const int coded = v < 0 ? v - 1 : v;
  return static_cast<uint32_t>(coded) & ((1u << bits) - 1);
}

// Bit i set where coefficient i (zigzag order) is not zero.
inline uint64_t nonZeroMask(const int16_t* zz) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  uint64_t mask = 0;
  for (int i = 0; i < 64; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(zz + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(zz + i + 8));
    const __m128i zeros = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
    const uint32_t isZero = static_cast<uint32_t>(_mm_movemask_epi8(zeros));
    mask |= static_cast<uint64_t>(~isZero & 0xFFFFu) << i;
  }
  return mask;
#else
  uint64_t mask = 0;
  for (int i = 0; i < 64; ++i) mask |= static_cast<uint64_t>(zz[i] != 0) << i;
  return mask;
#endif
}

void putByte(std::string& out, uint8_t b) {
  out.push_back(static_cast<char>(b));
  // A 0xFF in entropy-coded data is followed by a zero byte so no decoder
  // takes it for a marker.
  if (b == 0xFF) out.push_back('\0');
}

// Huffman codes by symbol, built from a table's code lengths as the format
// assigns them (shortest first, in the order of the table's values).
struct Codes {
  uint16_t code[256] = {};
  uint8_t size[256] = {};
};

Codes codesOf(const JHUFF_TBL& t) {
  Codes c;
  uint32_t code = 0;
  int p = 0;
  for (int length = 1; length <= 16; ++length) {
    for (int i = 0; i < t.bits[length]; ++i, ++p, ++code) {
      c.code[t.huffval[p]] = static_cast<uint16_t>(code);
      c.size[t.huffval[p]] = static_cast<uint8_t>(length);
    }
    code <<= 1;
  }
  return c;
}

}  // namespace

bool FittedHuffman::Install(jpeg_compress_struct* cinfo) {
  if (cinfo->optimize_coding || cinfo->arith_code || cinfo->progressive_mode ||
      cinfo->restart_interval != 0 || cinfo->restart_in_rows != 0 || cinfo->entropy == nullptr ||
      cinfo->Ss != 0 || cinfo->Se != DCTSIZE2 - 1 || cinfo->Ah != 0 || cinfo->Al != 0 ||
      cinfo->comps_in_scan != cinfo->num_components || cinfo->comps_in_scan > MAX_COMPS_IN_SCAN) {
    return false;
  }
  for (int i = 0; i < cinfo->comps_in_scan; ++i) {
    const jpeg_component_info* comp = cinfo->cur_comp_info[i];
    JHUFF_TBL* dc = cinfo->dc_huff_tbl_ptrs[comp->dc_tbl_no];
    JHUFF_TBL* ac = cinfo->ac_huff_tbl_ptrs[comp->ac_tbl_no];
    if (dc == nullptr || ac == nullptr) return false;
    dcSlot_[i] = comp->dc_tbl_no;
    acSlot_[i] = kFirstACSlot + comp->ac_tbl_no;
    used_[dcSlot_[i]] = used_[acSlot_[i]] = true;
  }
  // The tables libjpeg holds are not the ones the data will use: it writes
  // none, and Assemble puts the fitted ones where it would have.
  for (int i = 0; i < cinfo->comps_in_scan; ++i) {
    const jpeg_component_info* comp = cinfo->cur_comp_info[i];
    cinfo->dc_huff_tbl_ptrs[comp->dc_tbl_no]->sent_table = TRUE;
    cinfo->ac_huff_tbl_ptrs[comp->ac_tbl_no]->sent_table = TRUE;
  }
  cinfo_ = cinfo;
  components_ = cinfo->comps_in_scan;
  // About one symbol for every four pixels at the qualities previews use;
  // reserved up front so the symbols seldom move.
  failed_ = !Reserve(static_cast<size_t>(cinfo->image_width) * cinfo->image_height / 4 + 1024);
  cinfo->client_data = this;
  cinfo->entropy->encode_mcu = &FittedHuffman::EncodeMCU;
  cinfo->entropy->finish_pass = &FittedHuffman::FinishPass;
  return true;
}

bool FittedHuffman::Reserve(size_t more) {
  if (count_ + more <= capacity_) return true;
  const size_t capacity = std::max(capacity_ * 2, count_ + more);
  // No exception may cross libjpeg's C frames: a failure is kept for
  // Assemble to report.
  std::unique_ptr<uint32_t[]> grown;
  try {
    grown = std::make_unique_for_overwrite<uint32_t[]>(capacity);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (count_ > 0) std::memcpy(grown.get(), symbols_.get(), count_ * sizeof(uint32_t));
  symbols_ = std::move(grown);
  capacity_ = capacity;
  return true;
}

boolean FittedHuffman::EncodeMCU(j_compress_ptr cinfo, JBLOCKROW* blocks) {
  auto* self = static_cast<FittedHuffman*>(cinfo->client_data);
  for (int b = 0; b < cinfo->blocks_in_MCU && !self->failed_; ++b) {
    if (!self->Reserve(kMostSymbolsOfABlock)) {
      self->failed_ = true;
      break;
    }
    self->EncodeBlock(blocks[b][0], cinfo->MCU_membership[b]);
  }
  return TRUE;
}

// The caller has reserved room for a block's symbols.
void FittedHuffman::EncodeBlock(const JCOEF* block, int component) {
  uint32_t* out = symbols_.get() + count_;
  const auto emit = [this, &out](int slot, int symbol, uint32_t extra) __attribute__((always_inline)) {
    ++counts_[slot][symbol];
    *out++ = static_cast<uint32_t>(slot) << 24 | static_cast<uint32_t>(symbol) << 16 | extra;
  };
  const int dc = block[0];
  const int diff = dc - lastDC_[component];
  lastDC_[component] = dc;
  const int dcBits = bitLength(diff);
  emit(dcSlot_[component], dcBits, extraBits(diff, dcBits));

  alignas(16) int16_t zz[DCTSIZE2];
  for (int k = 0; k < DCTSIZE2; ++k) zz[k] = block[kNaturalOrder[k]];
  uint64_t nonZero = nonZeroMask(zz) & ~uint64_t{1};
  const int ac = acSlot_[component];
  int last = 0;
  while (nonZero != 0) {
    const int k = __builtin_ctzll(nonZero);
    nonZero &= nonZero - 1;
    int run = k - last - 1;
    for (; run > 15; run -= 16) emit(ac, kZeroRun16, 0);
    const int bits = bitLength(zz[k]);
    emit(ac, run << 4 | bits, extraBits(zz[k], bits));
    last = k;
  }
  if (last != DCTSIZE2 - 1) emit(ac, kEndOfBlock, 0);
  count_ = static_cast<size_t>(out - symbols_.get());
}

void FittedHuffman::FinishPass(j_compress_ptr cinfo) {
  // Fitted here, inside the library's call, so that an error it raises
  // reaches the caller's setjmp like any other.
  static_cast<FittedHuffman*>(cinfo->client_data)->Fit();
}

void FittedHuffman::Fit() {
  if (failed_) return;
  for (int slot = 0; slot < kSlots; ++slot) {
    if (!used_[slot]) continue;
    std::memset(&tables_[slot], 0, sizeof tables_[slot]);
    jpeg_gen_optimal_table(cinfo_, &tables_[slot], counts_[slot].data());
  }
}

std::string FittedHuffman::Tables() const {
  // One segment a table, the DC table before the AC table of each
  // component in turn, as libjpeg writes its own fitted tables.
  std::string out;
  std::array<bool, kSlots> written{};
  const auto table = [&](int slot) {
    if (written[slot]) return;
    written[slot] = true;
    const JHUFF_TBL& t = tables_[slot];
    int count = 0;
    for (int l = 1; l <= 16; ++l) count += t.bits[l];
    const int length = 2 + 1 + 16 + count;
    out += '\xFF';
    out += '\xC4';
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xFF);
    out += static_cast<char>(slot >= kFirstACSlot ? 0x10 + slot - kFirstACSlot : slot);
    for (int l = 1; l <= 16; ++l) out += static_cast<char>(t.bits[l]);
    out.append(reinterpret_cast<const char*>(t.huffval), static_cast<size_t>(count));
  };
  for (int i = 0; i < components_; ++i) {
    table(dcSlot_[i]);
    table(acSlot_[i]);
  }
  return out;
}

void FittedHuffman::AppendData(std::string& out) const {
  std::array<Codes, kSlots> codes;
  for (int slot = 0; slot < kSlots; ++slot) {
    if (used_[slot]) codes[slot] = codesOf(tables_[slot]);
  }
  // Bits gather in the low end of `acc`; the 32 above the `fill` newest
  // go out at once, byte by byte only when one of them is 0xFF.
  uint64_t acc = 0;
  int fill = 0;
  for (size_t i = 0; i < count_; ++i) {
    const uint32_t s = symbols_[i];
    const int slot = static_cast<int>(s >> 24);
    const int symbol = static_cast<int>((s >> 16) & 0xFF);
    const int extra = slot >= kFirstACSlot ? (symbol & 15) : symbol;
    const Codes& c = codes[slot];
    const int size = c.size[symbol] + extra;
    acc = (acc << size) | (static_cast<uint64_t>(c.code[symbol]) << extra) | (s & 0xFFFF);
    fill += size;
    if (fill >= 32) {
      fill -= 32;
      const auto word = static_cast<uint32_t>(acc >> fill);
      const uint32_t inverted = ~word;
      if (((inverted - 0x01010101u) & ~inverted & 0x80808080u) == 0) {
        const char bytes[4] = {static_cast<char>(word >> 24), static_cast<char>(word >> 16),
                               static_cast<char>(word >> 8), static_cast<char>(word)};
        out.append(bytes, 4);
      } else {
        for (int shift = 24; shift >= 0; shift -= 8) putByte(out, static_cast<uint8_t>(word >> shift));
      }
    }
  }
  for (; fill >= 8; fill -= 8) putByte(out, static_cast<uint8_t>(acc >> (fill - 8)));
  if (fill > 0) {
    // The last byte is filled up with one bits.
    const int pad = 8 - fill;
    putByte(out, static_cast<uint8_t>(((acc << pad) | ((1u << pad) - 1)) & 0xFF));
  }
}

std::string FittedHuffman::Assemble(std::string_view written) {
  if (failed_ || cinfo_ == nullptr) return {};
  const auto at = [&](size_t i) { return static_cast<uint8_t>(written[i]); };
  // Segments after SOI up to the scan's header; libjpeg wrote the scan's
  // header last, then EOI.
  size_t pos = 2;
  while (pos + 4 <= written.size() && at(pos) == 0xFF && at(pos + 1) != 0xDA) {
    pos += 2 + (static_cast<size_t>(at(pos + 2)) << 8 | at(pos + 3));
  }
  if (pos + 4 > written.size() || at(pos) != 0xFF) return {};
  const size_t scanEnd = pos + 2 + (static_cast<size_t>(at(pos + 2)) << 8 | at(pos + 3));
  if (scanEnd + 2 != written.size() || at(scanEnd) != 0xFF || at(scanEnd + 1) != 0xD9) return {};
  std::string file;
  // Two bytes a symbol is ample at the qualities previews use.
  file.reserve(written.size() + 1024 + count_ * 2);
  file.append(written.substr(0, pos));
  file += Tables();
  file.append(written.substr(pos, scanEnd - pos));
  AppendData(file);
  file.append(written.substr(scanEnd));
  return file;
}

}  // namespace preview
