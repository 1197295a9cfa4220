// The one rule for files handed to Kivo from outside the page: arguments of
// the first start, arguments a later start forwards, dropped files and the
// recent-files menu all open through OpenFiles.
#pragma once

#include <string>
#include <vector>

namespace kivo::core {

// What to do with one path handed over.
struct OpenDecision {
  std::string path;     // absolute and normalised
  std::string refusal;  // empty: open it; else "not_found", "is_directory" or "unsupported"
};

// Decides for each of `paths`, in order: a relative path is taken against
// `working_directory` (the process's current folder when that is empty); a
// missing path, a folder, or a file whose extension is not in the table of
// document types is refused with the reason. Empty paths are skipped. Pure
// apart from looking at the file system; any thread.
std::vector<OpenDecision> DecideOpens(const std::vector<std::string>& paths,
                                      const std::string& working_directory);

// Opens `paths` (see DecideOpens) in the page: PluginOpenFile("md", path) for
// each file it opens, in order, and openFileRefused(path, reason) for each
// one it refuses, so that the page can say why; then brings the window to the
// front. Waits (up to 10 s) for the window when it is not up yet. Any thread
// but the window thread.
void OpenFiles(const std::vector<std::string>& paths, const std::string& working_directory);

}  // namespace kivo::core
