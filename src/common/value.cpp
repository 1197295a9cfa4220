#include "common/value.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace kivo {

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

Value FromJson(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return Value();
    case nlohmann::json::value_t::boolean:
      return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      auto list = std::make_shared<ValueList>();
      list->reserve(j.size());
      for (const auto& e : j) list->push_back(FromJson(e));
      return Value(list);
    }
    case nlohmann::json::value_t::object: {
      auto map = std::make_shared<ValueMap>();
      for (const auto& [k, e] : j.items()) (*map)[k] = FromJson(e);
      return Value(map);
    }
    case nlohmann::json::value_t::binary:
      break;
  }
  return Value();
}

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

Result<Value> ParseJson(std::string_view text) {
  try {
    return {FromJson(nlohmann::json::parse(text)), Error()};
  } catch (const nlohmann::json::exception& e) {
    return {Value(), Error(e.what())};
  }
}

std::string ToJsonText(const Value& v) {
  return ToJson(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kivo
