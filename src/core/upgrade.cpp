/*
 * Checks for a newer release, stages it beside the running program and later starts it to take
 * over. A check holds the update lock while it goes from manifest to signature, archive, unpacking
 * and a trial run, and each step must succeed before the next begins. A success moves the lock
 * into state shared by the whole process, and its presence there is what marks an update as ready.
 * Installing reads that state, compares the program's digest again and hands the lock to the
 * started program.
 */
#include "core/upgrade.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "common/exit.h"
#include "common/log.h"
#include "common/text.h"
#include "common/value.h"
#include "core/app_env.h"
#include "core/update_lock.h"
#include "ostrel/base/http.h"
#include "ostrel/base/signature.h"
#include "ostrel/base/unzip.h"
#include "platform/file.h"
#include "platform/process.h"

namespace kivo::core {
namespace {

// A signature is 128 hex digits; anything much longer is not one.
constexpr size_t kMaxSignatureBytes = 4096;
// Longest answer to "--version" taken.
constexpr size_t kMaxVersionOutput = 256;

std::string EnvOr(const char* name, const char* fallback) {
  // A variable that is set but empty counts as set and hides the fallback.
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string(fallback);
}

// What a finished check made ready, and the lock it keeps holding for it.
struct Staged {
  // Guards the fields below. A non-null lock means ready; version and digest are written before it
  // and count only together with it. The digest is that of the unpacked program, not of the
  // archive.
  std::mutex mu;
  std::string version;
  ostrel::base::FileDigest digest;
  std::unique_ptr<UpdateLock> lock;
  std::function<void(const std::string&)> on_ready;
};

Staged& State() {
  // Not destroying it lets the detached check thread use it even while static objects are being
  // torn down at exit.
  static Staged* staged = new Staged();  // lives until the process ends
  return *staged;
}

}  // namespace

std::string UpdateHost() { return EnvOr("KIVO_UPDATE_HOST", KIVO_UPDATE_HOST); }

std::string UpdatePublicKey() { return EnvOr("KIVO_UPDATE_PUBLIC_KEY", KIVO_UPDATE_PUBLIC_KEY); }

std::string UpdateBaseUrl(std::string_view host) {
  auto has_scheme = [host](std::string_view scheme) { return StartsWithNoCase(host, scheme); };
  std::string url(host);
  if (!has_scheme("https://") && !has_scheme("http://")) url = "http://" + url;
  while (url.ends_with('/')) url.pop_back();
  return url;
}

Result<std::vector<uint64_t>> ParseVersion(std::string_view text) {
  std::vector<uint64_t> parts;
  auto bad = [text] {
    return Result<std::vector<uint64_t>>{{}, Error("not a dotted version: " + std::string(text))};
  };
  size_t i = 0;
  // The bound is inclusive so that empty text and a trailing dot are seen as an empty component:
  // for "1." the second round starts at i = 2, equal to the size, and fails. After a proper last
  // component i is size + 1 and the loop ends.
  while (i <= text.size()) {
    size_t end = text.find('.', i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(i, end - i);
    // Nine digits give at most 999999999, so the sum below cannot overflow.
    if (part.empty() || part.size() > 9) return bad();
    uint64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return bad();
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    parts.push_back(n);
    i = end + 1;
  }
  if (parts.empty() || parts.size() > 8) return bad();
  return {parts, {}};
}

int CompareVersions(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  // Numbers are compared, not text: {1, 10} against {1, 9} gives 1 although "10" sorts before "9"
  // as text.
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const uint64_t x = i < a.size() ? a[i] : 0;
    const uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

void RemoveUpdateLeftovers() {
  const std::string dir = AppDir();
  auto remove = [](const std::string& path) {
    // A failed removal is passed over silently, since in the usual case the file does not exist.
    if (std::remove(path.c_str()) == 0) log::Info("删除升级残留文件:" + path);
  };
  for (const char* name : {kArchiveName, kNewProgramName, kProgramCopyName}) {
    remove(AppPath(name));
  }
  // Temporary files of an interrupted replace of "Kivo" or of its copy.
  Result<std::vector<std::string>> names = platform::ListDirectory(dir);
  if (names.error) return;
  const std::string program = kProgramName;
  const std::string prefixes[] = {program + ".part-", "." + program + ".kivo-",
                                  "." + std::string(kProgramCopyName) + ".kivo-"};
  std::vector<std::string> found;
  for (const std::string& name : names.value) {
    for (const std::string& p : prefixes) {
      // The bare prefix is no match; a temporary file has something after it.
      if (name.starts_with(p) && name.size() > p.size()) found.push_back(name);
    }
  }
  for (const std::string& name : found) remove(AppPath(name));
}

namespace {

// The settings one check uses, read before it starts.
struct CheckSettings {
  std::string host;
  std::string public_key;
};

// The fields of a signed manifest that decide what is installed.
struct Release {
  std::string version;
  uint64_t size = 0;
  std::string sha256;
};

bool IsHexDigest(const std::string& s) {
  // Only lower case passes, because the digest is later compared as plain text with the computed
  // one.
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The work of one check while holding the update lock. Returns true when a
// release is ready as "new-Kivo" (and recorded in State()).
bool RunLockedCheck(const CheckSettings& settings, const UpdateLimits& limits) {
  // Holding the lock is what allows this: files of these names then belong to no other process
  // that is at work on an update.
  RemoveUpdateLeftovers();
  const std::string server = UpdateBaseUrl(settings.host);

  // The text is kept as received because the signature covers these exact bytes; the parsed value
  // could not be turned back into them reliably.
  std::string manifest_text;
  kivo::Result<Value> manifest =
      ostrel::base::HttpGetJson(server + kManifestUrlPath, limits.manifest, &manifest_text);
  if (manifest.error) {
    log::Error("HttpGetJson err:", manifest.error);
    return false;
  }
  const ValueMap* fields = manifest.value.map();
  // The default iterator is only a placeholder for a manifest that is not a map; the null test in
  // the next line comes first, so it is not compared.
  auto field = fields != nullptr ? fields->find("version") : ValueMap::const_iterator();
  if (fields == nullptr || field == fields->end()) {
    log::Error("Kivo.json error,no version field");
    return false;
  }
  const std::string* version = field->second.as_text();
  if (version == nullptr) {
    log::Error("Kivo.json error,version is not a text:" + ToText(field->second));
    return false;
  }
  // The version is used here before the signature check, but it can only end the check. When the
  // program is up to date this saves the second request, and a build without a key logs no key
  // error.
  if (*version == kAppVersion) {
    log::Info("不需要升级。");
    return false;
  }

  // Nothing else the manifest says counts before its signature is checked.
  const std::string& public_key = settings.public_key;
  // Comes before the signature request, so an empty or malformed key ends the check without
  // further traffic.
  if (kivo::Error e = ostrel::base::CheckPublicKey(public_key)) {
    log::Error("升级包无法校验:", e);
    return false;
  }
  kivo::Result<std::string> signature = ostrel::base::HttpGetBytes(
      server + kManifestSignatureUrlPath, kMaxSignatureBytes, limits.manifest);
  if (signature.error) {
    log::Error("下载升级清单签名失败:", signature.error);
    return false;
  }
  if (kivo::Error e = ostrel::base::VerifySignature(manifest_text, signature.value, public_key)) {
    log::Error("升级清单签名校验失败:", e);
    return false;
  }

  Result<std::vector<uint64_t>> offered = ParseVersion(*version);
  Result<std::vector<uint64_t>> running = ParseVersion(kAppVersion);
  if (offered.error || running.error) {
    log::Error("Kivo.json error,version is not a dotted number:" + *version);
    return false;
  }
  // Needed besides the text comparison above: "1.2" and "1.2.0" differ as text but are equal here,
  // and an older release that is validly signed must not be installed.
  const int order = CompareVersions(offered.value, running.value);
  if (order == 0) {
    log::Info("不需要升级。");
    return false;
  }
  if (order < 0) {
    log::Info("服务器版本较旧，不降级：" + *version + ";当前版本:" + kAppVersion);
    return false;
  }

  Release release{*version, 0, ""};
  auto size = fields->find("size");
  auto sha = fields->find("sha256");
  const double* size_value = size != fields->end() ? size->second.as_real() : nullptr;
  const std::string* sha_value = sha != fields->end() ? sha->second.as_text() : nullptr;
  // The order matters: the range is tested before the cast, since converting a double that does
  // not fit is undefined. 9.0e15 lies just below 2^53, so whole numbers up to it are exact. The
  // cast back rejects fractions: 1.5 becomes 1, which differs.
  if (size_value == nullptr || *size_value < 1 || *size_value > 9.0e15 ||
      *size_value != static_cast<double>(static_cast<uint64_t>(*size_value)) ||
      sha_value == nullptr || !IsHexDigest(*sha_value)) {
    log::Error("Kivo.json error,no valid size or sha256 field");
    return false;
  }
  release.size = static_cast<uint64_t>(*size_value);
  release.sha256 = *sha_value;
  log::Info("有新版本：", release.version, ";当前版本:", kAppVersion);

  // Both size tests run before the download, so a release that cannot fit costs no transfer.
  if (release.size > limits.archive.max_body_bytes) {
    log::Error("升级包过大:", std::to_string(release.size) + " bytes, more than " +
                                  std::to_string(limits.archive.max_body_bytes));
    return false;
  }
  std::error_code ec;
  std::filesystem::space_info space = std::filesystem::space(AppDir(), ec);
  // When the free space cannot be read the test is skipped, and a full disk then shows up as a
  // failed download.
  if (!ec && release.size > space.available) {
    log::Error("磁盘空间不足:", std::to_string(release.size) + " bytes needed, " +
                                    std::to_string(space.available) + " free in " + AppDir());
    return false;
  }

  const std::string archive = AppPath(kArchiveName);
  ostrel::base::HttpLimits archive_limits = limits.archive;
  // The signed size replaces the general limit, which it cannot exceed after the test above.
  archive_limits.max_body_bytes = release.size;
  if (kivo::Error e =
          ostrel::base::HttpGetFile(server + kArchiveUrlPath, archive, archive_limits)) {
    platform::RemoveFile(archive);
    log::Error("下载升级包失败:", e);
    return false;
  }
  kivo::Result<ostrel::base::FileDigest> got = ostrel::base::DigestFile(archive);
  // This ties the archive to the signature: the archive has none of its own, but the signed
  // manifest names its size and digest. An error is tested first because the value means nothing
  // then.
  if (got.error || got.value.size != release.size || got.value.sha256_hex != release.sha256) {
    platform::RemoveFile(archive);
    log::Error("升级包校验失败:", got.error ? got.error.message()
                                             : "size " + std::to_string(got.value.size) +
                                                   " sha256 " + got.value.sha256_hex +
                                                   " do not match the manifest");
    return false;
  }

  const std::string program = AppPath(kNewProgramName);
  // The prefix keeps unpacked files apart from the installed ones, so the running program's file
  // is not overwritten.
  if (kivo::Error e = ostrel::base::Unzip(archive, kUnpackPrefix, AppDir(),
                                          {.max_total_bytes = limits.max_unpacked_bytes})) {
    platform::RemoveFile(archive);
    platform::RemoveFile(program);  // entries before the failing one are unpacked
    log::Error("解压升级包失败:", e);
    return false;
  }
  // A failure here is only logged, because the archive is no longer needed and the next check
  // removes it as a leftover.
  if (kivo::Error e = platform::RemoveFile(archive)) log::Error("删除文件失败:", archive, e);

  // Unpacked files carry 0666; the program must be executable to start.
  platform::MakeExecutable(program);
  Result<std::string> answered = ProgramVersion(program, limits.version_timeout);
  // The texts must be identical, unlike in CompareVersions: a program that answers "1.2" for a
  // manifest with "1.2.0" is refused.
  if (answered.error || answered.value != release.version) {
    platform::RemoveFile(program);
    log::Error("新程序版本不符:", answered.error
                                      ? answered.error.message()
                                      : "it reports \"" + answered.value + "\", the manifest \"" +
                                            release.version + "\"");
    return false;
  }
  // Taken after the trial run, so that InstallStagedUpdate can tell whether the file changed while
  // it waited, perhaps for hours, for the process to quit.
  kivo::Result<ostrel::base::FileDigest> staged = ostrel::base::DigestFile(program);
  if (staged.error) {
    platform::RemoveFile(program);
    log::Error("新程序无法读取:", staged.error);
    return false;
  }
  Staged& state = State();
  {
    // This does not yet announce the update: StagedVersion stays empty until RunCheck stores the
    // lock.
    std::lock_guard lock(state.mu);
    state.version = release.version;
    state.digest = staged.value;
  }
  log::Info("新版本已就绪：" + release.version + "，退出后安装。");
  return true;
}

void RunCheck(const CheckSettings& settings, const UpdateLimits& limits) {
  Staged& state = State();
  Result<std::unique_ptr<UpdateLock>> lock = UpdateLock::TryAcquire();
  std::unique_ptr<UpdateLock> held;
  if (lock.error) {
    log::Error("升级锁无法获取:", lock.error);
  } else if (!lock.value) {
    log::Info("另一个升级步骤正在进行，本次不检查。");
  } else {
    held = std::move(lock.value);
    // Without a ready release the lock is given back at once, so another process can check; with
    // one it stays held and protects the staged file.
    if (!RunLockedCheck(settings, limits)) held.reset();
  }
  std::function<void(const std::string&)> on_ready;
  std::string version;
  {
    std::lock_guard guard(state.mu);
    if (!held) return;
    state.lock = std::move(held);  // kept until the hand-over
    // Hook and version are copied here and used after the mutex is released, because the hook may
    // call StagedVersion or InstallStagedUpdate, which take the same mutex.
    on_ready = state.on_ready;
    version = state.version;
  }
  if (on_ready) on_ready(version);
}

}  // namespace

void CheckUpgrade() {
  // The environment is read here, on the starting thread: reading it on the
  // check's thread could race with a later change by another thread (the
  // desktop shell unsets a variable when it starts).
  CheckSettings settings{UpdateHost(), UpdatePublicKey()};
  // The thread owns a copy of the settings, so it does not depend on this call's stack. Being
  // detached, it does not hold up the end of the process.
  std::thread([settings] { RunCheck(settings, UpdateLimits{}); }).detach();
}

// Runs the whole check on the calling thread and returns when it is finished, including the hook.
void upgrade(const UpdateLimits& limits) { RunCheck({UpdateHost(), UpdatePublicKey()}, limits); }

void OnUpdateReady(std::function<void(const std::string& version)> hook) {
  std::lock_guard lock(State().mu);
  State().on_ready = std::move(hook);
}

std::string StagedVersion() {
  std::lock_guard lock(State().mu);
  // The version alone is not enough, as it is recorded slightly before the lock.
  return State().lock ? State().version : std::string();
}

Error InstallStagedUpdate() {
  Staged& state = State();
  // A check still at work is not waited for: its files are removed as
  // leftovers by the next one.
  std::lock_guard lock(state.mu);
  if (!state.lock) return Error(ErrorCode::kNotFound, "no update is ready");
  const std::string program = AppPath(kNewProgramName);
  kivo::Result<ostrel::base::FileDigest> now = ostrel::base::DigestFile(program);
  // Size and digest are compared with those taken after the trial run, not with the manifest,
  // which describes the archive.
  if (now.error || now.value.size != state.digest.size ||
      now.value.sha256_hex != state.digest.sha256_hex) {
    Error e(now.error ? now.error.message() : program + " changed after it was checked");
    log::Error("新程序已改变，不安装:", e);
    return e;
  }
  log::Info("安装新版本：" + state.version);
  // The handle is passed on while this process still holds its own, so there is no gap in which a
  // third process could take the lock. A failed start leaves the lock and the record in place, and
  // a later call can try again.
  if (kivo::Error e = StartProgram(program, {"upgrade"}, state.lock.get())) {
    log::Info("启动新进程失败: " + e.message() + "\n");
    return e;
  }
  return {};
}

kivo::Error StartProgram(const std::string& path, const std::vector<std::string>& args,
                         const UpdateLock* lock) {
  platform::StartOptions options;
  // Drops a value this process may have inherited, whose handle number would mean nothing in the
  // new program; when a lock is handed over, the variable is set afresh below.
  options.drop_environment = {kUpdateLockFdVariable};
  if (lock != nullptr) {
    options.handed_file = lock->handle();
    options.handed_file_variable = kUpdateLockFdVariable;
  }
  return platform::StartProgram(path, args, options);
}

Result<std::string> ProgramVersion(const std::string& path, std::chrono::milliseconds timeout) {
  platform::RunOptions options;
  options.timeout = timeout;
  options.max_output = kMaxVersionOutput;
  // The trial run gets no lock, so it must not find a variable that claims one.
  options.drop_environment = {kUpdateLockFdVariable};
  Result<std::string> run = platform::RunProgram(path, {"--version"}, options);
  if (run.error) return run;
  const std::string& out = run.value;
  // The program's libraries may log while it loads ("<time> [Info] ...",
  // written by the logger's own thread, in any order with the answer).
  std::string answer;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    // The last line may lack a line feed. If it has one, pos reaches the size and the loop ends,
    // so "0.0.3\n" gives "0.0.3" with no empty line after it.
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + pos, end - pos);
    pos = end + 1;
    const size_t digits = line.find_first_not_of("0123456789");
    // A log line is digits followed by " [". "1234 [Info] x" has digits = 4 and is skipped;
    // "0.0.3" has digits = 1 but goes on with ".0.3" and is kept, as is a line of digits alone,
    // where the search finds nothing.
    if (digits != std::string_view::npos && digits > 0 && line.substr(digits).starts_with(" [")) {
      continue;
    }
    // Remaining lines are joined again, so unexpected extra output stays in the answer and makes
    // the comparison with the manifest's version fail.
    if (!answer.empty()) answer.push_back('\n');
    answer.append(line);
  }
  return {answer, {}};
}

}  // namespace kivo::core
