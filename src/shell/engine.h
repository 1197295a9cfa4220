// The page-host protocol, independent of any toolkit or web view.
//
// Messages are JSON texts. The page's host module (frontend/src/host/
// kivo-host.js) sends, through the transport object the backend injects into
// the page (`send(text)` and a `receive` callback):
//   {"ready": true}                                 once its listeners exist
//   {"id": <number>, "method": <name>, "args": [...]}   a bound call
// and the host answers through the same transport with
//   {"id": <same>, "result": <value>}
//   {"id": <same>, "error": {"code": <text>, "message": <text>}}
//   {"event": <name>, "values": [...]}               a host event
// Error codes are ErrorCodeName's ("not_found", "permission_denied", "io",
// ...) and the protocol's own: "unknown_method", "bad_arguments", "internal"
// (the method threw).
//
// Pages come and go (a reload, a navigation to a new document). Events are
// held while no page is ready and delivered, in order, to the next page that
// says it is ready. A reply is delivered only to the page that made the call:
// a call's answer that is ready after the page reloaded is dropped, so a new
// page never receives an answer to an id it did not use.
//
// Bound calls run on a CallPool of kDefaultCallWorkers threads; calls
// overlap and are answered as they finish, not in the order they were made.
// A call that needs the window thread (a dialog) runs its part there with
// WaitForWindowThread while its pool thread waits without taking a slot.
//
// Everything reaching the page passes through one queue drained on the window
// thread, so the page sees replies and events in the order the host produced
// them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/bound_object.h"
#include "shell/call_pool.h"
#include "shell/shell.h"

namespace kivo::shell {

// How many bound calls run at once.
inline constexpr size_t kDefaultCallWorkers = 4;
// How many more threads calls waiting for the window thread may hold.
inline constexpr size_t kMaxWaitingCalls = 8;
// Page messages from this size on (a saved document's text) are parsed on a
// pool thread, not on the window thread.
inline constexpr size_t kParseOnPoolFrom = 256 * 1024;

// What a web view backend supplies to the engine.
class EngineBackend {
 public:
  virtual ~EngineBackend() = default;
  // Hands the JSON text `message` to the page's transport (its `receive`
  // callback). Called on the window thread only, one message at a time, in
  // the order the messages are to arrive.
  virtual void PostToPage(const std::string& message) = 0;
  // Has `fn` run on the window thread. Any thread; never blocks. Functions
  // queued from one thread run in the order queued. Called on the window
  // thread it may run `fn` at once.
  virtual void RunOnWindowThread(std::function<void()> fn) = 0;
  // True on the window thread.
  virtual bool OnWindowThread() const = 0;
};

class Engine {
 public:
  // The engine of one web view. `backend` and `bound` (may be null: every
  // call then answers "unknown_method") must outlive it. `workers` bounds the
  // calls running at once.
  Engine(EngineBackend* backend, const BoundObject* bound, size_t workers = kDefaultCallWorkers);
  // Drops calls not yet started and waits for running ones (their answers
  // are dropped). Must not run on the window thread while a call waits in
  // WaitForWindowThread. The application's engine is never destroyed.
  ~Engine();

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // A message from the page (the text its transport sent). Malformed
  // messages are logged and ignored; a call without a method or with
  // arguments that are not a list is answered with an error. A message of
  // kParseOnPoolFrom bytes or more is parsed on a pool thread, so a large
  // call never holds the window thread; it belongs to the page that was
  // current when it arrived, like any other call. Window thread.
  void OnPageMessage(std::string text);

  // The web view started loading a new document: events are held again until
  // it says it is ready, and answers to the old document's calls are
  // dropped. Window thread.
  void OnPageLoading();

  // True once the current document said it is ready. Window thread.
  bool PageReady() const;

  // Sends the event `name` with `values` (a JSON array; anything else sends
  // no values) to the page; every string in it (keys too) is carried in the
  // page's text form of paths (PathToPage). Held until the page is ready.
  // Any thread; never blocks.
  void EmitEvent(const std::string& name, const nlohmann::json& values);

