#include "core/upgrade.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/exit.h"
#include "common/log.h"
#include "common/value.h"
#include "core/app_env.h"
#include "ostrel/base/http.h"
#include "ostrel/base/signature.h"
#include "ostrel/base/unzip.h"

extern char** environ;

namespace kivo::core {
namespace {

// A signature is 128 hex digits; anything much longer is not one.
constexpr size_t kMaxSignatureBytes = 4096;

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string(fallback);
}

kivo::Error RemoveFile(const std::string& path) {
  if (std::remove(path.c_str()) != 0) {
    return kivo::Error("remove " + path + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace

std::string UpdateHost() { return EnvOr("KIVO_UPDATE_HOST", KIVO_UPDATE_HOST); }

std::string UpdatePublicKey() { return EnvOr("KIVO_UPDATE_PUBLIC_KEY", KIVO_UPDATE_PUBLIC_KEY); }

namespace {

// The settings one check uses, read before it starts.
struct CheckSettings {
  std::string host;
  std::string public_key;
};

void RunCheck(const CheckSettings& settings) {
  const std::string server = "http://" + settings.host;

  kivo::Result<Value> manifest = ostrel::base::HttpGetJson(server + kManifestUrlPath);
  if (manifest.error) {
    log::Error("HttpGetJson err:", manifest.error);
    return;
  }
  const ValueMap* fields = manifest.value.map();
  auto field = fields != nullptr ? fields->find("version") : ValueMap::const_iterator();
  if (fields == nullptr || field == fields->end()) {
    log::Error("Kivo.json error,no version field");
    return;
  }
  const std::string* version = field->second.as_text();
  if (version == nullptr) {
    log::Error("Kivo.json error,version is not a text:" + ToText(field->second));
    return;
  }
  if (*version == kAppVersion) {
    log::Info("不需要升级。");
    return;
  }
  log::Info("有新版本：", *version, ";当前版本:", kAppVersion);

  const std::string archive = AppPath(kArchiveName);
  RemoveFile(archive);  // a leftover of an interrupted attempt

  // Without a usable key no archive could pass the check: do not download.
  const std::string& public_key = settings.public_key;
  if (kivo::Error e = ostrel::base::CheckPublicKey(public_key)) {
    log::Error("升级包无法校验:", e);
    return;
  }
  if (kivo::Error e = ostrel::base::HttpGetFile(server + kArchiveUrlPath, archive)) {
    RemoveFile(archive);
    log::Error("下载升级包失败:", e);
    return;
  }
  kivo::Result<std::string> signature =
      ostrel::base::HttpGetBytes(server + kSignatureUrlPath, kMaxSignatureBytes);
  if (signature.error) {
    RemoveFile(archive);
    log::Error("下载升级包签名失败:", signature.error);
    return;
  }
  if (kivo::Error e = ostrel::base::VerifyFileSignature(archive, signature.value, public_key)) {
    RemoveFile(archive);
    log::Error("升级包签名校验失败:", e);
    return;
  }

  // A "new-Kivo" of an earlier update must not be started in place of an
  // archive that lacks the program.
  const std::string program = AppPath(kNewProgramName);
  RemoveFile(program);
  if (kivo::Error e = ostrel::base::Unzip(archive, kUnpackPrefix, AppDir())) {
    RemoveFile(archive);
    log::Error("解压升级包失败:", e);
    return;
  }
  if (kivo::Error e = RemoveFile(archive)) log::Error("删除文件失败:", archive, e);

#ifndef _WIN32
  // Unpacked files carry 0666; the program must be executable to start.
  ::chmod(program.c_str(), 0755);
#endif
  if (kivo::Error e = StartProgram(program, {"upgrade"})) {
    log::Info("启动新进程失败: " + e.message() + "\n");
    return;
  }
  ExitProcess(0);
}

}  // namespace

void CheckUpgrade() {
  // The environment is read here, on the starting thread: reading it on the
  // check's thread could race with a later change by another thread (the
  // desktop shell unsets a variable when it starts).
  CheckSettings settings{UpdateHost(), UpdatePublicKey()};
  std::thread([settings] { RunCheck(settings); }).detach();
}

void upgrade() { RunCheck({UpdateHost(), UpdatePublicKey()}); }

kivo::Error StartProgram(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The new program starts with no blocked signals and default handlers for
  // the signals this process may ignore.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return kivo::Error("fork/exec " + path + ": " + std::strerror(rc));
  return {};
}

}  // namespace kivo::core
