// The native application menu.
#pragma once

#include <vector>

#include "shell/shell.h"

namespace kivo::view {

// The menu tree: "文件" with "&打开" (Ctrl+O, emits openFileDialog to the
// page), the submenu "最近打开", a separator and "退出" (Ctrl+Q, quits);
// "帮助" with the empty submenu "版本:<AppVersion>". The actions use the
// stored shell context and do nothing before it is stored. Built once, before
// the shell runs (after the database is set up); from then on the recent
// files' submenu is rebuilt whenever the list changes.
shell::Menu Menu();

// The entries of "最近打开": up to 10 recently opened files, most recent
// first, each opening its file (greyed out when the file is gone), then
// "清除最近打开" (greyed out when the list is empty). Any thread.
std::vector<shell::MenuItem> RecentMenuItems();

}  // namespace kivo::view