  // Runs `start` on the window thread, handing it `done`, and blocks the
  // calling thread until `done(value)` has been called (from any thread,
  // e.g. a dialog's answer); returns that value. While blocked, a pool
  // thread does not count against the pool's bound. Returns nullopt at once,
  // without running `start`, on the window thread (it must not wait there).
  template <typename T>
  std::optional<T> WaitForWindowThread(std::function<void(std::function<void(T)> done)> start);

  // The number of calls that may run at once.
  size_t workers() const { return pool_.workers(); }

 private:
  struct Outgoing {
    std::string text;
    bool is_event = false;
    uint64_t generation = 0;  // replies: the document that made the call
  };

  // Starts the call `msg` (a parsed message that is not "ready") made by
  // the page of `generation`: runs it at once when `on_pool` (the caller is
  // a pool task), else submits it to the pool.
  void StartCall(uint64_t generation, nlohmann::json msg, bool on_pool);
  // Runs a call and queues its answer. Pool thread.
  void RunCall(uint64_t generation, const nlohmann::json& id, const std::string& method,
               const nlohmann::json& args);
  uint64_t CurrentGeneration() const;
  void Reply(uint64_t generation, const nlohmann::json& id, const CallOutcome& outcome);
  // Queues `out` and makes sure a drain is scheduled.
  void Enqueue(Outgoing out);
  // Has Drain run on the window thread (drain_scheduled_ already set).
  void ScheduleDrain();
  // Window thread: posts what is due, holds events while no page is ready,
  // drops answers meant for a page that is gone.
  void Drain();

  EngineBackend* const backend_;
  const BoundObject* const bound_;

  mutable std::mutex mu_;
  bool ready_ = false;
  uint64_t generation_ = 0;       // counts the documents that said ready
  std::deque<Outgoing> outbox_;   // waiting for the next drain
  std::vector<std::string> held_; // events waiting for a ready page
  bool drain_scheduled_ = false;

  // Last member: destroyed first, so calls end before the state they use.
  CallPool pool_;
};

template <typename T>
std::optional<T> Engine::WaitForWindowThread(std::function<void(std::function<void(T)> done)> start) {
  if (backend_->OnWindowThread()) return std::nullopt;
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
  };
  auto wait = std::make_shared<Wait>();
  backend_->RunOnWindowThread([start = std::move(start), wait] {
    start([wait](T value) {
      std::lock_guard lock(wait->mu);
      if (!wait->value) wait->value = std::move(value);
      wait->cv.notify_all();
    });
  });
  CallPool::Waiting waiting;
  std::unique_lock lock(wait->mu);
  wait->cv.wait(lock, [&] { return wait->value.has_value(); });
  return std::move(wait->value);
}

// The compiled-in page: request paths to bytes and their MIME type.
struct Asset {
  std::string_view bytes;  // lives for the whole process
  const char* mime_type;   // e.g. "text/javascript; charset=utf-8"
};

// The MIME type of the file at `path` by its extension (lower case);
// "application/octet-stream" for others.
const char* MimeTypeOf(std::string_view path);

// The asset the web view asks for with the URL `uri` under PageOrigin()
// ("kivo://app/assets/a.js?v=1" -> "/assets/a.js"; "/" is "/index.html";
// %XX escapes decoded). Nullopt for another origin, a malformed escape, an
// escaped NUL or an unknown path. `assets` may be empty (nothing is found).
// Any thread.
std::optional<Asset> FindAsset(const AssetLookup& assets, std::string_view uri);

// Whether the web view may go to `uri`: documents of the page's own origin,
// "about:" and "blob:" URLs. Everything else (a dropped file, a link to the
// web) is refused, so the page cannot be replaced. Any thread.
bool MayNavigate(std::string_view uri);

}  // namespace kivo::shell
