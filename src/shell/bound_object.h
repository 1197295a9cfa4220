// The bound object: named methods the page calls with JSON arguments and whose
// results come back as a promise. Platform-neutral; the backend only calls
// BoundObject::Call.
//
// A method is bound from a C++ callable. Argument types: std::string, bool,
// integers, double, nlohmann::json (any value), FilePath (a path, see below).
// Result types:
//   void                -> resolves with null
//   kivo::Result<T>     -> rejects with the error (its code's name and its text)
//                          when set, else resolves with T
//   kivo::Error         -> rejects with the error when set, else resolves with null
//   T                   -> resolves with T
// T is converted with nlohmann::ordered_json (std::optional<U> gives null when
// empty; FilePath gives its page text), so objects keep the order in which
// their keys were written. Results are moved, not copied, into the reply.
// A wrong argument count or type rejects with kBadArguments and a message
// naming the method; an unknown method with kUnknownMethod.
//
// Paths. A file name on this system is any sequence of bytes, while the page
// only holds Unicode text. Paths therefore travel in a reversible text form
// (PathToPage / PathFromPage): valid UTF-8 stays as it is, and every byte that
// is not part of valid UTF-8 becomes the private-use character U+10FF00 + the
// byte (U+10FF80 to U+10FFFF). A literal character of that range in a name
// is carried byte by byte the same way, so that the form is unambiguous. The
// page's host wrapper (kivo-host.js) knows the form, e.g. to build the raw
// bytes of a file URL. Bound methods receive and return paths as FilePath;
// the strings of event values are carried in this form too (EmitEvent).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"

namespace kivo::shell {

// Codes of calls the page made wrongly, beside ErrorCodeName's codes of
// failures of the method itself.
inline constexpr const char* kUnknownMethod = "unknown_method";  // no such method
inline constexpr const char* kBadArguments = "bad_arguments";    // wrong count or type
inline constexpr const char* kInternal = "internal";             // the method threw

// What a call produced: resolve with `value`, or reject with `code` (a stable
// name the page can act on) and the text `error`. Results keep the key order
// of the objects they were built from.
struct CallOutcome {
  bool ok = true;
  nlohmann::ordered_json value;
  std::string code;
  std::string error;

  static CallOutcome Resolve(nlohmann::ordered_json v) { return {true, std::move(v), {}, {}}; }
  static CallOutcome Reject(std::string code, std::string e) {
    return {false, nullptr, std::move(code), std::move(e)};
  }
  // Rejects with the failure `err`: its code's name and its text.
  static CallOutcome Reject(const Error& err) {
    return Reject(ErrorCodeName(err.code()), err.message());
  }
};

// The page's text form of the raw path bytes `raw` (see above). Always valid
// UTF-8; PathFromPage(PathToPage(x)) == x for every byte string x.
std::string PathToPage(std::string_view raw);
// The raw path bytes of the page's text form `text`: each character
// U+10FF80..U+10FFFF becomes its byte, everything else stays as it is.
std::string PathFromPage(std::string_view text);

// A bound argument or result that is a file-system path: `raw` holds the
// path's bytes; on the page it is the text PathToPage(raw).
struct FilePath {
  std::string raw;
};
// A FilePath as JSON: its page text (also inside lists and optionals).
inline void to_json(nlohmann::ordered_json& j, const FilePath& p) { j = PathToPage(p.raw); }
inline void to_json(nlohmann::json& j, const FilePath& p) { j = PathToPage(p.raw); }

namespace internal {

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<kivo::Result<T>> : std::true_type {};

// Takes `v` over (a large text result is moved, not copied).
template <typename T>
nlohmann::ordered_json ToJson(T v) {
  return nlohmann::ordered_json(std::move(v));
}
template <typename T>
nlohmann::ordered_json ToJson(std::optional<T> v) {
  return v ? ToJson(std::move(*v)) : nlohmann::ordered_json(nullptr);
}

// Converts one JSON argument; false when its type does not fit.
template <typename T>
bool FromJsonArg(const nlohmann::json& j, T* out) {
  using U = std::decay_t<T>;
  if constexpr (std::is_same_v<U, std::string>) {
    if (!j.is_string()) return false;
    *out = j.get<std::string>();
  } else if constexpr (std::is_same_v<U, FilePath>) {
    if (!j.is_string()) return false;
    out->raw = PathFromPage(j.get_ref<const std::string&>());
  } else if constexpr (std::is_same_v<U, bool>) {
    if (!j.is_boolean()) return false;
    *out = j.get<bool>();
  } else if constexpr (std::is_integral_v<U>) {
    if (j.is_number_integer() || j.is_number_unsigned()) {
      *out = j.get<U>();
    } else if (j.is_number_float()) {
      double d = j.get<double>();
      if (d != static_cast<double>(static_cast<int64_t>(d))) return false;
      *out = static_cast<U>(d);
    } else {
      return false;
    }
  } else if constexpr (std::is_floating_point_v<U>) {
    if (!j.is_number()) return false;
    *out = j.get<U>();
  } else if constexpr (std::is_same_v<U, nlohmann::json>) {
    *out = j;
  } else {
    static_assert(sizeof(U) == 0, "unsupported bound argument type");
  }
  return true;
}

const char* JsonTypeName(const nlohmann::json& j);

}  // namespace internal

class BoundObject {
 public:
  using Handler = std::function<CallOutcome(const nlohmann::json& args)>;

