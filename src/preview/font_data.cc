#include "preview/font_data.h"

#include <cstddef>

// The build passes the font's absolute path as SYNC_ENGINE_FONT_FILE. The
// assembler copies the file into read-only data, which keeps a 760 KB blob
// out of the compiler's hands; the begin/end symbols bracket it.
#ifndef SYNC_ENGINE_FONT_FILE
#error "SYNC_ENGINE_FONT_FILE must name the font file to embed"
#endif

#if defined(__APPLE__)
#define SE_FONT_SECTION ".const_data\n"
#define SE_FONT_SYM(name) "_" #name
#else
#define SE_FONT_SECTION ".section .rodata\n"
#define SE_FONT_SYM(name) #name
#endif

__asm__(SE_FONT_SECTION
        ".balign 16\n"
        ".globl " SE_FONT_SYM(se_embedded_font_begin) "\n"
        SE_FONT_SYM(se_embedded_font_begin) ":\n"
        ".incbin \"" SYNC_ENGINE_FONT_FILE "\"\n"
        ".globl " SE_FONT_SYM(se_embedded_font_end) "\n"
        SE_FONT_SYM(se_embedded_font_end) ":\n"
        ".byte 0\n"
#if defined(__APPLE__)
        ".text\n"
#else
        ".previous\n"
#endif
);

extern "C" const unsigned char se_embedded_font_begin[];
extern "C" const unsigned char se_embedded_font_end[];

namespace preview {

std::string_view EmbeddedFontData() {
  return {reinterpret_cast<const char*>(se_embedded_font_begin),
          static_cast<size_t>(se_embedded_font_end - se_embedded_font_begin)};
}

}  // namespace preview
