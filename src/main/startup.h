// The start-up sequence of the host.
#pragma once

namespace kivo::main {

// Runs the program with the command line `argv` and returns the process's
// exit status. Blocks for the life of the window. Call once, from main.
int AppMain(int argc, char** argv);

}  // namespace kivo::main