  // Binds `fn` under `name`. Not thread-safe: bind everything before Run().
  template <typename R, typename... A>
  void Bind(const std::string& name, std::function<R(A...)> fn) {
    methods_[name] = [name, fn = std::move(fn)](const nlohmann::json& args) -> CallOutcome {
      constexpr size_t kArity = sizeof...(A);
      if (!args.is_array() || args.size() != kArity) {
        return CallOutcome::Reject(kBadArguments, name + ": expects " + std::to_string(kArity) +
                                   " argument(s), got " +
                                   std::to_string(args.is_array() ? args.size() : 0));
      }
      std::tuple<std::decay_t<A>...> values;
      std::string bad;
      auto convert = [&]<size_t... I>(std::index_sequence<I...>) {
        ((bad.empty() && !internal::FromJsonArg(args[I], &std::get<I>(values))
              ? (bad = "argument " + std::to_string(I + 1) + " has the wrong type (" +
                       internal::JsonTypeName(args[I]) + ")",
                 0)
              : 0),
         ...);
      };
      convert(std::index_sequence_for<A...>{});
      if (!bad.empty()) return CallOutcome::Reject(kBadArguments, name + ": " + bad);
      if constexpr (std::is_void_v<R>) {
        std::apply(fn, std::move(values));
        return CallOutcome::Resolve(nullptr);
      } else if constexpr (std::is_same_v<R, kivo::Error>) {
        kivo::Error err = std::apply(fn, std::move(values));
        if (err) return CallOutcome::Reject(err);
        return CallOutcome::Resolve(nullptr);
      } else if constexpr (internal::IsResult<R>::value) {
        R r = std::apply(fn, std::move(values));
        if (r.error) return CallOutcome::Reject(r.error);
        return CallOutcome::Resolve(internal::ToJson(std::move(r.value)));
      } else {
        return CallOutcome::Resolve(internal::ToJson(std::apply(fn, std::move(values))));
      }
    };
  }

  // Binds a member function of `obj`, which must outlive this BoundObject.
  template <typename C, typename R, typename... A>
  void Bind(const std::string& name, C* obj, R (C::*method)(A...)) {
    Bind(name, std::function<R(A...)>(
                   [obj, method](A... a) { return (obj->*method)(std::forward<A>(a)...); }));
  }

  // Runs the method `method` with `args` (a JSON array). Rejects when no such
  // method exists. Any thread; methods may run concurrently.
  CallOutcome Call(const std::string& method, const nlohmann::json& args) const;

  std::vector<std::string> Names() const;

 private:
  std::map<std::string, Handler> methods_;
};

}  // namespace kivo::shell
