/*
 * Converts dynamic values to display text and to and from JSON. Decoding feeds parser events to a
 * builder that attaches each value to the innermost open container and keeps the open ones on its
 * own stack. Encoding first copies the value into a JSON tree of the library and then prints that.
 * Both output paths walk lists and maps recursively, so a container that holds itself would never
 * finish.
 */
#include "common/value.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

namespace kivo {

// Two cases give nullptr: another kind, and a list whose shared reference is empty. The elements
// are mutable even through a const Value, because they belong to the shared storage.
ValueList* Value::list() const {
  const ListRef* l = as_list();
  return l ? l->get() : nullptr;
}

ValueMap* Value::map() const {
  const MapRef* m = as_map();
  return m ? m->get() : nullptr;
}

std::string FormatReal(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision, to_chars picks the shortest text that reads back the same: 3.0 gives "3"
  // and 0.1 gives "0.1". It writes no terminating zero, hence the explicit end below.
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

void AppendText(std::string* out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out->append("<nil>");
      return;
    case Value::Kind::Bool:
      out->append(*v.as_bool() ? "true" : "false");
      return;
    case Value::Kind::Int:
      out->append(std::to_string(*v.as_int()));
      return;
    case Value::Kind::Real:
      out->append(FormatReal(*v.as_real()));
      return;
    case Value::Kind::Text:
      out->append(*v.as_text());
      return;
    case Value::Kind::List: {
      out->push_back('[');
      // A nil list prints as "[]", just like an empty one; only the JSON form tells them apart.
      if (const ValueList* l = v.list()) {
        bool first = true;
        for (const Value& e : *l) {
          if (!first) out->push_back(' ');
          first = false;
          AppendText(out, e);
        }
      }
      out->push_back(']');
      return;
    }
    case Value::Kind::Map: {
      out->append("map[");
      if (const ValueMap* m = v.map()) {
        bool first = true;
        for (const auto& [k, e] : *m) {
          if (!first) out->push_back(' ');
          first = false;
          out->append(k);
          out->push_back(':');
          AppendText(out, e);
        }
      }
      out->push_back(']');
      return;
    }
  }
}

std::string ToText(const Value& v) {
  std::string out;
  AppendText(&out, v);
  return out;
}

namespace {

// Builds a Value straight from the parser's events, with an explicit stack of
// open lists and maps, so that deep nesting costs heap, not call frames, and
// stops at `max_depth`.
class ValueBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ValueBuilder(size_t max_depth) : max_depth_(max_depth) {}

  Value root;
  std::string error;

  bool null() override { return Put(Value()); }
  bool boolean(bool b) override { return Put(Value(b)); }
  // Whole numbers beyond 2^53 can be rounded here: 9007199254740993 becomes 9007199254740992.
  bool number_integer(number_integer_t i) override { return Put(Value(static_cast<double>(i))); }
  bool number_unsigned(number_unsigned_t u) override {
    return Put(Value(static_cast<double>(u)));
  }
  bool number_float(number_float_t d, const string_t&) override { return Put(Value(d)); }
  bool string(string_t& s) override { return Put(Value(std::move(s))); }
  bool binary(binary_t&) override { return Put(Value()); }
  bool start_object(std::size_t) override { return Open(Value::NewMap()); }
  bool key(string_t& k) override {
    // One pending key is enough for any depth: Place uses it up before a nested object can bring
    // its own. In {"a":{"b":1}} the inner map is stored under "a" before "b" arrives.
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Value::NewList()); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // Returning false stops the parser; the first message is kept.
    if (error.empty()) error = ex.what();
    return false;
  }

 private:
  // Adds a finished value to the innermost open list or map, or makes it the
  // root. Returns the slot's Value so an opened container can be tracked.
  Value* Place(Value v) {
    if (open_.empty()) {
      root = std::move(v);
      return &root;
    }
    Value& top = open_.back();
    if (ValueList* l = top.list()) {
      l->push_back(std::move(v));
      return &l->back();
    }
    // Only Open fills the stack, with non-nil lists and maps, so a top that is no list has a map
    // to dereference. A repeated key finds its old slot and overwrites it: {"a":1,"a":2} leaves 2.
    Value& slot = (*top.map())[key_];
    slot = std::move(v);
    return &slot;
  }
  bool Put(Value v) {
    Place(std::move(v));
    return true;
  }
  bool Open(Value container) {
    // Checked before the push: with a limit of 2, "[[" passes and the third "[" is refused. A
    // limit of 0 still admits a plain number or text.
    if (open_.size() >= max_depth_) {
      error = "json: nesting deeper than " + std::to_string(max_depth_) + " levels";
      return false;
    }
    // Lists and maps are shared references: the copy on the stack and the
    // one placed in the parent are the same container.
    Place(container);
    open_.push_back(std::move(container));
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }

  size_t max_depth_;
  std::vector<Value> open_;
  std::string key_;
};

// Copies the whole value, one call frame per nesting level.
nlohmann::json ToJson(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return nullptr;
    case Value::Kind::Bool:
      return *v.as_bool();
    case Value::Kind::Int:
      return *v.as_int();
    case Value::Kind::Real:
      return *v.as_real();
    case Value::Kind::Text:
      return *v.as_text();
    case Value::Kind::List: {
      const ValueList* l = v.list();
      // A nil list becomes null, while an empty one becomes [].
      if (!l) return nullptr;
      nlohmann::json arr = nlohmann::json::array();
      for (const Value& e : *l) arr.push_back(ToJson(e));
      return arr;
    }
    case Value::Kind::Map: {
      const ValueMap* m = v.map();
      if (!m) return nullptr;
      nlohmann::json obj = nlohmann::json::object();
      for (const auto& [k, e] : *m) obj[k] = ToJson(e);
      return obj;
    }
  }
  return nullptr;
}

}  // namespace

Result<Value> ParseJson(std::string_view text, size_t max_depth) {
  ValueBuilder builder(max_depth);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &builder);
  } catch (const nlohmann::json::exception& e) {
    if (builder.error.empty()) builder.error = e.what();
  }
  if (!ok) {
    if (builder.error.empty()) builder.error = "json: the text cannot be decoded";
    // The root may already hold part of the input, as with "1 2", where the error comes after the
    // 1; a null Value is returned instead.
    return {Value(), Error(builder.error)};
  }
  return {std::move(builder.root), Error()};
}

std::string ToJsonText(const Value& v) {
  // Compact output with non-ASCII characters left as they are. The replace handler puts U+FFFD in
  // place of invalid UTF-8, where the default would throw. NaN and infinities come out as null.
  return ToJson(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kivo
