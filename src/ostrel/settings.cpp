#include "ostrel/settings.h"

#include "common/log.h"

namespace ostrel {

std::string DbDriver = "mysql";
std::string DbDsn;

namespace {
// Logged once when the library starts, before the application's own start-up.
const bool kLoggedDsn = [] {
  kivo::log::Info("--db dsn:", DbDsn);
  return true;
}();
}  // namespace

}  // namespace ostrel
