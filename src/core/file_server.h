// The file endpoint: a loopback HTTP server whose one route, GET /file/:file,
// answers the bytes of the local file whose full path is the (percent-encoded)
// parameter. The document viewers of the page load Word, Excel and PDF files
// from it, at http://127.0.0.1:<port>/<key>/file/<encodeURIComponent(path)>.
//
// Loopback is open to every user of the machine, so the app's endpoint
// answers only requests that carry its access key as the first path segment
// (see core/http_router.h): 256 random bits made at each start, kept in memory
// only and handed to the page through the bound KivoApp::FileEndpoint. Other
// requests get 403 and nothing of any file. The port is 12345 unless that is
// taken, in which case the system picks a free loopback port.
//
// On this platform every absolute path holds "/", which the page encodes as
// "%2F" inside the one segment; the router matches on the raw path and decodes
// the parameter afterwards (see core/http_router.h), so such paths are served
// while a raw "/" in the parameter misses the route (404).
//
// Answers of the route, for every request that reaches it:
// - the access-control headers Access-Control-Allow-Origin (the page origin),
//   -Allow-Credentials "true", -Allow-Methods "*", -Allow-Headers
//   "Content-Type,Access-Token" and -Expose-Headers "*";
// - Content-Type "application/<extension>" when the path has an extension
//   (FileContentType); a file without one is sent as
//   "application/octet-stream";
// - status 200 with the file's bytes, streamed from the file in bounded
//   pieces with a Content-Length of its size; status 200 with an empty body
//   when the file cannot be read (missing, a folder, not a regular file);
// - one debug line on the standard error stream per request:
//   "!!!!------------<path>; <bytes sent>" (the path only, never the key).
// A file that cannot be read to its end while it is being sent (it shrank, a
// read error) cuts the connection, so the client sees a short body.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "core/http_router.h"

namespace kivo::core {

// The app's listening address.
inline constexpr const char* kFileServerHost = "127.0.0.1";
inline constexpr int kFileServerPort = 12345;

// The Content-Type the file route sets for `path`: "application/" followed by
// the extension, case kept. The extension is what follows the last "." that
// comes after the last "/" or "\"; it may be empty (a path ending in "." gives
// "application/"). Returns nullopt when there is no such ".".
std::optional<std::string> FileContentType(std::string_view path);

// Registers the route GET /file/:file on `router`. Call before the router
// listens.
void WebHandle(Router& router);

// The file-server task: registers the file route on `router` (WebHandle),
// binds `host`:`port` and serves until `router` is stopped, blocking the
// calling thread. Returns at once with the bind error when the address cannot
// be bound (e.g. the port is taken); writes nothing in that case.
Error FileServerTask(Router& router, const std::string& host = kFileServerHost,
                     int port = kFileServerPort);

// Where the app's endpoint listens and the key every request must carry.
struct EndpointInfo {
  int port = 0;
  std::string key;  // 64 lowercase hex digits
};

// A fresh access key: 32 bytes from libsodium's random generator as 64
// lowercase hex digits. Fails only when libsodium cannot be initialised. Any
// thread.
Result<std::string> NewAccessKey();

// Starts the app's file server: a fresh access key, a router with the
// default middlewares and that key which lives until the process ends, the
// file route, and the file-server task on a thread of its own, listening on
// 127.0.0.1:`port`. When that port cannot be bound (another program holds
// it), listens on a free loopback port the system picks instead and logs a
// Warn line naming both ports (never the key). Returns once a port is bound
// (the server then runs on), or with the error when none could be bound or
// no key could be made. The endpoint it starts becomes the one
// WaitFileEndpoint reports. Any thread.
Error StartFileServerTask(int port = kFileServerPort);

// The app's endpoint as the last call of StartFileServerTask made it. Waits
// up to `timeout` while no call has finished yet (the page may ask before
// the start-up callback has run). nullopt when none was started in time or
// the start failed. Any thread.
std::optional<EndpointInfo> WaitFileEndpoint(
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace kivo::core
