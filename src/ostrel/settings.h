// Settings of the ostrel library: the name of the database driver and the
// data source, read by NewDb. The application writes them once during
// start-up, before any handle exists and before other threads start; they are
// only read afterwards.
#pragma once

#include <string>

namespace ostrel {

// Driver name; "mysql" until the application sets it.
extern std::string DbDriver;
// Data source; empty until the application sets it.
extern std::string DbDsn;

}  // namespace ostrel
