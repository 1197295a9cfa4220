// The dynamic value: null, boolean, integer, real, text, list or map, as the
// storage layer, the named operations and decoded JSON use it.
//
// Lists and maps are held by shared reference: copying a Value that holds a
// list or map shares it, so a row changed through one copy is changed for
// every holder. A list or map reference may be empty ("nil list", "nil map"),
// which is how an absent decoded JSON object or array is represented.
//
// Values are not synchronised; share them between threads only read-only.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace kivo {

class Value;
using ValueList = std::vector<Value>;
using ValueMap = std::map<std::string, Value>;
using ListRef = std::shared_ptr<ValueList>;
using MapRef = std::shared_ptr<ValueMap>;

class Value {
 public:
  enum class Kind { Null, Bool, Int, Real, Text, List, Map };

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  Value(bool b) : v_(b) {}  // NOLINT
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T i) : v_(static_cast<int64_t>(i)) {}  // NOLINT
  Value(double d) : v_(d) {}                   // NOLINT
  Value(const char* s) : v_(std::string(s)) {}  // NOLINT
  Value(std::string s) : v_(std::move(s)) {}    // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(ListRef l) : v_(std::move(l)) {}             // NOLINT
  Value(MapRef m) : v_(std::move(m)) {}              // NOLINT
  // Makes a new shared list / map holding a copy of the given elements.
  Value(ValueList l) : v_(std::make_shared<ValueList>(std::move(l))) {}  // NOLINT
  Value(ValueMap m) : v_(std::make_shared<ValueMap>(std::move(m))) {}    // NOLINT

  // A new, empty shared list or map.
  static Value NewList() { return Value(std::make_shared<ValueList>()); }
  static Value NewMap() { return Value(std::make_shared<ValueMap>()); }
  // A list or map value whose reference is empty (a nil list or map).
  static Value NilList() { return Value(ListRef()); }
  static Value NilMap() { return Value(MapRef()); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_text() const { return kind() == Kind::Text; }

  // Typed access; each returns nullptr when the value is of another kind.
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const int64_t* as_int() const { return std::get_if<int64_t>(&v_); }
  const double* as_real() const { return std::get_if<double>(&v_); }
  const std::string* as_text() const { return std::get_if<std::string>(&v_); }
  // For List / Map kinds: the shared reference (possibly empty); nullptr when
  // the value is of another kind.
  const ListRef* as_list() const { return std::get_if<ListRef>(&v_); }
  const MapRef* as_map() const { return std::get_if<MapRef>(&v_); }

  // The list's / map's elements, or nullptr when this is not a list / map or
  // its reference is empty.
  ValueList* list() const;
  ValueMap* map() const;

  // Equal when kind and value are equal: the integer 1 does not equal the
  // text "1". Lists and maps are equal when they share the same storage.
  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }
  // A strict order over all values (kind first), for use as a map key.
  friend bool operator<(const Value& a, const Value& b) { return a.v_ < b.v_; }

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, ListRef, MapRef> v_;
};

// Default text form: text unchanged; an integer in decimal; a real in the
// shortest decimal form that reads back as the same double; true / false;
// null as "<nil>"; a list as "[" elements separated by single spaces "]"; a
// map as "map[" key:value pairs in key order separated by spaces "]".
std::string ToText(const Value& v);
void AppendText(std::string* out, const Value& v);

// Shortest decimal text of a double that reads back as the same value
// (a whole real has no fractional part).
std::string FormatReal(double d);

// How deeply ParseJson nests lists and maps unless told otherwise.
inline constexpr size_t kMaxJsonDepth = 512;

// Decodes JSON text into a Value. Every JSON number becomes a real; of
// repeated keys in an object the last one counts. Nesting deeper than
// `max_depth` lists and maps is refused. The decoding uses no recursion, so
// any input is safe for the stack. On failure returns a null Value and an
// error with the parser's message (or saying the nesting is too deep).
// Any thread.
Result<Value> ParseJson(std::string_view text, size_t max_depth = kMaxJsonDepth);

// Encodes a Value as JSON text. Nil lists and maps become null.
std::string ToJsonText(const Value& v);

}  // namespace kivo
