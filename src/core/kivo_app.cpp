#include "core/kivo_app.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include "core/app_env.h"
#include "platform/file.h"

namespace kivo::core {
namespace {

std::string SysError(const char* op, const std::string& path) {
  return std::string(op) + " " + path + ": " + std::strerror(errno);
}

std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto pos = p.rfind('/');
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

Result<std::string> Wrapped(const char* operation, Result<std::string> r) {
  if (r.error) return {std::string(), Error(std::string(operation) + "失败: " + r.error.message())};
  return r;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const FileInfo& info) {
  j = nlohmann::ordered_json{{"name", shell::PathToPage(info.name)},
                             {"path", shell::PathToPage(info.path)},
                             {"size", info.size},
                             {"modified", info.modified},
                             {"isDir", info.isDir}};
}

Result<FileInfo> getFileInfo(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {FileInfo{}, Error(SysError("stat", path))};
  FileInfo info;
  info.name = BaseName(path);
  info.path = path;
  info.size = static_cast<int64_t>(st.st_size);
  info.isDir = S_ISDIR(st.st_mode);
  struct tm local;
  time_t t = st.st_mtime;
  localtime_r(&t, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  info.modified = buf;
  return {info, Error()};
}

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

std::string KivoApp::ReadFileAsString(std::string path) {
  std::string data;
  platform::ReadFile(path, &data, kTextViewMaxBytes);
  return data;
}

Result<std::string> KivoApp::ReadFileContent(std::string path) {
  std::string data;
  Error err = platform::ReadFile(path, &data, kTextViewMaxBytes);
  if (err.code() == ErrorCode::kTooLarge) {
    return {std::string(), Error(ErrorCode::kTooLarge, "文件太大，无法在此打开（超过 " +
                                                           std::to_string(kTextViewMaxBytes >> 20) +
                                                           " MB）: " + path)};
  }
  if (err) return {std::string(), err};
  return {std::move(data), Error()};
}

int KivoApp::SaveFile(std::string path, std::string content) {
  return platform::ReplaceFile(path, content) ? 0 : 1;
}

Result<std::string> KivoApp::SelectFile() {
  shell::Context* ctx = WaitCtx();
  if (!ctx) return {std::string(), Error("选择文件失败: the window is not ready")};
  shell::DialogOptions o;
  o.title = "选择文件";
  o.filters = {{"文本文件 (*.txt;*.md;*.json)", "*.txt;*.md;*.json"},
               {"Office文件 (*.docx;*.pdf;*.xlsx)", "*.docx;*.pdf;*.xlsx"},
               {"所有文件 (*.*)", "*.*"}};
  return Wrapped("选择文件", shell::OpenFileDialog(ctx, o));
}

Result<std::optional<std::vector<FileInfo>>> KivoApp::SelectMultipleFiles() {
  shell::Context* ctx = WaitCtx();
  if (!ctx) return {std::nullopt, Error("选择多个文件失败: the window is not ready")};
  shell::DialogOptions o;
  o.title = "选择多个文件";
  o.filters = {{"所有文件 (*.*)", "*.*"}};
  auto chosen = shell::OpenMultipleFilesDialog(ctx, o);
  if (chosen.error) return {std::nullopt, Error("选择多个文件失败: " + chosen.error.message())};
  std::vector<FileInfo> infos;
  for (const std::string& p : chosen.value) {
    auto info = getFileInfo(p);
    if (info.ok()) infos.push_back(std::move(info.value));
  }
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
  o.default_filename = default_name;
  o.filters = {{"文本文件 (*.txt)", "*.txt"}, {"所有文件 (*.*)", "*.*"}};
  return Wrapped("保存文件", shell::SaveFileDialog(ctx, o));
}

bool IsForwardedLaunch(const std::vector<std::string>& args) {
  if (args.size() != 1) return false;
  auto pos = args[0].find(".md");
  return pos != std::string::npos && pos > 0;
}

void KivoApp::SecondInstanceLaunch(std::vector<std::string> args, std::string working_directory) {
  (void)working_directory;  // a relative path stays relative, as the later start passed it
  if (!IsForwardedLaunch(args)) return;
  // A start that arrives before the window is up waits for it.
  shell::EmitEvent(WaitCtx(), "PluginOpenFile", nlohmann::json::array({"md", args[0]}));
}

namespace {

// A path result as the page receives it (see shell::FilePath).
Result<shell::FilePath> AsPath(Result<std::string> r) {
  return {shell::FilePath{std::move(r.value)}, std::move(r.error)};
}

}  // namespace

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
  bound->Bind("SaveFile",
              std::function<int(FilePath, std::string)>([this](FilePath p, std::string c) {
                return SaveFile(std::move(p.raw), std::move(c));
              }));
  bound->Bind("SelectFile",
              std::function<Result<FilePath>()>([this] { return AsPath(SelectFile()); }));
  bound->Bind("SelectMultipleFiles", this, &KivoApp::SelectMultipleFiles);
  bound->Bind("SelectDirectory",
              std::function<Result<FilePath>()>([this] { return AsPath(SelectDirectory()); }));
  bound->Bind("SaveFileDialog", std::function<Result<FilePath>(FilePath)>([this](FilePath name) {
                return AsPath(SaveFileDialog(std::move(name.raw)));
              }));
}

KivoApp& App() {
  static KivoApp app;
  return app;
}

}  // namespace kivo::core
