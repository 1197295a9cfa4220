/*
 * Keeps the list of opened files in a database table and tells one listener about changes. Writers
 * run their statement first and notify only when it succeeded, so the listener can read the new
 * list at once. All database access shares one lazily opened handle, while a mutex guards just the
 * listener.
 */
#include "core/recent_files.h"

#include <chrono>
#include <memory>
#include <mutex>

#include "ostrel/db.h"

namespace kivo::core {
namespace {

std::mutex g_mu;
std::function<void()> g_listener;

ostrel::Db* Database() {
  // Initialised once even when several threads arrive together. A null result is kept too: the
  // open is not tried again, and callers test for it.
  static std::unique_ptr<ostrel::Db> db = [] {
    auto opened = ostrel::NewDb();
    return std::move(opened.value);
  }();
  return db.get();
}

void Notify() {
  std::function<void()> listener;
  {
    // The listener is copied under the lock and called outside it, so it may itself call
    // OnRecentFilesChanged without deadlock.
    std::lock_guard lock(g_mu);
    listener = g_listener;
  }
  if (listener) listener();
}

}  // namespace

Error RecordOpen(const std::string& path) {
  ostrel::Db* db = Database();
  if (!db) return Error("the database is not available");
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto r = db->Exec("replace into OpenHistory(File, LastOpen) values (?, ?)", {path, now});
  if (r.error) return r.error;
  Notify();
  return Error();
}

std::vector<std::string> RecentFiles(size_t limit) {
  ostrel::Db* db = Database();
  if (!db) return {};
  std::vector<std::string> files;
  // Files recorded in the same millisecond are ordered by rowid, higher first.
  for (const ostrel::TextMap& row :
       db->ListMap("select File from OpenHistory order by LastOpen desc, rowid desc limit ?",
                   {static_cast<int64_t>(limit)})) {
    auto it = row.find("File");
    if (it != row.end()) files.push_back(it->second);
  }
  return files;
}

Error ClearRecentFiles() {
  ostrel::Db* db = Database();
  if (!db) return Error("the database is not available");
  auto r = db->Exec("delete from OpenHistory");
  if (r.error) return r.error;
  Notify();
  return Error();
}

void OnRecentFilesChanged(std::function<void()> listener) {
  std::lock_guard lock(g_mu);
  g_listener = std::move(listener);
}

}  // namespace kivo::core
