// Start-up initialisation of the application's database.
#pragma once

#include <functional>
#include <string>

namespace kivo::core {

// Opens the database at ostrel::DbDsn, brings its schema to the application's
// current version (version 1: the OpenHistory table), logs the resulting
// version and closes the database again. Call once from the start-up thread,
// before the window opens and after ostrel::DbDriver / DbDsn are set.
//
// A fault while the schema is set up (a damaged file, a folder in its place,
// a database locked by another program) stops the program: the handle is
// closed, the log flushed, `show` (when set) is called with a plain message
// naming the file and the reason, so that a start from a desktop launcher
// shows why (it may block until the user has read it), then the message and
// a stack trace go to the standard error stream and the process exits with
// status 1. Never returns otherwise on a fault. A file that fails SQLite's
// quick check is not written to at all; a schema step that fails leaves
// nothing of itself in the file.
void DbInit(const std::function<void(const std::string& message)>& show = nullptr);

}  // namespace kivo::core
