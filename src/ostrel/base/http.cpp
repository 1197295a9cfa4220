#include "ostrel/base/http.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/text.h"
#include "platform/file.h"

namespace ostrel::base {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One GET transfer. Tells a failed request (no final response arrived) from a
// body that was cut short after the response arrived, the way an HTTP client
// with a separate body reader would report them.
class Transfer {
 public:
  // Called once, when the headers of the response whose body is delivered
  // have all arrived. Returning an error aborts the transfer with it.
  std::function<kivo::Error()> on_response;
  // Called for each piece of the body. Returning an error aborts the
  // transfer with it.
  std::function<kivo::Error(const char* data, size_t size)> on_body;

  struct Outcome {
    bool arrived = false;  // a final response arrived
    kivo::Error request;   // the request failed (arrived == false)
    kivo::Error body;      // reading the body failed, or a callback failed
    kivo::Error limit;     // a bound of HttpLimits was hit (also set in request/body)
    long status = 0;       // the final response's status code
  };

  explicit Transfer(const HttpLimits& limits) : limits_(limits) {}

  Outcome Run(const std::string& url) {
    GlobalInit();
    Outcome out;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
      out.request = kivo::Error("Get \"" + url + "\": cannot create an HTTP client");
      return out;
    }
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A secure channel is never continued over a plain one.
    const bool secure = kivo::StartsWithNoCase(url, "https://");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(limits_.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.total_timeout.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits_.low_speed_bytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits_.low_speed_time.count()));
    if (limits_.max_body_bytes > 0) {
      curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                       static_cast<curl_off_t>(limits_.max_body_bytes));
    }
    // Loopback is never sent through a proxy from the environment.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::HeaderThunk);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::BodyThunk);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);

    CURLcode rc = curl_easy_perform(c);
    out.arrived = final_ || rc == CURLE_OK;
    out.status = status_;
    if (out.arrived && !final_) {
      // The transfer ended without a header block we took as final (for
      // example a redirect that was not followed): it is the response.
      final_ = true;
      if (kivo::Error e = Respond()) callback_error_ = e;
    }
    std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_FILESIZE_EXCEEDED && !callback_error_) callback_error_ = TooLong();
    if (too_long_) {
      out.limit = callback_error_;
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      out.limit = kivo::Error("Get \"" + url + "\": " + text);
    }
    if (callback_error_) {
      (out.arrived ? out.body : out.request) = callback_error_;
    } else if (!out.arrived) {
      out.request = kivo::Error("Get \"" + url + "\": " + text);
    } else if (rc != CURLE_OK) {
      out.body = kivo::Error("reading body of \"" + url + "\": " + text);
    }
    return out;
  }

 private:
  kivo::Error Respond() {
    if (responded_ || !on_response) {
      responded_ = true;
      return {};
    }
    responded_ = true;
    return on_response();
  }

  size_t Header(const char* data, size_t size) {
    std::string_view line(data, size);
    if (line.starts_with("HTTP/")) {
      // A new header block: a status line such as "HTTP/1.1 302 Found".
      status_ = 0;
      location_ = false;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) status_ = std::strtol(data + sp + 1, nullptr, 10);
    } else if (kivo::StartsWithNoCase(line, "location:")) {
      location_ = true;
    } else if (line == "\r\n" || line == "\n") {
      bool redirect = status_ >= 300 && status_ < 400 && status_ != 304 && location_;
      if (status_ >= 200 && !redirect && !final_) {
        final_ = true;
        if (kivo::Error e = Respond()) {
          callback_error_ = e;
          return 0;  // aborts the transfer
        }
      }
    }
    return size;
  }

  size_t Body(const char* data, size_t size) {
    if (!final_) {
      final_ = true;
      if (kivo::Error e = Respond()) {
        callback_error_ = e;
        return 0;
      }
    }
    if (limits_.max_body_bytes > 0 && size > limits_.max_body_bytes - received_) {
      callback_error_ = TooLong();
      return 0;
    }
    received_ += size;
    if (on_body) {
      if (kivo::Error e = on_body(data, size)) {
        callback_error_ = e;
        return 0;
      }
    }
    return size;
  }

  static size_t HeaderThunk(char* data, size_t size, size_t n, void* self) {
    return static_cast<Transfer*>(self)->Header(data, size * n);
  }
  static size_t BodyThunk(char* data, size_t size, size_t n, void* self) {
    return static_cast<Transfer*>(self)->Body(data, size * n);
  }

  kivo::Error TooLong() {
    too_long_ = true;
    return kivo::Error(kivo::ErrorCode::kTooLarge,
                       "body longer than " + std::to_string(limits_.max_body_bytes) + " bytes");
  }

  HttpLimits limits_;
  uint64_t received_ = 0;
  bool too_long_ = false;
  long status_ = 0;
  bool location_ = false;
  bool final_ = false;
  bool responded_ = false;
  kivo::Error callback_error_;
};

