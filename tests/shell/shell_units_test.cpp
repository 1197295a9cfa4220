// The bound object's marshalling and the single-instance lock, without a window.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "shell/bound_object.h"
#include "shell/single_instance.h"
#include "support/temp_dir.h"

namespace kivo::shell {
namespace {

using nlohmann::json;

// Each bound signature stands for one kind of result: plain value, void, Result, optional inside a
// Result, raw JSON and bare Error. Handlers are called by name with a JSON array of arguments.
TEST(BoundObject, MarshalsArgumentsAndResults) {
  BoundObject b;
  b.Bind("Concat", std::function<std::string(std::string, int64_t)>(
                       [](std::string s, int64_t n) { return s + std::to_string(n); }));
  b.Bind("Nothing", std::function<void()>([] {}));
  // A Result carries a value and an Error; an Error that is set turns the call into a rejection.
  // Built from text alone, it reaches the page with the code "io".
  b.Bind("Fails", std::function<Result<std::string>(bool)>([](bool fail) {
           return fail ? Result<std::string>{"", Error("读取失败: boom")}
                       : Result<std::string>{"fine", Error()};
         }));
  b.Bind("Maybe", std::function<Result<std::optional<std::vector<int>>>(bool)>([](bool some) {
           return Result<std::optional<std::vector<int>>>{
               some ? std::optional<std::vector<int>>({1, 2}) : std::nullopt, Error()};
         }));
  b.Bind("Any", std::function<json(json)>([](json j) { return j; }));
  // A bare Error: null on success, else the rejection with its kind.
  b.Bind("Check", std::function<Error(bool)>([](bool fail) {
           return fail ? Error(ErrorCode::kPermissionDenied, "open /x: 权限不够") : Error();
         }));

  EXPECT_EQ(b.Call("Concat", {"a", 5}).value, "a5");
  EXPECT_EQ(b.Call("Concat", {"a", 5.0}).value, "a5");  // a whole JSON number fits an integer
  // The empty list is written as json::array() because plain {} would build a JSON null.
  auto nothing = b.Call("Nothing", json::array());
  EXPECT_TRUE(nothing.ok);
  EXPECT_TRUE(nothing.value.is_null());
  EXPECT_EQ(b.Call("Fails", {false}).value, "fine");
  auto failed = b.Call("Fails", {true});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "读取失败: boom");
  EXPECT_EQ(failed.code, "io");
  EXPECT_EQ(b.Call("Maybe", {true}).value, json({1, 2}));
  EXPECT_TRUE(b.Call("Maybe", {false}).value.is_null());  // an empty list reaches the page as null
  // The outer braces are the argument list and the inner ones an object, so the handler gets the
  // single argument {"k": 1} and hands it back unchanged.
  EXPECT_EQ(b.Call("Any", {{{"k", 1}}}).value, json({{"k", 1}}));
  auto checked = b.Call("Check", {false});
  EXPECT_TRUE(checked.ok);
  EXPECT_TRUE(checked.value.is_null());
  auto refused = b.Call("Check", {true});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.code, "permission_denied");
  EXPECT_EQ(refused.error, "open /x: 权限不够");
}

TEST(BoundObject, RejectsWrongCallsWithAClearMessage) {
  BoundObject b;
  b.Bind("Save", std::function<int(std::string, std::string)>(
                     [](std::string, std::string) { return 1; }));
  // The code defaults to kBadArguments, so only the unknown method has to name its own. Argument
  // positions in the messages count from 1, and an object in place of the array counts as no
  // arguments, hence "got 0".
  struct Case {
    std::string method;
    json args;
    std::string message;
    std::string code = kBadArguments;
  } cases[] = {
      {"Save", json::array({"p"}), "Save: expects 2 argument(s), got 1"},
      {"Save", json::array({"p", "c", "x"}), "Save: expects 2 argument(s), got 3"},
      {"Save", json::array({"p", 7}), "Save: argument 2 has the wrong type (number)"},
      {"Save", json::array({nullptr, "c"}), "Save: argument 1 has the wrong type (null)"},
      {"Save", json({{"a", 1}}), "Save: expects 2 argument(s), got 0"},
      {"Missing", json::array(), "no bound method named Missing", kUnknownMethod},
  };
  for (const auto& c : cases) {
    auto out = b.Call(c.method, c.args);
    EXPECT_FALSE(out.ok) << c.args;
    EXPECT_EQ(out.error, c.message);
    EXPECT_EQ(out.code, c.code) << c.args;
  }
  BoundObject i;
  i.Bind("Int", std::function<int(int)>([](int v) { return v; }));
  // 2.5 has a fraction and is refused for an int, unlike the whole number 5.0 above. Text is not
  // converted to a number either.
  EXPECT_FALSE(i.Call("Int", {2.5}).ok);
  EXPECT_FALSE(i.Call("Int", {"2"}).ok);
}

