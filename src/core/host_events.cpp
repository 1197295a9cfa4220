#include "core/host_events.h"

#include <cstdio>

#include "common/log.h"
#include "core/file_server.h"
#include "core/kivo_app.h"
#include "core/open_files.h"

namespace kivo::core {

void OnFileDrop(int x, int y, std::vector<std::string> paths) {
  (void)x;
  (void)y;
  if (paths.empty()) return;
  std::string line = "file-drop-- " + std::to_string(paths.size()) + " :: " + paths.front() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // The drop handler is registered only after the context was stored, so
  // this never waits on the window thread.
  if (!App().Ctx()) return;
  OpenFiles(paths, "");
}

void OnStartup(shell::Context* ctx, const std::vector<std::string>& open_at_start,
               const std::string& working_directory) {
  // The router and the file-server task; without them only the office views
  // fail.
  if (Error err = StartFileServerTask()) log::Error("file endpoint: ", err);
  App().SetCtx(ctx);
  shell::OnFileDrop(ctx, &OnFileDrop);
  shell::OnFileChange(ctx, [ctx](const std::string& path) {
    shell::EmitEvent(ctx, "fileChanged", nlohmann::json::array({path}));
  });
  OpenFiles(open_at_start, working_directory);
}

}  // namespace kivo::core
