// Plain HTTP GET downloads of the self-update: a JSON object into a map
// Value, a response body into a file, a small body into memory.
//
// Requests use libcurl with its defaults: no overall time limit, redirects
// followed (at most 10, only to http and https URLs). Only the response's
// body is used; its status code is not looked at unless a function says so.
// Every function here may be called from any thread; each call uses its own
// connection.
#pragma once

#include <cstddef>
#include <string>

#include "common/error.h"
#include "common/value.h"

namespace ostrel::base {

// GETs `url` and decodes the body as a JSON object (numbers as reals).
//
// On success returns a map Value holding the object's fields. A body that is
// JSON null gives a nil map (Value::NilMap(), map() == nullptr) and no error.
// When the request fails (no response arrived) writes
// "htt get fail: <url> <error>\n" to the standard error stream; when the body
// is not a JSON object (including an error page or an empty body) writes
// "json error: <url> <error>\n" there. Both return a nil map and the error.
// A failure while reading the body after the response arrived is ignored and
// what was read is decoded. The status code is not looked at.
kivo::Result<kivo::Value> HttpGetJson(const std::string& url);

// GETs `url` and stores the whole body at `path`, which is created when
// missing and truncated when present, with permission bits 0666 (before the
// umask). The file is opened only once the response has arrived: a failed
// request leaves `path` untouched. Returns the request's error, the file's
// open error, or the copy's error (a body cut short, a failed write);
// nothing is logged. The status code is not looked at: an error page is
// stored like any other body. After a failed copy the file may hold part of
// the body.
kivo::Error HttpGetFile(const std::string& url, const std::string& path);

// GETs `url` and returns its body, for small documents such as a signature.
// Fails when the request fails, the body is cut short, the status is not
// 2xx, or the body is longer than `max_bytes`; the value is then empty.
kivo::Result<std::string> HttpGetBytes(const std::string& url, size_t max_bytes);

}  // namespace ostrel::base
