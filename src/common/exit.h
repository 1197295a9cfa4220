// Ending the process from any thread.
#pragma once

namespace kivo {

// Writes out every queued log line, flushes the standard streams and ends the
// process at once with `status`, without running static destructors (other
// threads may still be working and must not see half-destroyed globals).
// Any thread; never returns.
[[noreturn]] void ExitProcess(int status);

}  // namespace kivo
