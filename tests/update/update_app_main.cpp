// Stand-in for the program in the self-update cycle tests: the real start
// sequence up to the update check (start line, doArg, CheckUpgrade), built
// once with the program's version and once with a newer one. In place of the
// window it stays alive for a minute, so a test can see it run, then ends.
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/exit.h"
#include "common/log.h"
#include "core/app_env.h"
#include "core/upgrade.h"
#include "main/do_arg.h"

int main(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "";
  kivo::core::InitProcess(program);
  kivo::log::Info("---" + program + ";", argc);
  // Who runs, for the tests: path, version, process id and arguments.
  std::string who = "running " + program + " version " + kivo::core::kAppVersion + " pid " +
                    std::to_string(getpid()) + " args " + std::to_string(argc - 1);
  for (int i = 1; i < argc; ++i) who += std::string(" ") + argv[i];
  kivo::log::Info(who);
  if (argc == 2) kivo::main::doArg(argv[1], program);
  kivo::core::CheckUpgrade();
  std::this_thread::sleep_for(std::chrono::seconds(60));
  kivo::ExitProcess(0);
}
