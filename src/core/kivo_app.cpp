/*
 * Carries out the page's requests on files, the crash journal, dialogs and the window by handing
 * them to the platform, shell and journal code and turning the results into values the page can
 * receive. BindTo publishes the methods under the names the page calls, with small lambdas that
 * convert paths where needed. The state shared between calls is the shell context: the dialogs
 * wait for it through WaitCtx, while other methods take whatever Ctx gives at once. FileStamp
 * links the document methods, since a stamp handed out with a text later shows whether the file is
 * still the same.
 */
#include "core/kivo_app.h"

#include <ctime>
#include <thread>

#include "core/app_env.h"
#include "core/file_server.h"
#include "core/journal.h"
#include "core/doc_types.h"
#include "core/open_files.h"
#include "core/recent_files.h"
#include "platform/file.h"
#include "platform/process.h"

namespace kivo::core {
namespace {

// Trailing slashes are dropped first, so "/tmp/a/" gives "a". The root "/" keeps its one slash and
// gives the empty name.
std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto pos = p.rfind('/');
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

// "<operation>失败: <reason>", of the reason's kind.
Error Wrap(const char* operation, const Error& err) {
  // Keeps the code, so callers can still tell the kinds of failure apart after the text has
  // changed.
  return Error(err.code(), std::string(operation) + "失败: " + err.message());
}

// A success passes through untouched, including the empty text that stands for a cancelled dialog.
Result<std::string> Wrapped(const char* operation, Result<std::string> r) {
  if (r.error) return {std::string(), Wrap(operation, r.error)};
  return r;
}

}  // namespace

// Found by the JSON library through the type's namespace. The ordered JSON type keeps the keys as
// listed here, where the plain one would sort them.
void to_json(nlohmann::ordered_json& j, const FileInfo& info) {
  j = nlohmann::ordered_json{{"name", shell::PathToPage(info.name)},
                             {"path", shell::PathToPage(info.path)},
                             {"size", info.size},
                             {"modified", info.modified},
                             {"isDir", info.isDir}};
}

Result<FileInfo> getFileInfo(const std::string& path) {
  Result<platform::FileStatus> st = platform::StatFile(path);
  if (st.error) return {FileInfo{}, st.error};
  FileInfo info;
  info.name = BaseName(path);
  info.path = path;
  info.size = static_cast<int64_t>(st.value.size);
  info.isDir = st.value.directory;
  const std::tm local = platform::LocalTime(st.value.modified_seconds);
  // The format yields 19 characters and a NUL, well within the buffer.
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  info.modified = buf;
  return {info, Error()};
}

// Polls every 10 ms. The context is tested before the deadline, so even a zero timeout looks once.
// The steady clock keeps a change of the system time from stretching or cutting the wait.
shell::Context* KivoApp::WaitCtx(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (shell::Context* c = Ctx()) return c;
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string KivoApp::Greet(std::string name) { return "Hello " + name + ", It's show time!"; }

std::string KivoApp::Ver() { return kAppVersion; }

// Drops the read error, so the caller cannot tell an empty file from a failed read;
// ReadFileContent reports the difference.
std::string KivoApp::ReadFileAsString(std::string path) {
  std::string data;
  platform::ReadFile(path, &data, kTextViewMaxBytes);
  return data;
}

Result<std::string> KivoApp::ReadFileContent(std::string path) {
  std::string data;
  Error err = platform::ReadFile(path, &data, kTextViewMaxBytes);
  // Only this error gets a message of its own; the others go on as they are. The limit is 64 << 20
  // bytes, so shifting it back by 20 shows 64 in the text.
  if (err.code() == ErrorCode::kTooLarge) {
    return {std::string(), Error(ErrorCode::kTooLarge, "文件太大，无法在此打开（超过 " +
                                                           std::to_string(kTextViewMaxBytes >> 20) +
                                                           " MB）: " + path)};
  }
  if (err) return {std::string(), err};
  return {std::move(data), Error()};
}

int KivoApp::SaveFile(std::string path, std::string content) {
  // An Error is true on failure, hence the 0 in the first branch: here 1 means written, unlike an
  // exit code.
  return platform::ReplaceFile(path, content) ? 0 : 1;
}

nlohmann::json KivoApp::SaveDocument(std::string path, std::string content) {
  Error err = platform::ReplaceFile(path, content);
  if (err) {
    return {{"ok", false}, {"code", ErrorCodeName(err.code())}, {"message", err.message()}};
  }
  // The stamp is taken after the replacement, because writing changes the modification time and
  // may change the inode. An earlier one would describe the old file.
  return {{"ok", true}, {"stamp", FileStamp(path)}};
}

// Built as seconds.nanoseconds:size:device:inode, for example "100.5:12:1:42". The nanoseconds are
// not padded, so compare stamps only for equality and do not read them as numbers or sort by them.
std::string KivoApp::FileStamp(std::string path) {
  Result<platform::FileStatus> st = platform::StatFile(path);
  if (st.error || !st.value.regular) return std::string();
  return std::to_string(st.value.modified_seconds) + "." +
         std::to_string(st.value.modified_nanoseconds) + ":" + std::to_string(st.value.size) +
         ":" + std::to_string(st.value.device) + ":" + std::to_string(st.value.inode);
}

Result<nlohmann::json> KivoApp::ReadDocument(std::string path) {
  // The stamp before and after the read agree when no other program wrote
  // the file meanwhile; otherwise read again.
  std::string data;
  std::string stamp;
  // The number of tries is bounded so that a file under constant writing cannot hold the call
  // forever. A read error ends the loop at once.
  for (int attempt = 0; attempt < 5; ++attempt) {
    stamp = FileStamp(path);
    // No size limit is passed here, unlike in the text view methods above.
    Error err = platform::ReadFile(path, &data);
    if (err) return {nullptr, err};
    if (FileStamp(path) == stamp) break;
  }
  return {nlohmann::json{{"text", std::move(data)}, {"stamp", stamp}}, Error()};
}

Result<bool> KivoApp::ReadDocumentBytes(std::string path, double id) {
  // Tested before the file is opened, so this early return leaves no open file behind. It takes
  // the context as it is now and does not wait for a window.
  shell::Context* ctx = Ctx();
  if (!ctx) return {false, Error("the window is not open")};
  Result<platform::NativeFile> opened = platform::OpenFileToRead(path);
  if (opened.error) return {false, opened.error};
  Error err = shell::PostFileToPage(ctx, opened.value, id);  // closes the file
  // The value is true exactly when there is no error; the journal methods below answer in the same
  // way.
  return {!err, err};
}

// A Journal holds nothing but its folder name, so a new one for each call is cheap and overlapping
// calls share no object.
Result<bool> KivoApp::JournalWrite(std::string path, std::string text, std::string gen) {
  Error err = Journal(DefaultJournalDir()).Write(path, text, gen);
  return {!err, err};
}

Result<bool> KivoApp::JournalAppend(std::string path, std::string gen, uint64_t from, uint64_t to,
                                    std::string text, uint64_t length) {
  Error err = Journal(DefaultJournalDir()).Append(path, gen, from, to, text, length);
  return {!err, err};
}

Result<bool> KivoApp::JournalRemove(std::string path) {
  Error err = Journal(DefaultJournalDir()).Remove(path);
  return {!err, err};
}

Result<bool> KivoApp::JournalWriteFromFile(std::string path, std::string gen, std::string stamp) {
  auto changed = [&] {
    return Error(ErrorCode::kInvalidArgument, "the file changed since it was read: " + path);
  };
  // The empty stamp is refused separately: FileStamp also gives "" when no regular file is there,
  // and the two would otherwise compare equal.
  if (stamp.empty() || FileStamp(path) != stamp) return {false, changed()};
  std::string text;
  if (Error err = platform::ReadFile(path, &text)) return {false, err};
  // Checked again after the read, since a write in between could have left `text` with a mix of
  // old and new bytes.
  if (FileStamp(path) != stamp) return {false, changed()};
  // The editor's line ends: every "\r\n" as "\n" (a lone "\r" stays).
  size_t out = 0;
  // Compacts in place: `out` never passes `i`, so no unread byte is overwritten. "a\r\nb\r"
  // becomes "a\nb\r" and shrinks from 5 bytes to 4. The line ends must match the editor's, because
  // later JournalAppend offsets and lengths count units of that text; with a "\r" too many they
  // would not fit and the replay would stop.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    text[out++] = text[i];
  }
  text.resize(out);
  Error err = Journal(DefaultJournalDir()).Write(path, text, gen);
  return {!err, err};
}

nlohmann::json KivoApp::JournalEntries() { return Journal(DefaultJournalDir()).Entries(); }

Result<bool> KivoApp::AnswerQuit(std::string answer) {
  shell::QuitAnswer a;
  if (answer == "asking") {
    a = shell::QuitAnswer::kAsking;
  } else if (answer == "quit") {
    a = shell::QuitAnswer::kQuit;
  } else if (answer == "cancel") {
    a = shell::QuitAnswer::kCancel;
  } else {
    // An unknown word returns here, before the shell is told anything, so a misspelt answer
    // neither quits nor cancels.
    return {false, Error(ErrorCode::kInvalidArgument, "AnswerQuit: unknown answer " + answer)};
  }
  shell::AnswerQuit(Ctx(), a);
  return {true, Error()};
}

void KivoApp::WatchFile(std::string path) { shell::WatchFile(Ctx(), path); }

void KivoApp::UnwatchFile(std::string path) { shell::UnwatchFile(Ctx(), path); }

Result<std::string> KivoApp::SelectFile() {
  // May block for up to ten seconds while the window starts, like the other dialogs below.
  shell::Context* ctx = WaitCtx();
  // This text already carries the operation's prefix, so it is returned directly; passing it
  // through Wrapped would add the prefix twice.
  if (!ctx) return {std::string(), Error("选择文件失败: the window is not ready")};
  shell::DialogOptions o;
  o.title = "选择文件";
  o.filters = OpenDialogFilters();
  return Wrapped("选择文件", shell::OpenFileDialog(ctx, o));
}

Result<std::optional<std::vector<FileInfo>>> KivoApp::SelectMultipleFiles() {
  shell::Context* ctx = WaitCtx();
  if (!ctx) return {std::nullopt, Error("选择多个文件失败: the window is not ready")};
  shell::DialogOptions o;
  o.title = "选择多个文件";
  o.filters = {{"所有文件 (*.*)", "*.*"}};
  auto chosen = shell::OpenMultipleFilesDialog(ctx, o);
  if (chosen.error) return {std::nullopt, Wrap("选择多个文件", chosen.error)};
  std::vector<FileInfo> infos;
  for (const std::string& p : chosen.value) {
    auto info = getFileInfo(p);
    // A chosen file that cannot be examined, for example one deleted meanwhile, is left out
    // without failing the whole selection.
    if (info.ok()) infos.push_back(std::move(info.value));
  }
  // The page thus gets no list rather than an empty one, both when nothing was chosen and when no
  // chosen file could be examined.
  if (infos.empty()) return {std::nullopt, Error()};
  return {std::move(infos), Error()};
}

Result<std::string> KivoApp::SelectDirectory() {
  shell::Context* ctx = WaitCtx();
  if (!ctx) return {std::string(), Error("选择文件夹失败: the window is not ready")};
  shell::DialogOptions o;
  o.title = "选择文件夹";
  return Wrapped("选择文件夹", shell::OpenDirectoryDialog(ctx, o));
}

Result<std::string> KivoApp::SaveFileDialog(std::string default_name) {
  shell::Context* ctx = WaitCtx();
  if (!ctx) return {std::string(), Error("保存文件失败: the window is not ready")};
  shell::DialogOptions o;
  o.title = "保存文件";
  // Only a suggestion for the dialog; nothing is written here. The page saves to the returned path
  // with a separate call.
  o.default_filename = default_name;
  o.filters = {{"文本文件 (*.txt)", "*.txt"}, {"所有文件 (*.*)", "*.*"}};
  return Wrapped("保存文件", shell::SaveFileDialog(ctx, o));
}

// Relative names are passed on unresolved together with the other start's working directory,
// because this process may run in a different one.
void KivoApp::SecondInstanceLaunch(std::vector<std::string> args, std::string working_directory) {
  // A start that arrives before the window is up waits for it (OpenFiles).
  OpenFiles(FileArguments(args), working_directory);
}

Result<bool> KivoApp::NoteOpened(std::string path) {
  // The record comes first: if it fails, the error is returned and the desktop's list is left
  // alone.
  if (Error err = RecordOpen(path)) return {false, err};
  shell::AddRecentDocument(Ctx(), path);
  return {true, Error()};
}

// Keeps the order of the arguments and any duplicates. The program path must already be gone, as
// it would count as a file.
std::vector<std::string> FileArguments(const std::vector<std::string>& args) {
  std::vector<std::string> files;
  for (const std::string& a : args) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // "--x" is dropped, while "a--b" and "-x" are kept.
    if (a.rfind("--", 0) != 0) files.push_back(a);
  }
  return files;
}

