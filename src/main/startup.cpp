#include "main/startup.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/exit.h"
#include "common/log.h"
#include "core/app_env.h"
#include "core/db_init.h"
#include "core/host_events.h"
#include "core/kivo_app.h"
#include "core/upgrade.h"
#include "main/do_arg.h"
#include "main/web_assets.h"
#include "shell/shell.h"
#include "view/menu.h"

namespace kivo::main {

int AppMain(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "";
  core::InitProcess(program);
  log::Info("---" + program + ";", argc);

  const std::string arg = argc == 2 ? argv[1] : "";
  // WebDriver automation only when asked for on the command line ("--automation",
  // optionally followed by a file to open, as tests start it).
  const bool automation = argc >= 2 && std::string(argv[1]) == "--automation";
  // WebKit opens a remote-inspector listener for whoever set this variable;
  // only an automation run may have one. Cleared before other threads start.
  if (!automation) unsetenv("WEBKIT_INSPECTOR_SERVER");
  // The hand-over acts only on "upgrade" and then ends the process itself.
  if (argc == 2) doArg(arg, program);
  core::CheckUpgrade();
  core::DbInit();

  shell::Menu menu = view::Menu();

  shell::BoundObject bound;
  core::App().BindTo(&bound);

  // A first instance started with files (e.g. from the file manager) opens
  // them; "upgrade" is the hand-over's word, not a file.
  std::vector<std::string> open_at_start;
  if (argc > 1 && arg != "upgrade") {
    open_at_start = core::FileArguments(std::vector<std::string>(argv + 1, argv + argc));
  }
  std::error_code cwd_error;
  const std::string working_directory = std::filesystem::current_path(cwd_error).string();

  shell::Options options;
  options.title = "Selvo编辑器";
  options.start_maximised = true;
  options.menu = std::move(menu);
  options.assets = &webassets::Find;
  options.on_startup = [open_at_start, working_directory](shell::Context* ctx) {
    core::OnStartup(ctx, open_at_start, working_directory);
  };
  options.bound = &bound;
  options.single_instance = shell::SingleInstanceOptions{
      core::kUniqueId, [](std::vector<std::string> args, std::string working_directory) {
        core::App().SecondInstanceLaunch(std::move(args), std::move(working_directory));
      }};
  for (int i = 1; i < argc; ++i) options.args.emplace_back(argv[i]);
  options.enable_file_drop = true;
  options.automation = automation;
  options.app_version = core::kAppVersion;

  Error err = shell::Run(options);
  if (err) {
    std::fprintf(stderr, "Error: %s\n", err.message().c_str());
  }
  // Background tasks (file server, update check, page calls) end with the process.
  ExitProcess(0);
}

}  // namespace kivo::main
