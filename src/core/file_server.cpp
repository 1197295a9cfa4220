#include "core/file_server.h"

#include <httplib.h>
#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log.h"
#include "platform/file.h"
#include "platform/process.h"
#include "shell/shell.h"

namespace kivo::core {
namespace {

// Largest piece of a file held in memory per request.
constexpr size_t kSendBufferSize = 256 * 1024;

// The content type of files without an extension, in place of httplib's
// "text/plain".
constexpr const char* kDefaultContentType = "application/octet-stream";

void WriteDebugLine(const std::string& path, uint64_t count) {
  std::string line = "!!!!------------";
  line.append(path).append("; ").append(std::to_string(count)).push_back('\n');
  platform::WriteStandardError(line);
}

// Opens `path` for reading when it names a regular file; a file that is not
// open otherwise. Opening does not block on FIFOs.
platform::File openRegularFile(const std::string& path) {
  if (path.find('\0') != std::string::npos) return platform::File();
  Result<platform::File> file = platform::File::OpenForRead(path);
  return file.error ? platform::File() : std::move(file.value);
}

// One file being sent. Owned by the response's content provider; when the
// response is done with it, closes the file and writes the debug line with
// the bytes that went out.
class FileSend {
 public:
  FileSend(platform::File file, std::string path)
      : file_(std::move(file)),
        path_(std::move(path)),
        buffer_(static_cast<size_t>(std::min<uint64_t>(file_.size(), kSendBufferSize))) {}
  ~FileSend() {
    file_.Close();
    WriteDebugLine(path_, sent_);
  }
  FileSend(const FileSend&) = delete;
  FileSend& operator=(const FileSend&) = delete;

  // Sends the next piece, starting at `offset`, at most `length` bytes.
  // Returns false (and the connection is dropped) when the file ends early,
  // cannot be read or the peer is gone.
  bool SendPiece(size_t offset, size_t length, httplib::DataSink& sink) noexcept {
    try {
      const size_t want = std::min(length, buffer_.size());
      Result<size_t> n = file_.ReadAt(offset, buffer_.data(), want);
      if (n.error || n.value == 0) return false;
      if (!sink.write(buffer_.data(), n.value)) return false;
      sent_ += n.value;
      return true;
    } catch (...) {
      return false;
    }
  }

 private:
  platform::File file_;
  const std::string path_;
  std::vector<char> buffer_;
  uint64_t sent_ = 0;
};

void serveFile(const httplib::Request&, httplib::Response& res, const Router::Params& params) {
  res.status = 200;
  res.set_header("Access-Control-Allow-Origin", shell::PageOrigin());
  res.set_header("Access-Control-Allow-Credentials", "true");
  res.set_header("Access-Control-Allow-Methods", "*");
  res.set_header("Access-Control-Allow-Headers", "Content-Type,Access-Token");
  res.set_header("Access-Control-Expose-Headers", "*");

  const auto it = params.find("file");
  if (it == params.end() || it->second.empty()) return;
  const std::string& path = it->second;
  const std::optional<std::string> type = FileContentType(path);

  platform::File file = openRegularFile(path);
  const uint64_t size = file.size();
  if (!file.is_open() || size == 0) {
    file.Close();
    if (type) res.set_header("Content-Type", *type);
    WriteDebugLine(path, 0);
    return;
  }
  auto send = std::make_shared<FileSend>(std::move(file), path);
  // Sets the Content-Type header as well.
  res.set_content_provider(static_cast<size_t>(size), type.value_or(kDefaultContentType),
                           [send](size_t offset, size_t length, httplib::DataSink& sink) {
                             return send->SendPiece(offset, length, sink);
                           });
}

}  // namespace

std::optional<std::string> FileContentType(std::string_view path) {
  for (size_t i = path.size(); i-- > 0;) {
    const char c = path[i];
    if (c == '/' || c == '\\') return std::nullopt;
    if (c == '.') return std::string("application/").append(path.substr(i + 1));
  }
  return std::nullopt;
}

void WebHandle(Router& router) { router.Get("/file/:file", serveFile); }

Error FileServerTask(Router& router, const std::string& host, int port) {
  WebHandle(router);
  if (Error err = router.Listen(host, port)) return err;
  router.Serve();
  return Error();
}

Result<std::string> NewAccessKey() {
  // sodium_init is safe to call from several threads and more than once.
  if (sodium_init() < 0) return {std::string(), Error("libsodium cannot be initialised")};
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  sodium_memzero(bytes, sizeof bytes);
  return {std::string(hex), Error()};
}

namespace {

// The endpoint of the last StartFileServerTask, for WaitFileEndpoint.
struct Published {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // a start has finished, successfully or not
  std::optional<EndpointInfo> info;
};

Published& ThePublished() {
  static Published* p = new Published;  // used by detached threads until exit
  return *p;
}

void Publish(std::optional<EndpointInfo> info) {
  Published& p = ThePublished();
  {
    std::lock_guard lock(p.mu);
    p.done = true;
    p.info = std::move(info);
  }
  p.cv.notify_all();
}

}  // namespace

Error StartFileServerTask(int port) {
  Result<std::string> key = NewAccessKey();
  if (!key.ok()) {
    Publish(std::nullopt);
    return key.error;
  }
  Router::Options options;
  options.access_key = key.value;
  // The router serves until the process ends; it is never destroyed, as no
  // shutdown work is done.
  auto router = std::make_unique<Router>(options);
  WebHandle(*router);
  if (Error err = router->Listen(kFileServerHost, port)) {
    // Another program holds the port: the page must not fetch from it, so
    // the endpoint moves to a port of the system's choosing.
    if (Error again = router->Listen(kFileServerHost, 0)) {
      Publish(std::nullopt);
      return Error(err.message() + "; " + again.message());
    }
    log::Warn("file endpoint: ", err, "; listening on ", kFileServerHost, ":", router->port(),
              " instead");
  }
  const int bound = router->port();
  std::thread([router = router.release()] { router->Serve(); }).detach();
  Publish(EndpointInfo{bound, std::move(key.value)});
  return Error();
}

std::optional<EndpointInfo> WaitFileEndpoint(std::chrono::milliseconds timeout) {
  Published& p = ThePublished();
  std::unique_lock lock(p.mu);
  p.cv.wait_for(lock, timeout, [&] { return p.done; });
  return p.info;
}

}  // namespace kivo::core
