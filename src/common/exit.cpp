/*
 * Drains the log first, then stdio, since _Exit flushes neither.
 */
#include "common/exit.h"

#include <cstdio>
#include <cstdlib>

#include "common/log.h"

namespace kivo {

void ExitProcess(int status) {
  log::Flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace kivo
