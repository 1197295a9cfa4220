// Host-side handlers that the shell calls: the start-up callback and the
// file-drop handler.
#pragma once

#include <string>
#include <vector>

#include "shell/shell.h"

namespace kivo::core {

// Dropped files: writes "file-drop-- <count> :: <first path>" to the standard
// error stream, then emits PluginOpenFile("md", path) for each path in drop
// order. x and y are not used. Nothing happens for an empty list. Any thread.
void OnFileDrop(int x, int y, std::vector<std::string> paths);

// The start-up callback: starts the file server on 127.0.0.1:12345 (a taken
// port ends that task silently), stores the shell context in
// the bound object and registers the drop handler. When `open_at_start` is not
// empty, it is then handed to the page as PluginOpenFile("md", path), so a
// file the program was started with opens in a tab. Runs once, on the thread
// the shell gives it.
void OnStartup(shell::Context* ctx, const std::string& open_at_start);

// The file the first instance was started with, if any: `arg` made absolute
// when it names an existing regular file; the empty text otherwise.
std::string StartFileArgument(const std::string& arg);

}  // namespace kivo::core
