// Test parts for the self-update: an update server on loopback, ZIP archives
// made with libzip and directory listings.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/capture.h"

namespace kivo::testing {

// One entry of a test archive: a file with `data`, or a directory when `dir`.
struct ZipEntry {
  std::string name;
  std::string data;
  bool dir = false;
};

// Writes a ZIP archive at `path` holding `entries` in this order. With
// `store` the files are stored uncompressed (so their bytes can be found in
// the archive). Aborts the test on failure.
void MakeZip(const std::string& path, const std::vector<ZipEntry>& entries, bool store = false);

// Changes the CRC-32 recorded for the first entry, in its local header and in
// the central directory, leaving its content as it was.
void CorruptFirstCrc(const std::string& path);

// Changes the uncompressed size recorded for the first entry, in its local
// header and in the central directory, leaving its content as it was.
void SetFirstDeclaredSize(const std::string& path, uint32_t size);

// An HTTP server on 127.0.0.1 at a port of its own, serving fixed answers
// by path, for as long as the object lives. 404 with an empty body for a path
// without an answer. Thread-safe.
class UpdateServer {
 public:
  UpdateServer();
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // "127.0.0.1:<port>", the form UpdateHost takes.
  std::string host() const;
  std::string url(const std::string& path) const { return "http://" + host() + path; }

  // Answers GET `path` with `status` and `body`.
  void Set(const std::string& path, std::string body, int status = 200,
           std::string content_type = "application/octet-stream");
  // Answers GET `path` with a Content-Length of body.size() but sends only the
  // first `sent` bytes, then drops the connection.
  void SetTruncated(const std::string& path, std::string body, size_t sent);
  // Answers GET `path` with a body that never ends (chunks of zeros for as
  // long as the client reads).
  void SetEndless(const std::string& path);
  // Takes GET `path` and never answers (until the server is destroyed).
  void SetSilent(const std::string& path);
  // Bytes of endless bodies sent so far.
  size_t EndlessBytesSent() const { return endless_sent_.load(); }
  // Answers GET `path` with a redirect to `location`.
  void SetRedirect(const std::string& path, const std::string& location);
  // Called (on the server's thread) for every request, before it is answered.
  void OnRequest(std::function<void(const std::string& path)> hook);
  // The paths requested so far, in order.
  std::vector<std::string> Requests();

 private:
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type;
    size_t sent = 0;  // for truncated answers
    bool truncated = false;
    std::string location;
    bool endless = false;
    bool silent = false;
  };
  void Handle(const httplib::Request& req, httplib::Response& res);

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> requests_;
  std::function<void(const std::string&)> hook_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> endless_sent_{0};
};

// A program's standard output split into the logger's messages ("[Info] …"
// without the time stamp; a message that ends in a line feed keeps it) and
// the extraction lines ("Extracting file: …"). The storage library's
// "--db dsn:" line, logged when any program of the host loads, is left out.
struct ProgramOutput {
  std::vector<std::string> log;
  std::vector<std::string> extracting;
  // The messages, one per line, for failure output.
  std::string Text() const;
};
ProgramOutput ParseOutput(const std::string& out);

// Copies the file `from` to `to` (replacing it) and makes it executable.
void CopyProgram(const std::string& from, const std::string& to);

// True when both files can be read and hold the same bytes.
bool SameContent(const std::string& a, const std::string& b);

// The names in `dir` (not recursive), sorted.
std::vector<std::string> ListDir(const std::string& dir);

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace kivo::testing
