#include "common/exit.h"

#include <unistd.h>

#include <cstdio>

#include "common/log.h"

namespace kivo {

void ExitProcess(int status) {
  log::Flush();
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace kivo
