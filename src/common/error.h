// Failures are values: an operation that can fail returns an Error beside its
// result. A default-constructed Error means success.
#pragma once

#include <string>
#include <utility>

namespace kivo {

class Error {
 public:
  // Success.
  Error() = default;
  // A failure with the given text.
  explicit Error(std::string message) : message_(std::move(message)), failed_(true) {}

  // True when this is a failure (as `err != nil` reads in other languages).
  explicit operator bool() const { return failed_; }
  bool ok() const { return !failed_; }

  // The failure's text; "<nil>" for success, as the logger shows it.
  const std::string& message() const {
    static const std::string kNil = "<nil>";
    return failed_ ? message_ : kNil;
  }

 private:
  std::string message_;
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