Result<nlohmann::ordered_json> KivoApp::FileEndpoint() {
  // Blocks until the server has started or the wait runs out, so a page that asks early still gets
  // its answer.
  const std::optional<EndpointInfo> info = WaitFileEndpoint();
  if (!info) return {nullptr, Error("the file endpoint is not running")};
  nlohmann::ordered_json j;
  j["origin"] = std::string("http://") + kFileServerHost + ":" + std::to_string(info->port);
  j["key"] = info->key;
  return {std::move(j), Error()};
}

namespace {

// A path result as the page receives it (see shell::FilePath).
Result<shell::FilePath> AsPath(Result<std::string> r) {
  // On failure the path is empty and the error goes along with it, so the page still sees a
  // rejection.
  return {shell::FilePath{std::move(r.value)}, std::move(r.error)};
}

}  // namespace

// The bindings hold a plain pointer to this object, so it must outlive every call made through
// `bound`; the instance from App lives until the program ends. The name strings are what the page
// calls, so renaming one breaks the page without a compile error.
void KivoApp::BindTo(shell::BoundObject* bound) {
  using shell::FilePath;
  bound->Bind("Greet", this, &KivoApp::Greet);
  bound->Bind("Ver", this, &KivoApp::Ver);
  // Paths cross in the page's lossless text form, so names that are not
  // UTF-8 open and save.
  bound->Bind("ReadFileAsString", std::function<std::string(FilePath)>([this](FilePath p) {
                return ReadFileAsString(std::move(p.raw));
              }));
  bound->Bind("ReadFileContent", std::function<Result<std::string>(FilePath)>([this](FilePath p) {
                return ReadFileContent(std::move(p.raw));
              }));
  // Only the path is unwrapped to its raw bytes; the content is passed on as ordinary text.
  bound->Bind("SaveFile",
              std::function<int(FilePath, std::string)>([this](FilePath p, std::string c) {
                return SaveFile(std::move(p.raw), std::move(c));
              }));
  bound->Bind("SelectFile",
              std::function<Result<FilePath>()>([this] { return AsPath(SelectFile()); }));
  bound->Bind("SaveDocument",
              std::function<nlohmann::json(FilePath, std::string)>([this](FilePath p, std::string c) {
                return SaveDocument(std::move(p.raw), std::move(c));
              }));
  bound->Bind("ReadDocument", std::function<Result<nlohmann::json>(FilePath)>([this](FilePath p) {
                return ReadDocument(std::move(p.raw));
              }));
  bound->Bind("ReadDocumentBytes",
              std::function<Result<bool>(FilePath, double)>([this](FilePath p, double id) {
                return ReadDocumentBytes(std::move(p.raw), id);
              }));
  bound->Bind("FileStamp", std::function<std::string(FilePath)>([this](FilePath p) {
                return FileStamp(std::move(p.raw));
              }));
  // The journal keys its entries by the page's text of the path, as given.
  bound->Bind("JournalWrite", this, &KivoApp::JournalWrite);
  bound->Bind("JournalAppend", this, &KivoApp::JournalAppend);
  bound->Bind("JournalRemove", this, &KivoApp::JournalRemove);
  bound->Bind("JournalWriteFromFile", this, &KivoApp::JournalWriteFromFile);
  bound->Bind("JournalEntries", this, &KivoApp::JournalEntries);
  bound->Bind("AnswerQuit", this, &KivoApp::AnswerQuit);
  bound->Bind("WatchFile", std::function<void(FilePath)>([this](FilePath p) {
                WatchFile(std::move(p.raw));
              }));
  bound->Bind("UnwatchFile", std::function<void(FilePath)>([this](FilePath p) {
                UnwatchFile(std::move(p.raw));
              }));
  // Bound directly although it returns paths: FileInfo puts them into the page's form in its own
  // to_json.
  bound->Bind("SelectMultipleFiles", this, &KivoApp::SelectMultipleFiles);
  bound->Bind("SelectDirectory",
              std::function<Result<FilePath>()>([this] { return AsPath(SelectDirectory()); }));
  // The suggested name crosses as a path too, so a name that is not UTF-8 reaches the dialog
  // unchanged.
  bound->Bind("SaveFileDialog", std::function<Result<FilePath>(FilePath)>([this](FilePath name) {
                return AsPath(SaveFileDialog(std::move(name.raw)));
              }));
  bound->Bind("FileEndpoint", this, &KivoApp::FileEndpoint);
  bound->Bind("NoteOpened", std::function<Result<bool>(FilePath)>([this](FilePath p) {
                return NoteOpened(std::move(p.raw));
              }));
}

KivoApp& App() {
  // Built on the first call; the language makes that safe when several threads arrive at once.
  static KivoApp app;
  return app;
}

}  // namespace kivo::core
