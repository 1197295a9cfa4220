// The page-host protocol (shell/engine.h) against a fake backend: no window,
// no web view. The fake's "window thread" is a thread running queued
// functions, as a main loop would; what the engine posts to the page is
// recorded as parsed JSON.
#include "shell/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <mutex>
#include <thread>

namespace kivo::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class FakeBackend : public EngineBackend {
 public:
  FakeBackend() : thread_([this] { Loop(); }) {}
  ~FakeBackend() override { Stop(); }

  void PostToPage(const std::string& message) override {
    EXPECT_TRUE(OnWindowThread()) << "posted off the window thread: " << message;
    std::lock_guard lock(mu_);
    posted_.push_back(json::parse(message));
    cv_.notify_all();
  }
  void RunOnWindowThread(std::function<void()> fn) override {
    // As g_main_context_invoke does on its own thread.
    if (run_inline_on_window_thread && OnWindowThread()) {
      fn();
      return;
    }
    std::lock_guard lock(mu_);
    if (stopped_) return;
    tasks_.push_back(std::move(fn));
    cv_.notify_all();
  }
  bool OnWindowThread() const override { return std::this_thread::get_id() == thread_.get_id(); }

  // Runs `fn` on the window thread and waits until it (and everything queued
  // before it) has run.
  void Sync(std::function<void()> fn = [] {}) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    RunOnWindowThread([&] {
      fn();
      std::lock_guard lock(m);
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return done; }));
  }

  // Waits until `n` messages were posted; returns all of them.
  std::vector<json> WaitPosted(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return posted_.size() >= n; });
    return posted_;
  }
  std::vector<json> Posted() {
    std::lock_guard lock(mu_);
    return posted_;
  }

  // When set, RunOnWindowThread called on the window thread runs at once.
  std::atomic<bool> run_inline_on_window_thread{false};

  // Ends the window thread; later functions are dropped.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopped_ || !tasks_.empty(); });
      if (stopped_) return;
      std::function<void()> fn = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<json> posted_;
  bool stopped_ = false;
  std::thread thread_;
};

// Holds the calls that wait at it until the test opens it.
class Gate {
 public:
  // Waits for Open(); false after 10 s.
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class EngineTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (cleanup_) cleanup_();
    // The window thread first, so no function of the engine runs after it.
    backend_.Stop();
    engine_.reset();
  }

  void Start(size_t workers = kDefaultCallWorkers) {
    engine_ = std::make_unique<Engine>(&backend_, &bound_, workers);
  }
  // Delivers page messages on the window thread, as a backend does.
  void FromPage(const json& msg) {
    backend_.Sync([&] { engine_->OnPageMessage(msg.dump()); });
  }
  void Ready() { FromPage({{"ready", true}}); }
  void Call(int id, const std::string& method, const json& args = json::array()) {
    FromPage({{"id", id}, {"method", method}, {"args", args}});
  }
  void Reload() {
    backend_.Sync([&] { engine_->OnPageLoading(); });
  }

  FakeBackend backend_;
  BoundObject bound_;
  // Runs first at tear-down, e.g. to answer dialogs a failed test left open.
  std::function<void()> cleanup_;
  std::unique_ptr<Engine> engine_;
};

json Reply(int id, json result) { return {{"id", id}, {"result", std::move(result)}}; }
json Event(const std::string& name, json values) {
  return {{"event", name}, {"values", std::move(values)}};
}

TEST_F(EngineTest, RepliesAndEventsArriveInTheOrderTheHostMadeThem) {
  bound_.Bind("Work", std::function<std::string()>([this] {
                engine_->EmitEvent("progress", {1});
                engine_->EmitEvent("progress", {2});
                return "done";
              }));
  Start();
  Ready();
  Call(1, "Work");
  backend_.WaitPosted(3);
  engine_->EmitEvent("after", json::array());
  // Strings in event values travel in the page's text form of paths.
  engine_->EmitEvent("fileChanged", {std::string("/t/caf\xE9.md")});
  EXPECT_EQ(backend_.WaitPosted(5),
            (std::vector<json>{Event("progress", {1}), Event("progress", {2}), Reply(1, "done"),
                               Event("after", json::array()),
                               Event("fileChanged", {PathToPage("/t/caf\xE9.md")})}));
}

