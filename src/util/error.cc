/*
 * Builds error values from errno numbers and adds context to existing errors.
 */
#include "util/error.h"

#include <cerrno>
#include <cstring>

namespace util {

Error Error::FromErrno(std::string_view context, int err) {
  ErrorCode code = ErrorCode::kOther;
  // ENOTDIR counts too: a path that runs through a plain file leads to nothing.
  if (err == ENOENT || err == ENOTDIR) {
    code = ErrorCode::kNotFound;
  } else if (err == EACCES || err == EPERM) {
    code = ErrorCode::kPermissionDenied;
  }
  std::string text(context);
  if (!text.empty()) text += ": ";
  text += std::strerror(err);
  Error e(std::move(text), code);
  e.errno_ = err;
  return e;
}

Error Error::Wrap(std::string_view prefix) const {
  // Copying the whole object first carries code, errno and detail over.
  Error e = *this;
  e.message_ = std::string(prefix) + ": " + message_;
  return e;
}

}  // namespace util