void WriteStderr(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

const char* JsonKindName(const kivo::Value& v) {
  switch (v.kind()) {
    case kivo::Value::Kind::Bool:
      return "bool";
    case kivo::Value::Kind::Int:
    case kivo::Value::Kind::Real:
      return "number";
    case kivo::Value::Kind::Text:
      return "string";
    case kivo::Value::Kind::List:
      return "array";
    default:
      return "value";
  }
}

}  // namespace

kivo::Result<kivo::Value> HttpGetJson(const std::string& url, const HttpLimits& limits,
                                      std::string* body_out) {
  std::string body;
  Transfer t(limits);
  t.on_body = [&body](const char* data, size_t size) {
    body.append(data, size);
    return kivo::Error();
  };
  Transfer::Outcome out = t.Run(url);
  if (body_out != nullptr) *body_out = body;
  if (!out.arrived || out.limit) {
    kivo::Error err = out.limit ? out.limit : out.request;
    WriteStderr("htt get fail: " + url + " " + err.message() + "\n");
    return {kivo::Value::NilMap(), err};
  }
  // A body cut short is decoded as far as it arrived.
  kivo::Result<kivo::Value> parsed = kivo::ParseJson(body, limits.max_json_depth);
  kivo::Error err = parsed.error;
  if (!err) {
    if (parsed.value.is_null()) return {kivo::Value::NilMap(), kivo::Error()};
    if (parsed.value.map() == nullptr) {
      err = kivo::Error(std::string("json: cannot decode ") + JsonKindName(parsed.value) +
                        " into an object");
    }
  }
  if (err) {
    WriteStderr("json error: " + url + " " + err.message() + "\n");
    return {kivo::Value::NilMap(), err};
  }
  return {parsed.value, kivo::Error()};
}

kivo::Error HttpGetFile(const std::string& url, const std::string& path,
                        const HttpLimits& limits) {
  kivo::platform::File file;
  Transfer t(limits);
  t.on_response = [&file, &path]() {
    kivo::Result<kivo::platform::File> created = kivo::platform::File::Create(path);
    if (created.error) return created.error;
    file = std::move(created.value);
    return kivo::Error();
  };
  t.on_body = [&file](const char* data, size_t size) {
    return file.WriteAll(std::string_view(data, size));
  };
  Transfer::Outcome out = t.Run(url);
  if (!out.arrived) return out.request;
  return out.body;
}

kivo::Result<std::string> HttpGetBytes(const std::string& url, size_t max_bytes,
                                       const HttpLimits& limits) {
  std::string body;
  Transfer t(limits);
  t.on_body = [&body, max_bytes](const char* data, size_t size) {
    if (size > max_bytes - body.size()) {
      return kivo::Error("body longer than " + std::to_string(max_bytes) + " bytes");
    }
    body.append(data, size);
    return kivo::Error();
  };
  Transfer::Outcome out = t.Run(url);
  if (!out.arrived) return {std::string(), out.request};
  if (out.body) return {std::string(), out.body};
  if (out.status < 200 || out.status > 299) {
    return {std::string(),
            kivo::Error("Get \"" + url + "\": status " + std::to_string(out.status))};
  }
  return {std::move(body), kivo::Error()};
}

}  // namespace ostrel::base