// Menu actions, file monitors and the quit request emit events on the window
// thread, where a backend may run queued functions at once.
TEST_F(EngineTest, EventsFromTheWindowThreadWithABackendThatRunsAtOnce) {
  backend_.run_inline_on_window_thread = true;
  Start();
  backend_.Sync([&] { engine_->EmitEvent("early", json::array()); });
  Ready();
  backend_.Sync([&] {
    engine_->EmitEvent("openFileDialog", json::array());
    engine_->EmitEvent("quitRequested", json::array());
  });
  EXPECT_EQ(backend_.WaitPosted(3),
            (std::vector<json>{Event("early", json::array()), Event("openFileDialog", json::array()),
                               Event("quitRequested", json::array())}));
}

TEST_F(EngineTest, SlowCallsOverlapAndAreAnsweredAsTheyFinish) {
  // Each call waits until both are running: without overlap it times out.
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  Gate release[2];
  bound_.Bind("Slow", std::function<std::string(int)>([&](int n) {
                std::unique_lock lock(mu);
                ++running;
                cv.notify_all();
                bool both = cv.wait_for(lock, 10s, [&] { return running == 2; });
                lock.unlock();
                release[n].Wait();
                return std::string(both ? "overlapped " : "alone ") + std::to_string(n);
              }));
  Start(2);
  Ready();
  Call(10, "Slow", {0});
  Call(11, "Slow", {1});
  release[1].Open();
  backend_.WaitPosted(1);
  release[0].Open();
  EXPECT_EQ(backend_.WaitPosted(2),
            (std::vector<json>{Reply(11, "overlapped 1"), Reply(10, "overlapped 0")}));
}

TEST_F(EngineTest, FailedCallsRejectWithCodeAndMessage) {
  bound_.Bind("Save", std::function<int(std::string, std::string)>(
                          [](std::string, std::string) { return 1; }));
  bound_.Bind("Read", std::function<Result<std::string>(std::string)>([](std::string p) {
                return Result<std::string>{"", Error(ErrorCode::kNotFound, "open " + p + ": 没有那个文件")};
              }));
  bound_.Bind("Throws", std::function<int()>([]() -> int { throw std::runtime_error("boom"); }));
  Start();
  Ready();
  struct Case {
    json call;
    std::string code;
    std::string message;
  } cases[] = {
      {{{"method", "NoSuch"}, {"args", json::array()}}, "unknown_method", "no bound method named NoSuch"},
      {{{"args", json::array()}}, "unknown_method", "a call without a method name"},
      {{{"method", "Save"}, {"args", {"p"}}}, "bad_arguments", "Save: expects 2 argument(s), got 1"},
      {{{"method", "Save"}, {"args", {"p", 5}}},
       "bad_arguments",
       "Save: argument 2 has the wrong type (number)"},
      {{{"method", "Save"}, {"args", "p"}}, "bad_arguments", "Save: expects 2 argument(s), got 0"},
      {{{"method", "Read"}, {"args", {"/x.md"}}}, "not_found", "open /x.md: 没有那个文件"},
      {{{"method", "Throws"}, {"args", json::array()}}, "internal", "Throws: boom"},
  };
  int id = 0;
  for (const Case& c : cases) {
    json msg = c.call;
    msg["id"] = ++id;
    FromPage(msg);
    std::vector<json> posted = backend_.WaitPosted(static_cast<size_t>(id));
    ASSERT_EQ(posted.size(), static_cast<size_t>(id)) << msg;
    EXPECT_EQ(posted.back(),
              (json{{"id", id}, {"error", {{"code", c.code}, {"message", c.message}}}}))
        << msg;
  }
}

TEST_F(EngineTest, MalformedMessagesAreIgnored) {
  bound_.Bind("Ver", std::function<std::string()>([] { return "0.0.3"; }));
  Start();
  Ready();
  backend_.Sync([&] {
    engine_->OnPageMessage("not json");
    engine_->OnPageMessage("[1, 2]");
    engine_->OnPageMessage(R"({"method": "Ver", "args": []})");  // no id: nobody to answer
    engine_->OnPageMessage(R"({"id": {"x": 1}, "method": "Ver", "args": []})");
  });
  // A string id is echoed as it came.
  FromPage({{"id", "s-1"}, {"method", "Ver"}, {"args", json::array()}});
  backend_.WaitPosted(1);
  backend_.Sync();
  EXPECT_EQ(backend_.Posted(), (std::vector<json>{{{"id", "s-1"}, {"result", "0.0.3"}}}));
}

