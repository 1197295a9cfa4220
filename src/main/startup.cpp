#include "main/startup.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/exit.h"
#include "common/log.h"
#include "core/app_env.h"
#include "core/db_init.h"
#include "core/file_server.h"
#include "core/host_events.h"
#include "core/kivo_app.h"
#include "core/upgrade.h"
#include "core/web_extension.h"
#include "main/do_arg.h"
#include "main/web_assets.h"
#include "main/web_extension.h"
#include "platform/file.h"
#include "platform/process.h"
#include "shell/shell.h"
#include "view/menu.h"

namespace kivo::main {

int AppMain(int argc, char** argv) {
  // "--version" only prints the version: the update checks an unpacked
  // program with it before installing it.
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::printf("%s\n", core::kAppVersion);
    std::fflush(stdout);
    return 0;
  }
  const std::string program = argc > 0 ? argv[0] : "";
  // AppDir is the folder of the program's file, not of whatever name it was
  // started by (a bare "Kivo" found on PATH would mean the working folder).
  core::InitProcess(core::ProgramFile(program));
  log::Info("---" + program + ";", argc);
  // Connections to the file endpoint must not use up the descriptors that
  // reading and saving files need.
  if (Result<uint64_t> limit = platform::RaiseOpenFileLimit(); !limit.ok()) {
    log::Warn("open file limit stays at ", limit.value, ": ", limit.error);
  }

  // Files whose in-place save was cut short get their old content back.
  platform::SetRecoveryDir(core::UserDataDir() + "/recovery");
  for (const platform::RecoveredWrite& r : platform::RecoverInterruptedWrites()) {
    if (r.restored) {
      log::Warn("restored the content " + r.path + " had before an interrupted save");
    } else {
      log::Error("cannot restore " + r.path + " after an interrupted save: " + r.error.message());
    }
  }

  const std::string arg = argc == 2 ? argv[1] : "";
  // WebDriver automation only when asked for on the command line ("--automation",
  // optionally followed by a file to open, as tests start it).
  const bool automation = argc >= 2 && std::string(argv[1]) == "--automation";
  // WebKit opens a remote-inspector listener for whoever set this variable;
  // only an automation run may have one. Cleared before other threads start.
  if (!automation) platform::UnsetEnvironmentVariable("WEBKIT_INSPECTOR_SERVER");
  // The hand-over acts only on "upgrade" and then ends the process itself.
  if (argc == 2) doArg(arg);
  // A release made ready while the window is up is offered at once; "稍后"
  // (or closing the question) installs it when Kivo next quits.
  core::OnUpdateReady([](const std::string&) {
    shell::Context* ctx = nullptr;
    while ((ctx = core::App().Ctx()) == nullptr) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const int choice = shell::AskQuestion(ctx, "新版本已就绪", "新版本已就绪",
                                          {"现在重启", "稍后"}, /*default_choice=*/1);
    // Quitting goes through the window's own close rules (unsaved documents).
    if (choice == 0) shell::Quit(ctx);
  });
  core::CheckUpgrade();
  // A database that cannot be opened is told in a window too: from a desktop
  // launcher nobody sees the standard error stream.
  core::DbInit([](const std::string& message) {
    shell::ShowErrorMessage("Selvo编辑器 - 数据库错误", message);
  });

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
  // The web view's extension, from inside this executable, in a private
  // folder of this user; without it large documents come from the file
  // endpoint.
  if (std::optional<std::string_view> module =
          webextension::Find(std::string("/") + KIVO_WEB_EXTENSION_FILE)) {
    Result<std::string> dir =
        core::PlaceWebExtension(*module, KIVO_WEB_EXTENSION_FILE, core::WebExtensionRoots());
    if (dir.error) {
      log::Warn("the web view's extension is not used (large documents come from the file endpoint): ",
                dir.error);
    } else {
      log::Info("the web view's extension is in ", dir.value);
      options.web_extensions_dir = dir.value;
    }
  }

  Error err = shell::Run(options);
  if (err) {
    std::fprintf(stderr, "Error: %s\n", err.message().c_str());
  }
  // The window is closed: a release the update check made ready is installed
  // now, by the program it replaces this one with (the failure is logged).
  core::InstallStagedUpdate();
  // Background tasks (file server, update check, page calls) end with the process.
  ExitProcess(0);
}

}  // namespace kivo::main
