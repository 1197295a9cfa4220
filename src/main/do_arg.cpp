#include "main/do_arg.h"

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/exit.h"
#include "common/log.h"
#include "core/app_env.h"
#include "core/update_lock.h"
#include "core/upgrade.h"
#include "ostrel/base/signature.h"
#include "platform/file.h"

namespace kivo::main {
namespace {

// Writes `bytes` to `copy`, reads the copy back and checks it, then renames
// it over `target`. On failure removes the copy and returns the error; the
// target is then as it was.
Error InstallCopy(const std::string& bytes, const std::string& copy, const std::string& target) {
  Error err = platform::ReplaceFile(copy, bytes, platform::ReplaceOptions{.new_file_mode = 0755});
  if (!err) {
    Result<ostrel::base::FileDigest> got = ostrel::base::DigestFile(copy);
    if (got.error) {
      err = got.error;
    } else if (got.value.size != bytes.size() ||
               got.value.sha256_hex != ostrel::base::Sha256Hex(bytes)) {
      err = Error(copy + ": the copy does not match the program (" +
                  std::to_string(got.value.size) + " of " + std::to_string(bytes.size()) +
                  " bytes)");
    }
  }
  if (!err && std::rename(copy.c_str(), target.c_str()) != 0) {
    err = platform::SystemError(errno, "rename", copy);
  }
  if (err) std::remove(copy.c_str());
  return err;
}

}  // namespace

void doArg(std::string_view arg) {
  if (arg != "upgrade") return;

  std::unique_ptr<core::UpdateLock> lock = core::UpdateLock::AdoptInherited();
  if (!lock) {
    Result<std::unique_ptr<core::UpdateLock>> r =
        core::UpdateLock::Acquire(std::chrono::seconds(30));
    if (!r.value) {
      log::Error("升级锁被占用，不替换程序:",
                 r.error ? r.error.message() : std::string("another process holds it"));
      return;
    }
    lock = std::move(r.value);
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));

  const std::string target = core::AppPath(core::kProgramName);
  log::Info(" del:" + target);

  // Read first: when the source is unusable the installed program stays.
  std::string source;
  Error read = platform::ReadProgramFile(&source);
  if (!read && source.empty()) read = Error("read /proc/self/exe: the file is empty");
  if (read) {
    log::Error("读取程序文件失败:", read);
    return;
  }
  // On failure the old program is started.
  if (Error e = InstallCopy(source, core::AppPath(core::kProgramCopyName), target)) {
    log::Error("替换程序失败:", e);
  }
  lock.reset();  // the started program's own update check takes it

  if (Error e = core::StartProgram(target, {})) {
    log::Info("启动新进程失败: " + e.message() + "\n");
    return;
  }
  ExitProcess(0);
}

}  // namespace kivo::main
