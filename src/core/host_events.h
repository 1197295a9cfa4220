// Host-side handlers that the shell calls: the start-up callback and the
// file-drop handler.
#pragma once

#include <string>
#include <vector>

#include "shell/shell.h"

namespace kivo::core {

// Dropped files: writes "file-drop-- <count> :: <first path>" to the standard
// error stream, then opens the paths in drop order as OpenFiles does. x and y
// are not used. Nothing happens for an empty list. Any thread, once the shell
// context is stored.
void OnFileDrop(int x, int y, std::vector<std::string> paths);

// The start-up callback: starts the file server on 127.0.0.1:12345 (a taken
// port ends that task silently), stores the shell context in the bound object,
// registers the drop handler, then opens the files the program was started
// with (`open_at_start`, relative ones against `working_directory`) as
// OpenFiles does. Runs once, on the thread the shell gives it.
void OnStartup(shell::Context* ctx, const std::vector<std::string>& open_at_start,
               const std::string& working_directory);

}  // namespace kivo::core
