/*
 * Carries JSON messages between the page and the bound methods, and answers the web view's asset
 * and navigation questions. A page message is parsed, run on the pool and answered through the
 * same outbox that events use; a drain on the window thread then posts, holds or drops each entry.
 * The ready flag, the document counter, both queues and the drain flag are shared between threads
 * and guarded by mu_. A page has to announce itself as ready before it makes calls, since an
 * answer is matched to the document count taken when its call arrived.
 */
#include "shell/engine.h"

#include <exception>
#include <utility>

#include "common/log.h"

namespace kivo::shell {

const char* PageOrigin() { return "kivo://app"; }

namespace {

constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

// JSON text; invalid UTF-8 in strings becomes U+FFFD.
template <typename J>
std::string Dump(const J& j) {
  // The default error handler would throw on invalid UTF-8, and a method's result may contain such
  // bytes.
  return j.dump(-1, ' ', false, kReplace);
}

// `v` with every string in the page's text form of paths.
nlohmann::json WithPagePaths(const nlohmann::json& v) {
  if (v.is_string()) return PathToPage(v.get_ref<const std::string&>());
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : v) out.push_back(WithPagePaths(e));
    return out;
  }
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    // The path form is reversible, so two different keys cannot collapse into one here.
    for (const auto& [k, e] : v.items()) out[PathToPage(k)] = WithPagePaths(e);
    return out;
  }
  return v;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test comes first because the unsigned subtraction would wrap for a short `s` and make
  // substr throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `s` with %XX escapes decoded; nullopt for a malformed escape or %00.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must exist: "%4" has size 2, so 0 + 2 >= 2 fails it, while "%41" has size 3 and
    // passes.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]);
    int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    // For "%2F" this is 2 * 16 + 15 = 47, the character '/'.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

Engine::Engine(EngineBackend* backend, const BoundObject* bound, size_t workers)
    : backend_(backend), bound_(bound), pool_(workers, kMaxWaitingCalls) {}

Engine::~Engine() = default;

void Engine::OnPageMessage(std::string text) {
  if (text.size() >= kParseOnPoolFrom) {
    // Only calls are this large; "ready" is a few bytes.
    uint64_t generation = CurrentGeneration();
    // The generation is read before queuing; read inside the task, it could already be that of a
    // later document.
    pool_.Submit([this, generation, text = std::move(text)]() mutable {
      // With exceptions off, a syntax error yields a discarded value, which is_object() refuses
      // along with valid JSON of another kind.
      nlohmann::json msg = nlohmann::json::parse(text, nullptr, false);
      // Frees the buffer before the call runs, so the text and its parsed copy are not both held
      // for the call's duration.
      std::string().swap(text);
      if (!msg.is_object()) {
        log::Warn("malformed message from the page");
        return;
      }
      StartCall(generation, std::move(msg), /*on_pool=*/true);
    });
    return;
  }
  nlohmann::json msg = nlohmann::json::parse(text, nullptr, false);
  if (!msg.is_object()) {
    log::Warn("malformed message from the page");
    return;
  }
  // The key alone decides, whatever its value.
  if (msg.contains("ready")) {
    bool schedule = false;
    {
      std::lock_guard lock(mu_);
      ready_ = true;
      // From here on, answers to calls numbered under the earlier document no longer match in
      // Drain.
      ++generation_;
      // Held events are older than anything still in the outbox.
      for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
        outbox_.push_front(Outgoing{std::move(*it), true, 0});
      }
      held_.clear();
      if (!outbox_.empty() && !drain_scheduled_) schedule = drain_scheduled_ = true;
    }
    if (schedule) ScheduleDrain();
    return;
  }
  StartCall(CurrentGeneration(), std::move(msg), /*on_pool=*/false);
}

uint64_t Engine::CurrentGeneration() const {
  std::lock_guard lock(mu_);
  return generation_;
}

void Engine::StartCall(uint64_t generation, nlohmann::json msg, bool on_pool) {
  auto id = msg.find("id");
  // Without a usable id no answer could be addressed, so the call is only logged.
  if (id == msg.end() || !(id->is_number_integer() || id->is_number_unsigned() || id->is_string())) {
    log::Warn("a call from the page without an id");
    return;
  }
  auto method = msg.find("method");
  auto args = msg.find("args");
  // Moved, not copied: a saved document's text is most of the message.
  std::string name = method != msg.end() && method->is_string() ? method->get<std::string>() : "";
  nlohmann::json arguments = args != msg.end() ? std::move(*args) : nlohmann::json::array();
  if (on_pool) {
    // This task already holds a pool slot; submitting again would send the call to the back of the
    // queue.
    RunCall(generation, *id, name, arguments);
    return;
  }
  // The closure owns its values because `msg` ends with this function, before the task may run.
  pool_.Submit([this, generation, id = std::move(*id), name = std::move(name),
                arguments = std::move(arguments)] { RunCall(generation, id, name, arguments); });
}

