/*
 * Both exits get back to the whole JpegErrorManager by casting cinfo->err, which holds because pub
 * is its first member; they store the text before jumping.
 */
#include "preview/jpeg_error.h"

namespace preview {

void JpegErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void JpegFail(j_common_ptr cinfo, const char* message) {
  auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  // Text longer than the array is cut, still terminated.
  std::snprintf(err->message, sizeof err->message, "%s", message);
  std::longjmp(err->jump, 1);
}

jpeg_error_mgr* InstallJpegErrors(JpegErrorManager& err, void (*emit_message)(j_common_ptr, int)) {
  jpeg_error_mgr* pub = jpeg_std_error(&err.pub);
  err.pub.error_exit = JpegErrorExit;
  err.pub.emit_message = emit_message;
  err.message[0] = '\0';
  return pub;
}

}  // namespace preview
