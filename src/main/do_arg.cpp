#include "main/do_arg.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/exit.h"
#include "common/log.h"
#include "core/app_env.h"
#include "core/upgrade.h"

namespace kivo::main {
namespace {

std::string ErrnoText(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

// The file of the running program. argv[0] names it unless the program was
// found through the search path (a bare name); then the system's link to the
// running executable is used.
std::string OwnExecutable(std::string_view program_path) {
#ifdef __linux__
  if (program_path.find('/') == std::string_view::npos) return "/proc/self/exe";
#endif
  return std::string(program_path);
}

kivo::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, kivo::Error(ErrnoText("open", path, errno))};
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return {{}, kivo::Error(ErrnoText("read", path, err))};
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (data.empty()) return {{}, kivo::Error("read " + path + ": the file is empty")};
  return {std::move(data), {}};
}

// Writes `bytes` to a new file beside `target` and renames it over `target`.
// On failure the new file is removed and `target` is as it was.
kivo::Error ReplaceFile(const std::string& target, const std::string& bytes) {
  const std::string temp = target + ".part-" + std::to_string(::getpid());
  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0777);
  if (fd < 0) return kivo::Error(ErrnoText("open", temp, errno));
  kivo::Error err;
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0 && !err) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno != EINTR) err = kivo::Error(ErrnoText("write", temp, errno));
      continue;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (!err && ::fsync(fd) != 0) err = kivo::Error(ErrnoText("fsync", temp, errno));
  if (::close(fd) != 0 && !err) err = kivo::Error(ErrnoText("close", temp, errno));
  if (!err && std::rename(temp.c_str(), target.c_str()) != 0) {
    err = kivo::Error(ErrnoText("rename", temp, errno));
  }
  if (err) ::unlink(temp.c_str());
  return err;
}

}  // namespace

void doArg(std::string_view arg, std::string_view program_path) {
  if (arg != "upgrade") return;
  std::this_thread::sleep_for(std::chrono::seconds(3));

  const std::string target = core::AppPath(core::kProgramName);
  log::Info(" del:" + target);

  // Read first: when the source is unusable the installed program stays.
  kivo::Result<std::string> source = ReadWholeFile(OwnExecutable(program_path));
  if (source.error) {
    log::Error("读取程序文件失败:", source.error);
    return;
  }
  ReplaceFile(target, source.value);  // on failure the old program is started

  if (kivo::Error e = core::StartProgram(target, {})) {
    log::Info("启动新进程失败: " + e.message() + "\n");
    return;
  }
  ExitProcess(0);
}

}  // namespace kivo::main
