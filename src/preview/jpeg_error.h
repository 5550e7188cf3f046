// libjpeg reports errors by calling back; this turns them into a longjmp to
// the caller's setjmp with the library's own message kept.
#ifndef SYNC_ENGINE_PREVIEW_JPEG_ERROR_H_
#define SYNC_ENGINE_PREVIEW_JPEG_ERROR_H_

#include <csetjmp>
#include <cstdio>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace preview {

struct JpegErrorManager {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Formats the library's message into the manager and jumps to its setjmp.
[[noreturn]] void JpegErrorExit(j_common_ptr cinfo);

// Keeps `message` as the error's text and jumps to the caller's setjmp, for
// failures met outside the library (a read, a limit of ours).
[[noreturn]] void JpegFail(j_common_ptr cinfo, const char* message);

// Fills `err` with the standard manager, JpegErrorExit as the error exit and
// `emit_message` for warnings and traces. The caller sets err.jump with
// setjmp in its own frame before calling into the library.
jpeg_error_mgr* InstallJpegErrors(JpegErrorManager& err, void (*emit_message)(j_common_ptr, int));

}  // namespace preview

#endif  // SYNC_ENGINE_PREVIEW_JPEG_ERROR_H_
