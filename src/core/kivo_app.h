// KivoApp: the bound object whose public methods the page calls, and
// FileInfo, one file as the page receives it.
//
// Every method may be called from any thread; the shell runs each page call
// on a thread of its own, so calls overlap. The methods keep no state of
// their own besides the stored shell context, and none of them logs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "shell/shell.h"

namespace kivo::core {

struct FileInfo {
  std::string name;      // last element of the path
  std::string path;      // the path exactly as given
  int64_t size = 0;      // bytes
  std::string modified;  // local time, "YYYY-MM-DD hh:mm:ss"
  bool isDir = false;
};

// JSON object with the keys name, path, size, modified, isDir in this order.
void to_json(nlohmann::ordered_json& j, const FileInfo& info);

// Queries the file system for `path`. On success fills every field, with
// `path` unchanged; on failure returns the error (e.g. the file is missing).
Result<FileInfo> getFileInfo(const std::string& path);

class KivoApp {
 public:
  // The stored shell context, or nullptr before the start-up callback stored
  // it. The store is published to every thread.
  shell::Context* Ctx() const { return ctx_.load(std::memory_order_acquire); }
  void SetCtx(shell::Context* ctx) { ctx_.store(ctx, std::memory_order_release); }
  // Waits up to `timeout` for the context to be stored; nullptr when it was
  // not. Threads other than the window thread use this, so that a page call
  // or a second start in the first moments of the run is not lost.
  shell::Context* WaitCtx(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // "Hello <name>, It's show time!"
  std::string Greet(std::string name);
  // The program's version text.
  std::string Ver();
  // The file's bytes; the empty text (or the part read before a failing read)
  // when it cannot be read. Never an error.
  std::string ReadFileAsString(std::string path);
  // The file's bytes unchanged (a byte-order mark stays), or the read error.
  Result<std::string> ReadFileContent(std::string path);
  // Replaces the whole file at `path` with `content`: 1 when written, 0 on any
  // failure, in which case the old file is left as it was. The new content is
  // written to a temporary file beside the target, flushed to disk and renamed
  // over it, so a crash or a full disk never leaves a half-written file. An
  // existing file keeps its permissions; a symbolic link is followed and its
  // target replaced; a new file gets 0644 (less the umask). No folder is created.
  int SaveFile(std::string path, std::string content);
  // Native dialogs. Each waits for the window thread. A cancel gives the empty
  // text (or nullopt for the list); a failure the wrapped error
  // "<operation>失败: <reason>".
  Result<std::string> SelectFile();
  Result<std::optional<std::vector<FileInfo>>> SelectMultipleFiles();
  Result<std::string> SelectDirectory();
  Result<std::string> SaveFileDialog(std::string default_name);

  // Single-instance callback: a later start's arguments (without the program
  // path) and working directory. Every argument that is not an option
  // ("--…") is opened as OpenFiles does (relative paths against that working
  // directory; refusals shown by the page) and the window comes to the front.
  // Runs on a background thread.
  void SecondInstanceLaunch(std::vector<std::string> args, std::string working_directory);

  // The page opened the file at `path`: records it in the recent files (see
  // RecordOpen) and in the desktop's recently used documents. True, or the
  // database's error.
  Result<bool> NoteOpened(std::string path);

  // Binds the methods above that the page may call into `bound`.
  void BindTo(shell::BoundObject* bound);

 private:
  std::atomic<shell::Context*> ctx_{nullptr};
};

// The one shared instance.
KivoApp& App();

// The arguments that name files: all but options ("--automation", …).
std::vector<std::string> FileArguments(const std::vector<std::string>& args);

}  // namespace kivo::core
