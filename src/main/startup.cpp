#include "main/startup.h"

#include <cstdio>
#include <string>
#include <vector>

#include "common/log.h"
#include "core/app_env.h"

namespace kivo::main {

int AppMain(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "";
  core::InitProcess(program);
  log::Info("---" + program + ";", argc);
  log::Flush();
  return 0;
}

}  // namespace kivo::main
