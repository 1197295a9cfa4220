#include "core/host_events.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "core/file_server.h"
#include "core/kivo_app.h"

namespace kivo::core {

void OnFileDrop(int x, int y, std::vector<std::string> paths) {
  (void)x;
  (void)y;
  if (paths.empty()) return;
  std::string line = "file-drop-- " + std::to_string(paths.size()) + " :: " + paths.front() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // The drop handler is registered only after the context was stored.
  shell::Context* ctx = App().Ctx();
  for (const std::string& p : paths) {
    shell::EmitEvent(ctx, "PluginOpenFile", nlohmann::json::array({"md", p}));
  }
}

std::string StartFileArgument(const std::string& arg) {
  if (arg.empty()) return {};
  struct stat st;
  if (stat(arg.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::error_code ec;
  auto abs = std::filesystem::absolute(arg, ec);
  return ec ? arg : abs.lexically_normal().string();
}

void OnStartup(shell::Context* ctx, const std::string& open_at_start) {
  // The router and the file-server task; without them only the office views
  // fail.
  if (Error err = StartFileServerTask()) log::Error("file endpoint: ", err);
  App().SetCtx(ctx);
  shell::OnFileDrop(ctx, &OnFileDrop);
  shell::OnFileChange(ctx, [ctx](const std::string& path) {
    shell::EmitEvent(ctx, "fileChanged", nlohmann::json::array({path}));
  });
  if (!open_at_start.empty()) {
    shell::EmitEvent(ctx, "PluginOpenFile", nlohmann::json::array({"md", open_at_start}));
  }
}

}  // namespace kivo::core
