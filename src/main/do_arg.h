// The upgrade hand-over: a freshly unpacked "new-Kivo", started with the one
// argument "upgrade" by a quitting program, puts a verified copy of itself in
// place of the installed "Kivo", starts it and ends.
#pragma once

#include <string_view>

namespace kivo::main {

// Acts only when `arg` is exactly "upgrade"; otherwise returns at once. Call
// from the start-up sequence, right after the start line, when the program
// got exactly one argument. AppDir must be set.
//
// Takes the update lock first: the one the starting program handed over, or
// else waits up to 30 s for it (so no update check of another start works on
// AppDir meanwhile). Waits 3 seconds (so the old program can end), logs
// " del:" and the target AppDir/Kivo, reads the running program's own file
// through /proc/self/exe (whatever name it was started by, and even when
// that file has since been removed), writes the bytes to AppDir/Kivo.next
// (flushed, 0755 before the umask), reads that copy back and checks its size
// and SHA-256 against the bytes read, and only then renames it over the
// target, so the target is never a partial or foreign file. A failed copy,
// check or rename is logged at Error level, the copy is removed and the old
// target stays. Then releases the lock, starts the target without arguments
// with inherited standard streams, and on success ends the process at once
// with status 0 (does not return).
//
// Returns, so that the normal start-up goes on, when the lock cannot be had
// or the program's own file cannot be read (the target is left untouched;
// logged at Error level), or when the target cannot be started (logged at
// Info level as "启动新进程失败: <error>\n"). Call from the main thread only,
// before other threads start.
void doArg(std::string_view arg);

}  // namespace kivo::main
