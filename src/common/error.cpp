/*
 * Turns an error kind into the fixed text handed out for it.
 */
#include "common/error.h"

namespace kivo {

const char* ErrorCodeName(ErrorCode code) {
  switch (code) {
    case ErrorCode::kNotFound: return "not_found";
    case ErrorCode::kPermissionDenied: return "permission_denied";
    case ErrorCode::kNoSpace: return "no_space";
    case ErrorCode::kIsDirectory: return "is_directory";
    case ErrorCode::kInvalidArgument: return "invalid_argument";
    case ErrorCode::kTooLarge: return "too_large";
    case ErrorCode::kNameTooLong: return "name_too_long";
    // Leaves the switch so that kIo and a value outside the enum share one non-null result.
    case ErrorCode::kIo: break;
  }
  return "io";
}

}  // namespace kivo
