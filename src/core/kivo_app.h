// KivoApp: the bound object whose public methods the page calls, and
// FileInfo, one file as the page receives it.
//
// Every method may be called from any thread; the shell runs page calls on
// its call pool, so calls overlap. The methods keep no state of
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

// The largest file the text views (Markdown, JSON) open: ReadFileContent
// refuses anything larger with ErrorCode::kTooLarge.
inline constexpr uint64_t kTextViewMaxBytes = 64u << 20;

struct FileInfo {
  std::string name;      // last element of the path
  std::string path;      // the path exactly as given
  int64_t size = 0;      // bytes
  std::string modified;  // local time, "YYYY-MM-DD hh:mm:ss"
  bool isDir = false;
};

// JSON object with the keys name, path, size, modified, isDir in this order;
// name and path in the page's text form of paths (shell::PathToPage).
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
  // The regular file's bytes unchanged (a byte-order mark stays), or the read
  // error: ErrorCode::kIsDirectory for anything but a regular file (a device,
  // a pipe, a folder), ErrorCode::kTooLarge with a plain message for a file
  // over kTextViewMaxBytes. Reads no more than the size the file had when it
  // was opened.
  Result<std::string> ReadFileContent(std::string path);
  // Replaces the whole file at `path` with `content` (platform::ReplaceFile):
  // 1 when written, 0 on any failure, in which case the old file is left as it
  // was; a crash or a full disk never leaves a half-written file. An existing
  // file keeps its permissions, extended attributes and hard links; a
  // read-only file is refused; a symbolic link is followed and its target
  // replaced; a new file gets 0644 (less the umask). No folder is created.
  int SaveFile(std::string path, std::string content);
  // The same replacement as SaveFile, answering why it failed. On success
  // {"ok": true, "stamp": <FileStamp of the written file>}; on failure
  // {"ok": false, "code": <ErrorCodeName, e.g. "permission_denied">,
  // "message": <the system's text naming the path>}, the old file as it was.
  nlohmann::json SaveDocument(std::string path, std::string content);
  // The file's bytes unchanged with the stamp of exactly those bytes:
  // {"text", "stamp"}. Rejects with the read error's text.
  Result<nlohmann::json> ReadDocument(std::string path);
  // Hands the bytes of the file at `path` to the page as one ArrayBuffer
  // (shell::PostFileToPage), for large documents: the page's
  // `window.__kivoBytes(id, buffer)` has received them when this returns
  // true. The path is checked and opened as ReadDocument reads it (same
  // errors). Rejects when the file cannot be opened, or when the web view
  // could not take the bytes (the page then reads the file another way). The
  // page compares FileStamp before and after, as for any read. Pool thread
  // (never the window thread).
  Result<bool> ReadDocumentBytes(std::string path, double id);
  // A text that changes whenever the file at `path` is written, replaced or
  // removed (modification time, size, device and inode); "" when no regular
  // file is there (nothing, a folder, or it cannot be looked at).
  std::string FileStamp(std::string path);

  // The crash journal (see core/journal.h) under DefaultJournalDir(): records
  // the unsaved text of the document at `path` (generation `gen`), adds a
  // change to it, removes it, and lists every entry as [{"path", "text"}]
  // with its changes applied. Write, append and remove reject with the error.
  Result<bool> JournalWrite(std::string path, std::string text, std::string gen);
  Result<bool> JournalAppend(std::string path, std::string gen, uint64_t from, uint64_t to,
                             std::string text, uint64_t length);
  Result<bool> JournalRemove(std::string path);
  // Records the file's own text as the unsaved text of the document at `path`
  // (generation `gen`), as the page's editor holds it: the file's bytes with
  // every "\r\n" as "\n". A large document's first journal write uses this
  // instead of sending its whole text, then appends only its edits. Rejects
  // with ErrorCode::kInvalidArgument when the file's FileStamp is not `stamp`
  // (another program wrote it since the page read it; nothing is written),
  // else with the read or write error, leaving the earlier entry.
  Result<bool> JournalWriteFromFile(std::string path, std::string gen, std::string stamp);
  nlohmann::json JournalEntries();

  // The page's answer to the host's "quitRequested" event: "asking" (the user
  // is being asked), "quit" or "cancel". Anything else rejects.
  Result<bool> AnswerQuit(std::string answer);
  // Starts or ends watching `path` for changes made by other programs; each
  // change emits the event fileChanged(path) to the page. Watches are
  // counted per path. Without a window both do nothing.
  void WatchFile(std::string path);
  void UnwatchFile(std::string path);
  // Native dialogs. Each waits for the window thread. A cancel gives the empty
  // text (or nullopt for the list); a failure the wrapped error
  // "<operation>失败: <reason>".
  Result<std::string> SelectFile();
  Result<std::optional<std::vector<FileInfo>>> SelectMultipleFiles();
  Result<std::string> SelectDirectory();
  Result<std::string> SaveFileDialog(std::string default_name);
  // Where the page fetches files from: {"origin": "http://127.0.0.1:<port>",
  // "key": <access key>}; a file's URL is <origin>/<key>/file/<encoded path>.
  // Waits up to 10 s for the endpoint to start; an error when it did not.
  // Only the page may learn the key: it is never logged.
  Result<nlohmann::ordered_json> FileEndpoint();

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

  // Binds the methods above that the page may call into `bound`. Path
  // arguments and results cross as shell::FilePath (lossless for any bytes).
  void BindTo(shell::BoundObject* bound);

 private:
  std::atomic<shell::Context*> ctx_{nullptr};
};

// The one shared instance.
KivoApp& App();

// The arguments that name files: all but options ("--automation", …).
std::vector<std::string> FileArguments(const std::vector<std::string>& args);

}  // namespace kivo::core
