// The upgrade hand-over: a freshly unpacked "new-Kivo", started with the one
// argument "upgrade", puts a copy of itself in place of the installed "Kivo",
// starts it and ends.
#pragma once

#include <string_view>

namespace kivo::main {

// Acts only when `arg` is exactly "upgrade"; otherwise returns at once. Call
// from the start-up sequence, right after the start line, when the program
// got exactly one argument; `program_path` is the program's own path as it
// was started (argv[0]), AppDir must be set.
//
// Waits 3 seconds (so the old program can end), logs " del:" and the target
// AppDir/Kivo, reads the running program's file whole and puts the bytes in
// place of the target: they are written to a new file beside it (0777 before
// the umask) that is then renamed over it, so the target is never left empty
// or partly written. A failed write leaves the old target as it was; that
// outcome is not reported. Then starts the target without arguments, with
// inherited standard streams, and on success ends the process at once with
// status 0 (does not return).
//
// Returns, so that the normal start-up goes on, when the program's own file
// cannot be read (the target is left untouched; logged at Error level) or
// when the target cannot be started (logged at Info level as
// "启动新进程失败: <error>\n"). Call from the main thread only.
void doArg(std::string_view arg, std::string_view program_path);

}  // namespace kivo::main
