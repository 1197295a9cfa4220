#include "core/file_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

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
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// Opens `path` for reading when it names a regular file. Returns the
// descriptor and sets `size`, or -1. Opening does not block on FIFOs.
int openRegularFile(const std::string& path, uint64_t& size) {
  if (path.find('\0') != std::string::npos) return -1;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  size = static_cast<uint64_t>(st.st_size);
  return fd;
}

// One file being sent. Owned by the response's content provider; when the
// response is done with it, closes the file and writes the debug line with
// the bytes that went out.
class FileSend {
 public:
  FileSend(int fd, std::string path, uint64_t size)
      : fd_(fd),
        path_(std::move(path)),
        buffer_(static_cast<size_t>(std::min<uint64_t>(size, kSendBufferSize))) {}
  ~FileSend() {
    ::close(fd_);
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
      ssize_t n;
      do {
        n = ::pread(fd_, buffer_.data(), want, static_cast<off_t>(offset));
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return false;
      if (!sink.write(buffer_.data(), static_cast<size_t>(n))) return false;
      sent_ += static_cast<uint64_t>(n);
      return true;
    } catch (...) {
      return false;
    }
  }

 private:
  const int fd_;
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

  uint64_t size = 0;
  const int fd = openRegularFile(path, size);
  if (fd < 0 || size == 0) {
    if (fd >= 0) ::close(fd);
    if (type) res.set_header("Content-Type", *type);
    WriteDebugLine(path, 0);
    return;
  }
  auto send = std::make_shared<FileSend>(fd, path, size);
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

Error StartFileServerTask(int port) {
  // The router serves until the process ends; it is never destroyed, as no
  // shutdown work is done.
  auto router = std::make_unique<Router>();
  WebHandle(*router);
  if (Error err = router->Listen(kFileServerHost, port)) return err;
  std::thread([router = router.release()] { router->Serve(); }).detach();
  return Error();
}

}  // namespace kivo::core
