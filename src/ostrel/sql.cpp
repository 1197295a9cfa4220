/*
 * Keeps driver open functions by name in one mutex-guarded map, where OpenSql looks up the one to
 * call.
 */
#include "ostrel/sql.h"

#include <map>
#include <mutex>

namespace ostrel {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, DriverOpenFunc> drivers{{"sqlite", OpenSqlite}};
};

Registry& TheRegistry() {
  // Built on first use, so a static initialiser in another file can already register a driver.
  static Registry registry;
  return registry;
}

}  // namespace

void RegisterDriver(const std::string& name, DriverOpenFunc open) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.drivers[name] = std::move(open);
}

kivo::Result<std::unique_ptr<SqlDb>> OpenSql(const std::string& driver, const std::string& dsn) {
  DriverOpenFunc open;
  {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mu);
    auto it = r.drivers.find(driver);
    if (it == r.drivers.end()) {
      return {nullptr, kivo::Error("sql: unknown driver \"" + driver + "\"")};
    }
    // Copied so that the driver runs after the lock is released and may itself call RegisterDriver
    // without deadlocking.
    open = it->second;
  }
  return open(dsn);
}

}  // namespace ostrel
