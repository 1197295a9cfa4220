#include "view/menu.h"

#include <nlohmann/json.hpp>
#include <string>

#include "core/app_env.h"
#include "core/kivo_app.h"

namespace kivo::view {

shell::Menu Menu() {
  using shell::MenuItem;
  auto open = [] {
    if (shell::Context* ctx = core::App().Ctx()) {
      shell::EmitEvent(ctx, "openFileDialog", nlohmann::json::array());
    }
  };
  auto quit = [] {
    if (shell::Context* ctx = core::App().Ctx()) shell::Quit(ctx);
  };
  return {
      MenuItem::Submenu("文件", {MenuItem::Text("&打开", "o", open), MenuItem::Separator(),
                                 MenuItem::Text("退出", "q", quit)}),
      MenuItem::Submenu("帮助", {MenuItem::Submenu(std::string("版本:") + core::kAppVersion, {})}),
  };
}

}  // namespace kivo::view
