// Recently opened files, kept in the OpenHistory table of data.db: one row
// per file with the time of its last open.
//
// The handle to data.db is opened on first use and kept for the process's
// life. Every function may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

namespace kivo::core {

// Records that the file at `path` was opened now (its row's time is set, the
// row made when missing), then calls the change listener. On failure returns
// the database's error and calls nothing.
Error RecordOpen(const std::string& path);

// Up to `limit` recorded files, most recently opened first (rows from before
// times were recorded come last). Empty on failure (logged by the database).
std::vector<std::string> RecentFiles(size_t limit = 10);

// Forgets every recorded file, then calls the change listener. On failure
// returns the database's error.
Error ClearRecentFiles();

// Sets the function called after the list changed (replacing an earlier
// one); it runs on the thread that changed the list.
void OnRecentFilesChanged(std::function<void()> listener);

}  // namespace kivo::core