// Collects launches from the listening thread for the test thread to wait on; mu guards got.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::vector<std::string>, std::string>> got;

  LaunchHandler Handler() {
    return [this](std::vector<std::string> args, std::string cwd) {
      std::lock_guard lock(mu);
      got.emplace_back(std::move(args), std::move(cwd));
      cv.notify_all();
    };
  }
  // n is the total since the Inbox was made, not the number of new launches. Returns false when
  // fewer have arrived after ten seconds.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; });
  }
};

// Every test gets its own runtime folder, so ids used again in another test do not meet.
class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override { setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1); }
  testing::TempDir dir_;
};

TEST_F(SingleInstance, LaterStartsReachTheFirstWithArgumentsAndFolder) {
  auto first = AcquireInstanceLock("test-id", {}, "/first");
  ASSERT_TRUE(first.lock) << first.error.message();
  Inbox inbox;
  // Listening starts before the second start, so that its launch has someone to take it.
  first.lock->Listen(inbox.Handler());

  auto second = AcquireInstanceLock("test-id", {"/n/计划 1.md"}, "/work dir");
  EXPECT_TRUE(second.forwarded);
  EXPECT_FALSE(second.lock);
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.got[0].first, std::vector<std::string>{"/n/计划 1.md"});
  EXPECT_EQ(inbox.got[0].second, "/work dir");

  // Several at once are all delivered.
  std::vector<std::thread> starts;
  for (int i = 0; i < 5; ++i) {
    starts.emplace_back([i] {
      auto r = AcquireInstanceLock("test-id", {"a" + std::to_string(i), "b"}, "/");
      EXPECT_TRUE(r.forwarded);
    });
  }
  for (auto& t : starts) t.join();
  // One launch from before plus the five threads makes six.
  EXPECT_TRUE(inbox.WaitFor(6));

  // Another id is independent.
  auto other = AcquireInstanceLock("other-id", {}, "/");
  EXPECT_TRUE(other.lock);
}

TEST_F(SingleInstance, ReleasedLockGoesToTheNextStartEvenWithAStaleSocket) {
  {
    // The inner scope destroys the lock, which frees the id for the next start.
    auto first = AcquireInstanceLock("test-id", {}, "/");
    ASSERT_TRUE(first.lock);
  }
  // A socket file left behind by a holder that died.
  testing::WriteFile((dir_.path() / "test-id.sock").string(), "");
  // A file with the socket's name does not prove that a holder is alive. The new holder must still
  // get the lock and put a working socket there, which the forwarded start below confirms.
  auto next = AcquireInstanceLock("test-id", {}, "/");
  ASSERT_TRUE(next.lock) << next.error.message();
  Inbox inbox;
  next.lock->Listen(inbox.Handler());
  EXPECT_TRUE(AcquireInstanceLock("test-id", {"x"}, "/").forwarded);
  EXPECT_TRUE(inbox.WaitFor(1));
}

TEST_F(SingleInstance, SimultaneousFirstStartsGiveOneHolder) {
  Inbox inbox;
  // Sized before the threads start: each writes only its own element, and the vector never
  // reallocates under them.
  std::vector<AcquireResult> results(2);
  auto start = [&](int i) {
    results[i] = AcquireInstanceLock("race-id", {"arg"}, "/");
    // The holder listens at once so that the other start can hand over.
    if (results[i].lock) results[i].lock->Listen(inbox.Handler());
  };
  std::thread a(start, 0);
  std::thread b(start, 1);
  a.join();
  b.join();
  // Either thread may win, so only the sums are checked: one holds the lock and the other hands
  // its argument over. Two holders, or two starts that both gave up, would fail.
  int holders = (results[0].lock ? 1 : 0) + (results[1].lock ? 1 : 0);
  int forwarded = (results[0].forwarded ? 1 : 0) + (results[1].forwarded ? 1 : 0);
  EXPECT_EQ(holders, 1);
  EXPECT_EQ(forwarded, 1);
  EXPECT_TRUE(inbox.WaitFor(1));
}

}  // namespace
}  // namespace kivo::shell
