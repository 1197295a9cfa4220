#include "shell/bound_object.h"
#include "shell/shell.h"

namespace kivo::shell {

namespace internal {
const char* JsonTypeName(const nlohmann::json& j) { return j.type_name(); }
}  // namespace internal

CallOutcome BoundObject::Call(const std::string& method, const nlohmann::json& args) const {
  auto it = methods_.find(method);
  if (it == methods_.end()) return CallOutcome::Reject("no bound method named " + method);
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
