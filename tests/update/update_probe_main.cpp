// Runs the update check once in the foreground, with AppDir taken from the
// program's own path, and ends with status 3 when the check returned. Status
// 0 means the check started a new program and ended the process itself.
#include "common/exit.h"
#include "core/app_env.h"
#include "core/upgrade.h"

int main(int argc, char** argv) {
  kivo::core::InitProcess(argc > 0 ? argv[0] : "");
  kivo::core::upgrade();
  kivo::ExitProcess(3);
}
