// HTTP and HTTPS GET downloads of the self-update: a JSON object into a map
// Value, a response body into a file, a small body into memory.
//
// Requests use libcurl. HTTPS peers are verified against the system's CA
// store. Redirects are followed (at most 10); from an https:// URL only to
// https:// URLs, from an http:// URL to http:// or https:// ones. Every
// request is bounded by an HttpLimits: time to connect, time in total, a
// minimum transfer speed, and the body's size. Only the response's body is
// used; its status code is not looked at unless a function says so. Every
// function here may be called from any thread; each call uses its own
// connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/value.h"

namespace ostrel::base {

// The bounds of one request. A request that exceeds one fails with an error
// saying which; a body over `max_body_bytes` fails with ErrorCode::kTooLarge
// and is never held or written beyond that size.
struct HttpLimits {
  // Until the connection (and a TLS handshake) is made.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  // The whole request, body included.
  std::chrono::milliseconds total_timeout{std::chrono::seconds(60)};
  // A transfer slower than `low_speed_bytes` per second for `low_speed_time`
  // is abandoned (a server that answers nothing at all, or a trickle).
  long low_speed_bytes = 1;
  std::chrono::seconds low_speed_time{30};
  // The largest body accepted.
  uint64_t max_body_bytes = 1 << 20;
  // HttpGetJson only: how deeply lists and maps may nest.
  size_t max_json_depth = 64;
};

// GETs `url` and decodes the body as a JSON object (numbers as reals).
//
// On success returns a map Value holding the object's fields. A body that is
// JSON null gives a nil map (Value::NilMap(), map() == nullptr) and no error.
// When the request fails (no response arrived) writes
// "htt get fail: <url> <error>\n" to the standard error stream; when the body
// is not a JSON object (including an error page or an empty body) writes
// "json error: <url> <error>\n" there. Both return a nil map and the error.
// A failure while reading the body after the response arrived is ignored and
// what was read is decoded, except a bound of `limits` (too slow, too long,
// too deeply nested): that fails like a failed request, with the
// "htt get fail: " line. The status code is not looked at. When `body` is
// given it receives the body as it arrived (also on failure; at most
// `limits.max_body_bytes`).
kivo::Result<kivo::Value> HttpGetJson(const std::string& url, const HttpLimits& limits = {},
                                      std::string* body = nullptr);

// GETs `url` and stores the whole body at `path`, which is created when
// missing and truncated when present, with permission bits 0666 (before the
// umask). The file is opened only once the response has arrived: a failed
// request leaves `path` untouched. Returns the request's error, the file's
// open error, or the copy's error (a body cut short, a failed write);
// nothing is logged. The status code is not looked at: an error page is
// stored like any other body. After a failed copy the file may hold part of
// the body (never more than `limits.max_body_bytes`); a body announced as
// longer than that is refused before the file is opened.
kivo::Error HttpGetFile(const std::string& url, const std::string& path,
                        const HttpLimits& limits = {});

// GETs `url` and returns its body, for small documents such as a signature.
// Fails when the request fails, the body is cut short, the status is not
// 2xx, or the body is longer than `max_bytes` (or than a bound of `limits`);
// the value is then empty.
kivo::Result<std::string> HttpGetBytes(const std::string& url, size_t max_bytes,
                                       const HttpLimits& limits = {});

}  // namespace ostrel::base
