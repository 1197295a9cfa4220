/*
 * Turns file paths into valid UTF-8 for the page and back without loss, calls bound methods by
 * name and builds menu items. PathToPage copies valid sequences and replaces other bytes with
 * private-use escape characters, which PathFromPage turns back into the same bytes.
 * BoundObject::Call looks up a handler in methods_ and returns its outcome, or a rejection for an
 * unknown name.
 */
#include "shell/bound_object.h"
#include "shell/shell.h"

namespace kivo::shell {

namespace {

// Private-use characters U+10FF80..U+10FFFF stand for the bytes 0x80..0xFF.
constexpr uint32_t kByteEscapeBase = 0x10FF00;

// The length of the valid UTF-8 sequence at the start of `s` (1 to 4), and
// its code point in `*cp`; 0 when it is not valid (truncated, overlong, a
// surrogate, beyond U+10FFFF).
size_t Utf8Sequence(std::string_view s, uint32_t* cp) {
  // Plain char may be signed, so without the cast bytes from 0x80 up could turn negative and break
  // the comparisons. The first read needs a non-empty s, which both callers ensure.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t len;
  uint32_t min;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, min = 0x80, *cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, min = 0x800, *cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, *cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  // For C3 A9 the lead byte gives 3, then 3 * 64 + 0x29 = 0xE9, the code point of é.
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (b(i) & 0x3F);
  }
  // The minimum rejects overlong forms: C0 80 decodes to 0, below 0x80.
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return len;
}

// U+10FFE9, the escape for byte E9, becomes F4 8F BF A9.
void AppendUtf8(uint32_t cp, std::string* out) {
  // Only the escape characters are written here: four-byte sequences.
  out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
  out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
  out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
  out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
}

}  // namespace

std::string PathToPage(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    uint32_t cp = 0;
    size_t len = Utf8Sequence(raw.substr(i), &cp);
    // A genuine escape character in the path is itself escaped byte by byte, four escapes in all.
    // Copied as it is, it would come back as a single byte.
    if (len > 0 && !(cp >= kByteEscapeBase + 0x80 && cp <= kByteEscapeBase + 0xFF)) {
      out.append(raw.substr(i, len));
      i += len;
    } else {
      // The byte is at least 0x80 here, since ASCII is valid on its own, so the result stays in
      // the escape range: FF becomes U+10FFFF.
      AppendUtf8(kByteEscapeBase + static_cast<unsigned char>(raw[i]), &out);
      ++i;
    }
  }
  return out;
}

std::string PathFromPage(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t len = Utf8Sequence(text.substr(i), &cp);
    if (len == 4 && cp >= kByteEscapeBase + 0x80 && cp <= kByteEscapeBase + 0xFF) {
      // Subtracting the base recovers the byte: 0x10FFE9 - 0x10FF00 = 0xE9.
      out.push_back(static_cast<char>(cp - kByteEscapeBase));
    } else {
      if (len == 0) len = 1;  // not from the page's JSON; kept as it is
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

namespace internal {
const char* JsonTypeName(const nlohmann::json& j) { return j.type_name(); }
}  // namespace internal

CallOutcome BoundObject::Call(const std::string& method, const nlohmann::json& args) const {
  // The arguments go to the handler unchecked, and it runs before Call returns.
  auto it = methods_.find(method);
  if (it == methods_.end()) return CallOutcome::Reject(kUnknownMethod, "no bound method named " + method);
  return it->second(args);
}

std::vector<std::string> BoundObject::Names() const {
  std::vector<std::string> names;
  for (const auto& [name, _] : methods_) names.push_back(name);
  return names;
}

MenuItem MenuItem::Submenu(std::string label, std::vector<MenuItem> items) {
  MenuItem m;
  m.kind = Kind::Submenu;
  m.label = std::move(label);
  m.items = std::move(items);
  return m;
}

MenuItem MenuItem::Text(std::string label, std::string accelerator, std::function<void()> on_click) {
  MenuItem m;
  m.kind = Kind::Text;
  m.label = std::move(label);
  m.accelerator = std::move(accelerator);
  m.on_click = std::move(on_click);
  return m;
}

MenuItem MenuItem::Literal(std::string label, std::function<void()> on_click, bool enabled) {
  // Built through Text, so the kind stays Kind::Text with an empty accelerator; the literal flag
  // tells the two apart.
  MenuItem m = Text(std::move(label), "", std::move(on_click));
  m.literal = true;
  m.enabled = enabled;
  return m;
}

MenuItem MenuItem::Separator() {
  MenuItem m;
  m.kind = Kind::Separator;
  return m;
}

}  // namespace kivo::shell
