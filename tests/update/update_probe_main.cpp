// Runs the update check once in the foreground, with AppDir taken from the
// program's own path, then installs what it made ready as the program does
// when it quits. Ends with status 3 when nothing was started; status 0 means
// the check made a release ready and "new-Kivo upgrade" was started.
// KIVO_PROBE_TIMEOUT_MS, when set, shortens every time bound of the check to
// that many milliseconds (slow-server tests).
#include <chrono>
#include <cstdlib>

#include "common/exit.h"
#include "core/app_env.h"
#include "core/upgrade.h"

int main(int argc, char** argv) {
  kivo::core::InitProcess(argc > 0 ? argv[0] : "");
  kivo::core::UpdateLimits limits;
  if (const char* ms = std::getenv("KIVO_PROBE_TIMEOUT_MS")) {
    const std::chrono::milliseconds t(std::atol(ms));
    for (auto* h : {&limits.manifest, &limits.archive}) {
      h->connect_timeout = t;
      h->total_timeout = t;
      h->low_speed_time = std::chrono::duration_cast<std::chrono::seconds>(t) +
                          std::chrono::seconds(1);
    }
    limits.version_timeout = t;
  }
  kivo::core::upgrade(limits);
  if (!kivo::core::InstallStagedUpdate()) kivo::ExitProcess(0);
  kivo::ExitProcess(3);
}