void Engine::OnPageLoading() {
  std::lock_guard lock(mu_);
  // The counter stays as it is: until the next ready message, this flag alone makes Drain drop
  // answers.
  ready_ = false;
}

bool Engine::PageReady() const {
  std::lock_guard lock(mu_);
  return ready_;
}

void Engine::RunCall(uint64_t generation, const nlohmann::json& id, const std::string& method,
                     const nlohmann::json& args) {
  CallOutcome out;
  if (method.empty()) {
    out = CallOutcome::Reject(kUnknownMethod, "a call without a method name");
  } else if (!bound_) {
    out = CallOutcome::Reject(kUnknownMethod, "no bound method named " + method);
  } else {
    // The pool runs tasks without a catch of its own, so an escaping exception would end the
    // process.
    try {
      out = bound_->Call(method, args);
    } catch (const std::exception& e) {
      out = CallOutcome::Reject(kInternal, method + ": " + e.what());
    } catch (...) {
      out = CallOutcome::Reject(kInternal, method + ": unexpected failure");
    }
  }
  Reply(generation, id, out);
}

void Engine::Reply(uint64_t generation, const nlohmann::json& id, const CallOutcome& outcome) {
  std::string text;
  if (outcome.ok) {
    // Written by hand around the result, which may be large: one copy only.
    text = "{\"id\":" + Dump(id) + ",\"result\":" + Dump(outcome.value) + "}";
  } else {
    text = Dump(nlohmann::ordered_json{
        {"id", id}, {"error", {{"code", outcome.code}, {"message", outcome.error}}}});
  }
  Enqueue(Outgoing{std::move(text), false, generation});
}

void Engine::EmitEvent(const std::string& name, const nlohmann::json& values) {
  nlohmann::ordered_json msg;
  msg["event"] = name;
  msg["values"] = values.is_array() ? WithPagePaths(values) : nlohmann::json::array();
  std::string text = Dump(msg);
  Enqueue(Outgoing{std::move(text), true, 0});
}

void Engine::Enqueue(Outgoing out) {
  {
    std::lock_guard lock(mu_);
    outbox_.push_back(std::move(out));
    // A drain that is already scheduled empties the whole outbox, so it takes this entry too.
    if (drain_scheduled_) return;
    drain_scheduled_ = true;
  }
  ScheduleDrain();
}

void Engine::ScheduleDrain() {
  // Outside mu_: a backend may run the function at once when called on the
  // window thread.
  backend_->RunOnWindowThread([this] { Drain(); });
}

void Engine::Drain() {
  std::vector<std::string> due;
  {
    std::lock_guard lock(mu_);
    // Cleared under the same lock that empties the outbox, so a message queued afterwards
    // schedules its own drain.
    drain_scheduled_ = false;
    while (!outbox_.empty()) {
      Outgoing out = std::move(outbox_.front());
      outbox_.pop_front();
      if (out.is_event) {
        if (ready_) {
          due.push_back(std::move(out.text));
        } else {
          held_.push_back(std::move(out.text));
        }
      } else if (ready_ && out.generation == generation_) {
        // A call made under generation 1 that finishes once generation 2 is ready fails this test.
        due.push_back(std::move(out.text));
      }
      // Otherwise an answer to a document that is gone: dropped.
    }
  }
  // Posted with mu_ released, so other threads can go on queuing and a backend that calls back
  // into the engine does not deadlock.
  for (std::string& text : due) {
    backend_->PostToPage(text);
    std::string().swap(text);  // a large answer is not kept once posted
  }
}

const char* MimeTypeOf(std::string_view path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  };
  // The dot is part of the suffix, so "/a.mjs" does not match ".js". Case matters: "/A.PNG" gets
  // the fallback type.
  for (const auto& [ext, type] : kTypes) {
    if (EndsWith(path, ext)) return type;
  }
  return "application/octet-stream";
}

std::optional<Asset> FindAsset(const AssetLookup& assets, std::string_view uri) {
  const std::string prefix = std::string(PageOrigin()) + "/";
  if (!assets || !StartsWith(uri, prefix)) return std::nullopt;
  std::string_view path = uri.substr(prefix.size() - 1);  // keeps the leading "/"
  // Cut before decoding, so an escaped "%3F" stays part of the file name. With neither mark
  // present, the whole path is kept.
  path = path.substr(0, path.find_first_of("?#"));
  std::optional<std::string> unescaped = Unescape(path);
  if (!unescaped) return std::nullopt;
  if (*unescaped == "/") *unescaped = "/index.html";
  std::optional<std::string_view> bytes = assets(*unescaped);
  if (!bytes) return std::nullopt;
  return Asset{*bytes, MimeTypeOf(*unescaped)};
}

bool MayNavigate(std::string_view uri) {
  return StartsWith(uri, std::string(PageOrigin()) + "/") || StartsWith(uri, "about:") ||
         StartsWith(uri, "blob:");
}

}  // namespace kivo::shell