TEST_F(EngineTest, EventsBeforeReadyAreHeldThenDeliveredInOrder) {
  Start();
  engine_->EmitEvent("a", {1});
  engine_->EmitEvent("b", {2});
  backend_.Sync();
  EXPECT_TRUE(backend_.Posted().empty());
  Ready();
  engine_->EmitEvent("c", {3});
  EXPECT_EQ(backend_.WaitPosted(3),
            (std::vector<json>{Event("a", {1}), Event("b", {2}), Event("c", {3})}));

  // A new document: held again until it says it is ready.
  Reload();
  engine_->EmitEvent("d", {4});
  backend_.Sync();
  EXPECT_EQ(backend_.Posted().size(), 3u);
  EXPECT_FALSE(engine_->PageReady());
  Ready();
  EXPECT_TRUE(engine_->PageReady());
  EXPECT_EQ(backend_.WaitPosted(4).back(), Event("d", {4}));
}

// One worker, so the calls run one after the other: a call's answer has
// reached the outgoing queue before the next call starts.
TEST_F(EngineTest, AnAnswerForThePageBeforeAReloadIsDropped) {
  Gate slow_done;
  bound_.Bind("Read", std::function<std::string(bool)>([&](bool slow) {
                if (slow) slow_done.Wait();
                return std::string(slow ? "old page's answer" : "new page's answer");
              }));
  Start(1);
  Ready();
  Call(1, "Read", {true});
  Reload();
  Ready();
  // The new page counts its ids from 1 again.
  Call(1, "Read", {false});
  slow_done.Open();
  backend_.WaitPosted(1);
  backend_.Sync();
  EXPECT_EQ(backend_.Posted(), (std::vector<json>{Reply(1, "new page's answer")}));
}

// A saved document's text makes a message of megabytes; such messages are
// parsed on the pool, and must still be answered like any other call and
// belong to the page they came from.
TEST_F(EngineTest, LargeMessagesAreAnsweredForThePageThatSentThem) {
  Gate busy;
  bound_.Bind("Hold", std::function<void()>([&] { busy.Wait(); }));
  bound_.Bind("Tail", std::function<std::string(std::string)>([](std::string text) {
                return text.substr(text.size() - 6);
              }));
  std::string big;
  while (big.size() < 2 * kParseOnPoolFrom) big += "{\"k\":[1,2]} 文本 ";
  big += "末尾";

  Start(1);
  Ready();
  // Parsed and answered: the text arrives whole.
  Call(1, "Tail", {big});
  EXPECT_EQ(backend_.WaitPosted(1), (std::vector<json>{Reply(1, "末尾")}));

  // A large message that is not JSON is dropped; the next call is served.
  backend_.Sync([&] { engine_->OnPageMessage("{\"id\": 2, \"args\": [\"" + big); });
  Call(3, "Tail", {"abc末尾"});
  EXPECT_EQ(backend_.WaitPosted(2).back(), Reply(3, "末尾"));

  // Still waiting for its turn (the only worker is held) when the page
  // reloads: its answer is not for the new page.
  Call(4, "Hold");
  Call(5, "Tail", {big});
  Reload();
  Ready();
  Call(6, "Tail", {"new末尾"});
  busy.Open();
  backend_.WaitPosted(3);
  backend_.Sync();
  EXPECT_EQ(backend_.Posted().back(), Reply(6, "末尾"));
  EXPECT_EQ(backend_.Posted().size(), 3U);
}

TEST_F(EngineTest, AnAnswerDueWhileTheNextPageLoadsIsDropped) {
  Gate slow_done;
  Gate marked;
  bound_.Bind("Read", std::function<std::string()>([&] {
                slow_done.Wait();
                return "late";
              }));
  bound_.Bind("Mark", std::function<void()>([&] { marked.Open(); }));
  Start(1);
  Ready();
  Call(1, "Read");
  Call(2, "Mark");
  Reload();
  slow_done.Open();
  ASSERT_TRUE(marked.Wait());
  backend_.Sync();  // after the drain of both answers
  Ready();
  engine_->EmitEvent("marker", json::array());
  backend_.WaitPosted(1);
  backend_.Sync();
  EXPECT_EQ(backend_.Posted(), (std::vector<json>{Event("marker", json::array())}));
}

