#include "main/do_arg.h"

#include <chrono>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/exit.h"
#include "common/log.h"
#include "core/app_env.h"
#include "core/upgrade.h"
#include "platform/file.h"

namespace kivo::main {

void doArg(std::string_view arg, std::string_view program_path) {
  if (arg != "upgrade") return;
  std::this_thread::sleep_for(std::chrono::seconds(3));

  const std::string target = core::AppPath(core::kProgramName);
  log::Info(" del:" + target);

  // Read first: when the source is unusable the installed program stays.
  // argv[0] names the program unless it was found through the search path.
  std::string own(program_path);
  if (own.find(core::kPathSeparator) == std::string::npos) own = platform::ProgramPath().value;
  std::string source;
  kivo::Error read = platform::ReadFile(own, &source);
  if (!read && source.empty()) read = kivo::Error("read " + own + ": the file is empty");
  if (read) {
    log::Error("读取程序文件失败:", read);
    return;
  }
  // On failure the old program is started.
  platform::ReplaceFile(target, source, platform::ReplaceOptions{.new_file_mode = 0755});

  if (kivo::Error e = core::StartProgram(target, {})) {
    log::Info("启动新进程失败: " + e.message() + "\n");
    return;
  }
  ExitProcess(0);
}

}  // namespace kivo::main
