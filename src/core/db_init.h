// Start-up initialisation of the application's database.
#pragma once

namespace kivo::core {

// Opens the database at ostrel::DbDsn, brings its schema to the application's
// current version (version 1: the OpenHistory table), logs the resulting
// version and closes the database again. Call once from the start-up thread,
// before the window opens and after ostrel::DbDriver / DbDsn are set.
//
// A fault while the schema is set up stops the program: the handle is closed,
// the log flushed, the message and a stack trace go to the standard error
// stream and the process exits with status 1. Never returns otherwise on a
// fault.
void DbInit();

}  // namespace kivo::core
