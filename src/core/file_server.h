// The file endpoint: a loopback HTTP server whose one route, GET /file/:file,
// answers the bytes of the local file whose full path is the (percent-encoded)
// parameter. The document viewers of the page load Word, Excel and PDF files
// from it, at http://127.0.0.1:12345/file/<encodeURIComponent(path)>.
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
//   "!!!!------------<path>; <bytes sent>".
// A file that cannot be read to its end while it is being sent (it shrank, a
// read error) cuts the connection, so the client sees a short body.
#pragma once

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

// Starts the app's file server: a router with the default middlewares that
// lives until the process ends, the file route, and the file-server task on a
// thread of its own, listening on 127.0.0.1:`port`. Returns once the port is
// bound (the server then runs on) or could not be bound; in the latter case
// the task has ended, nothing was logged and the error says why. Callers that
// do not care may ignore the result. Any thread.
Error StartFileServerTask(int port = kFileServerPort);

}  // namespace kivo::core
