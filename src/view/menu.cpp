/*
 * Builds the native menu tree and keeps one branch of it current. Menu() makes the recent-files
 * submenu, tags it with an id and registers a callback; on each change the callback builds fresh
 * entries and swaps them in under that same id. The click actions look up the shell context when
 * they run, not when the menu is built.
 */
#include "view/menu.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "core/app_env.h"
#include "core/kivo_app.h"
#include "core/open_files.h"
#include "core/recent_files.h"

namespace kivo::view {
namespace {

constexpr const char* kRecentMenuId = "recent";

}  // namespace

std::vector<shell::MenuItem> RecentMenuItems() {
  using shell::MenuItem;
  std::vector<MenuItem> items;
  const std::vector<std::string> files = core::RecentFiles(10);
  for (const std::string& path : files) {
    // The error_code overload reports a failed lookup as false instead of throwing, so an
    // unreadable path only greys out its entry.
    std::error_code ec;
    const bool present = std::filesystem::is_regular_file(path, ec);
    items.push_back(MenuItem::Literal(path, [path] { core::OpenFiles({path}, ""); }, present));
  }
  if (!items.empty()) items.push_back(MenuItem::Separator());
  MenuItem clear = MenuItem::Text("清除最近打开", "", [] { core::ClearRecentFiles(); });
  clear.enabled = !files.empty();
  items.push_back(std::move(clear));
  return items;
}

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
  MenuItem recent = MenuItem::Submenu("最近打开", RecentMenuItems());
  // Must be set before `recent` is moved into the tree below, and must match the id the callback
  // passes to SetSubmenu.
  recent.id = kRecentMenuId;
  // The list changes when the page opens a file or the list is cleared.
  core::OnRecentFilesChanged([] {
    shell::SetSubmenu(core::App().Ctx(), kRecentMenuId, RecentMenuItems());
  });
  return {
      MenuItem::Submenu("文件", {MenuItem::Text("&打开", "o", open), std::move(recent),
                                 MenuItem::Separator(), MenuItem::Text("退出", "q", quit)}),
      MenuItem::Submenu("帮助", {MenuItem::Submenu(std::string("版本:") + core::kAppVersion, {})}),
  };
}

}  // namespace kivo::view
