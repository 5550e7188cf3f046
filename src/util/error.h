// Error values handed back up the call chain instead of exceptions.
#ifndef SYNC_ENGINE_UTIL_ERROR_H_
#define SYNC_ENGINE_UTIL_ERROR_H_

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace util {

// Broad classes a caller may test for without parsing the text.
enum class ErrorCode {
  kOther,
  kEndOfInput,        // a stream has no more data
  kCancelled,         // the operation was cancelled (signal, shutdown)
  kNotFound,          // a file, row or remote object does not exist
  kPermissionDenied,  // the operating system refused access
  kInvalidArgument,   // the caller's input is malformed
  kUnsupported,       // a format or feature this build cannot handle
  kChanged,           // a file changed while it was read: what was read is of no version
  kIncomplete,        // a transfer stopped part-way; what the other side stored still counts
};

// Extra typed information that survives wrapping (an HTTP status, say).
// Subclasses are immutable once attached.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

// An error's text plus its class, an optional errno and an optional detail.
// Wrap() prefixes the text and keeps everything else, so callers can still
// find the detail in a wrapped error.
class Error {
 public:
  explicit Error(std::string message, ErrorCode code = ErrorCode::kOther)
      : message_(std::move(message)), code_(code) {}

  // An error from a failed system call: "<context>: <strerror(err)>", classed by errno.
  static Error FromErrno(std::string_view context, int err);

  const std::string& message() const { return message_; }
  ErrorCode code() const { return code_; }
  int sys_errno() const { return errno_; }

  bool Is(ErrorCode code) const { return code_ == code; }

  // "<prefix>: <message>", same code, errno and detail.
  Error Wrap(std::string_view prefix) const;

  // The same error in another class.
  Error WithCode(ErrorCode code) const {
    Error e = *this;
    e.code_ = code;
    return e;
  }

  // The same error with another text.
  Error WithMessage(std::string message) const {
    Error e = *this;
    e.message_ = std::move(message);
    return e;
  }

  Error WithDetail(std::shared_ptr<const ErrorDetail> detail) const {
    Error e = *this;
    e.detail_ = std::move(detail);
    return e;
  }

  // The attached detail when it is a T, else nullptr.
  template <class T>
  const T* Find() const {
    return dynamic_cast<const T*>(detail_.get());
  }

 private:
  std::string message_;
  ErrorCode code_;
  int errno_ = 0;
  std::shared_ptr<const ErrorDetail> detail_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorCode code = ErrorCode::kOther) {
  return std::unexpected<Error>(Error(std::move(message), code));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace util

#endif  // SYNC_ENGINE_UTIL_ERROR_H_