TEST_F(EngineTest, ThePoolRunsAtMostItsBoundAndEveryCallCompletes) {
  constexpr size_t kWorkers = 2;
  std::mutex mu;
  std::condition_variable cv;
  size_t active = 0, started = 0, max_active = 0;
  Gate release;
  bound_.Bind("Slow", std::function<int(int)>([&](int n) {
                {
                  std::lock_guard lock(mu);
                  ++started;
                  max_active = std::max(max_active, ++active);
                  cv.notify_all();
                }
                release.Wait();
                std::lock_guard lock(mu);
                --active;
                return n;
              }));
  Start(kWorkers);
  ASSERT_EQ(engine_->workers(), kWorkers);
  Ready();
  for (int i = 0; i <= static_cast<int>(kWorkers); ++i) Call(i, "Slow", {i});
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return started == kWorkers; }));
  }
  // The call beyond the bound waits for a free worker.
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(started, kWorkers);
  }
  release.Open();
  std::vector<json> posted = backend_.WaitPosted(kWorkers + 1);
  ASSERT_EQ(posted.size(), kWorkers + 1);
  std::set<int> ids;
  for (const json& p : posted) ids.insert(p["id"].get<int>());
  EXPECT_EQ(ids, (std::set<int>{0, 1, 2}));
  EXPECT_EQ(max_active, kWorkers);
}

TEST_F(EngineTest, CallsWaitingForDialogsDoNotHoldThePool) {
  constexpr size_t kWorkers = 2;
  // Dialogs opened on the window thread, with how many the "user" answered.
  // Shared: a failed test's calls may still use it at tear-down.
  struct Dialogs {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::function<void(int)>> open;
    size_t answered = 0;
  };
  auto dialogs = std::make_shared<Dialogs>();
  bound_.Bind("Ask", std::function<Result<int>()>([this, dialogs]() -> Result<int> {
                std::optional<int> answer =
                    engine_->WaitForWindowThread<int>([this, dialogs](std::function<void(int)> done) {
                      EXPECT_TRUE(backend_.OnWindowThread());
                      std::lock_guard lock(dialogs->mu);
                      dialogs->open.push_back(std::move(done));
                      dialogs->cv.notify_all();
                    });
                if (!answer) return {0, Error("no answer")};
                return {*answer, Error()};
              }));
  bound_.Bind("Ver", std::function<std::string()>([] { return "0.0.3"; }));
  // Whatever happens, no call is left waiting for a dialog at tear-down.
  cleanup_ = [this, dialogs] {
    for (int i = 0; i < 100; ++i) {
      bool all = false;
      backend_.Sync([&] {
        std::lock_guard lock(dialogs->mu);
        for (; dialogs->answered < dialogs->open.size(); ++dialogs->answered) {
          dialogs->open[dialogs->answered](-1);
        }
        all = dialogs->answered == kWorkers + 1;
      });
      if (all) return;
      std::this_thread::sleep_for(50ms);
    }
  };
  Start(kWorkers);
  Ready();
  // More dialogs than workers: every one opens.
  for (int i = 0; i <= static_cast<int>(kWorkers); ++i) Call(i, "Ask");
  {
    std::unique_lock lock(dialogs->mu);
    ASSERT_TRUE(dialogs->cv.wait_for(lock, 10s, [&] { return dialogs->open.size() == kWorkers + 1; }));
  }
  // With every dialog still open, another call runs and is answered.
  Call(100, "Ver");
  EXPECT_EQ(backend_.WaitPosted(1), (std::vector<json>{Reply(100, "0.0.3")}));
  // The user answers on the window thread, last dialog first.
  backend_.Sync([&] {
    std::lock_guard lock(dialogs->mu);
    for (size_t i = dialogs->open.size(); i-- > 0;) dialogs->open[i](static_cast<int>(i) * 10);
    dialogs->answered = dialogs->open.size();
  });
  std::vector<json> posted = backend_.WaitPosted(kWorkers + 2);
  ASSERT_EQ(posted.size(), kWorkers + 2);
  std::set<int> answers;
  for (size_t i = 1; i < posted.size(); ++i) answers.insert(posted[i]["result"].get<int>());
  EXPECT_EQ(answers, (std::set<int>{0, 10, 20}));

  // On the window thread itself nothing waits: no dialog, no answer.
  bool ran = false;
  std::optional<int> on_window;
  backend_.Sync([&] {
    on_window = engine_->WaitForWindowThread<int>([&](std::function<void(int)> done) {
      ran = true;
      done(1);
    });
  });
  EXPECT_FALSE(on_window.has_value());
  EXPECT_FALSE(ran);
}

