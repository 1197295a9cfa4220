// Stand-in for the program in the self-update cycle tests: the real start
// sequence up to the update check ("--version", start line, doArg,
// CheckUpgrade), built once with the program's version and once with a newer
// one. In place of the window it stays up until the file named by
// KIVO_TEST_QUIT_FILE exists (at most a minute), then quits the way the
// program does once its window has closed: it installs a release the check
// made ready and ends.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "common/exit.h"
#include "common/log.h"
#include "core/app_env.h"
#include "core/upgrade.h"
#include "main/do_arg.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::printf("%s\n", kivo::core::kAppVersion);
    return 0;
  }
  const std::string program = argc > 0 ? argv[0] : "";
  const char* quit_file = std::getenv("KIVO_TEST_QUIT_FILE");
  const std::string quit = quit_file != nullptr ? quit_file : "";
  kivo::core::InitProcess(program);
  kivo::log::Info("---" + program + ";", argc);
  // Who runs, for the tests: path, version, process id and arguments.
  std::string who = "running " + program + " version " + kivo::core::kAppVersion + " pid " +
                    std::to_string(getpid()) + " args " + std::to_string(argc - 1);
  for (int i = 1; i < argc; ++i) who += std::string(" ") + argv[i];
  kivo::log::Info(who);
  if (argc == 2) kivo::main::doArg(argv[1]);
  kivo::core::CheckUpgrade();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end &&
         (quit.empty() || !std::filesystem::exists(quit))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kivo::log::Info("window closed");
  kivo::core::InstallStagedUpdate();
  kivo::ExitProcess(0);
}
