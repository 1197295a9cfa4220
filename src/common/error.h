// Failures are values: an operation that can fail returns an Error beside its
// result. A default-constructed Error means success.
#pragma once

#include <string>
#include <utility>

namespace kivo {

// What kind of failure an Error is, for callers (and the page) that act on
// the kind rather than on the text. Most failures are kIo.
enum class ErrorCode {
  kIo,                // any other failure of the system or a library
  kNotFound,          // the file or folder does not exist
  kPermissionDenied,  // access refused, read-only file or file system
  kNoSpace,           // disk full or quota exceeded
  kIsDirectory,       // a folder (or another non-file) where a file was expected
  kInvalidArgument,   // the caller's input is unusable
  kTooLarge,          // over a size limit
  kNameTooLong,       // a file name or path over the system's limit
};

// The code's stable name as the page sees it: "io", "not_found",
// "permission_denied", "no_space", "is_directory", "invalid_argument",
// "too_large", "name_too_long".
const char* ErrorCodeName(ErrorCode code);

class Error {
 public:
  // Success.
  Error() = default;
  // A failure with the given text, of kind kIo.
  explicit Error(std::string message) : message_(std::move(message)), failed_(true) {}
  // A failure of the given kind.
  Error(ErrorCode code, std::string message)
      : message_(std::move(message)), code_(code), failed_(true) {}

  // True when this is a failure (as `err != nil` reads in other languages).
  explicit operator bool() const { return failed_; }
  bool ok() const { return !failed_; }

  // The failure's text; "<nil>" for success, as the logger shows it.
  const std::string& message() const {
    static const std::string kNil = "<nil>";
    return failed_ ? message_ : kNil;
  }

  // The failure's kind; kIo for success and for failures made from text only.
  ErrorCode code() const { return code_; }

 private:
  std::string message_;
  ErrorCode code_ = ErrorCode::kIo;
  bool failed_ = false;
};

// A value and the error of the operation that produced it. When `error` is
// set, `value` holds whatever the operation documents (usually its zero).
template <typename T>
struct Result {
  T value{};
  Error error;

  bool ok() const { return error.ok(); }
};

}  // namespace kivo