// Tasks submitted back to back, before any thread has started, still run
// side by side.
TEST(CallPool, TasksSubmittedTogetherRunTogether) {
  auto pool = std::make_unique<CallPool>(2, 0);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, finished = 0;
  bool overlapped[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    pool->Submit([&, i] {
      std::unique_lock lock(mu);
      ++running;
      cv.notify_all();
      overlapped[i] = cv.wait_for(lock, 10s, [&] { return running == 2; });
      ++finished;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return finished == 2; }));
  }
  EXPECT_TRUE(overlapped[0]);
  EXPECT_TRUE(overlapped[1]);
}

TEST(AssetTable, FindsCompiledInFilesByUrl) {
  const std::string index = "<!doctype html>";
  const std::string script = "export {}";
  const std::string spaced = "x";
  AssetLookup assets = [&](std::string_view path) -> std::optional<std::string_view> {
    if (path == "/index.html") return index;
    if (path == "/assets/app.js") return script;
    if (path == "/assets/a b.css") return spaced;
    return std::nullopt;
  };
  struct Case {
    std::string uri;
    std::optional<std::string> bytes;
    std::string mime;
  } cases[] = {
      {"kivo://app/", index, "text/html; charset=utf-8"},
      {"kivo://app/index.html", index, "text/html; charset=utf-8"},
      {"kivo://app/assets/app.js?v=2#top", script, "text/javascript; charset=utf-8"},
      {"kivo://app/assets/a%20b.css", spaced, "text/css; charset=utf-8"},
      {"kivo://app/assets/missing.js", std::nullopt, ""},
      {"kivo://other/index.html", std::nullopt, ""},
      {"kivo://app", std::nullopt, ""},
      {"https://app/index.html", std::nullopt, ""},
      {"kivo://app/index.html%00", std::nullopt, ""},
      {"kivo://app/assets/a%2", std::nullopt, ""},
      {"kivo://app/assets/a%zzb.css", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    std::optional<Asset> a = FindAsset(assets, c.uri);
    ASSERT_EQ(a.has_value(), c.bytes.has_value()) << c.uri;
    if (!a) continue;
    EXPECT_EQ(a->bytes, *c.bytes) << c.uri;
    EXPECT_STREQ(a->mime_type, c.mime.c_str()) << c.uri;
  }
  EXPECT_FALSE(FindAsset(AssetLookup(), "kivo://app/index.html"));
}

TEST(AssetTable, MimeTypesByExtension) {
  struct Case {
    const char* path;
    const char* mime;
  } cases[] = {
      {"/a.mjs", "text/javascript; charset=utf-8"}, {"/a.json", "application/json"},
      {"/a.svg", "image/svg+xml"},                  {"/f.woff2", "font/woff2"},
      {"/f.woff", "font/woff"},                     {"/m.wasm", "application/wasm"},
      {"/cmaps/Adobe-GB1-UCS2.bcmap", "application/octet-stream"},
      {"/noext", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_STREQ(MimeTypeOf(c.path), c.mime) << c.path;
}

TEST(Navigation, OnlyThePagesOwnOriginAndLocalDocuments) {
  struct Case {
    const char* uri;
    bool allowed;
  } cases[] = {
      {"kivo://app/index.html", true},
      {"kivo://app/index.html#/md/%2Fa.md/a", true},
      {"about:blank", true},
      {"blob:kivo://app/5d2c", true},
      {"kivo://app", false},
      {"kivo://apps/index.html", false},
      {"file:///etc/passwd", false},
      {"https://example.com/", false},
      {"http://127.0.0.1:12345/key/file/x", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(MayNavigate(c.uri), c.allowed) << c.uri;
}

}  // namespace
}  // namespace kivo::shell
