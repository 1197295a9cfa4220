// The native application menu.
#pragma once

#include "shell/shell.h"

namespace kivo::view {

// The menu tree: "文件" with "&打开" (Ctrl+O, emits openFileDialog to the
// page), a separator and "退出" (Ctrl+Q, quits); "帮助" with the empty
// submenu "版本:<AppVersion>". The actions use the stored shell context and do
// nothing before it is stored. Built once, before the shell runs.
shell::Menu Menu();

}  // namespace kivo::view
