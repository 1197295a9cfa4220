// The dynamic value's default text form and JSON decoding, and the logger's
// line format and joining rule.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/value.h"
#include "support/capture.h"

namespace kivo {
namespace {

// 9007199254740993 is 2^53 + 1, which a double cannot hold, so that case fails if integers ever
// pass through a real. The map is filled in the order b, a, c but must print sorted by key, and an
// empty string in a list still gets its separator, hence the space in "[a 5 ]".
TEST(ValueText, DefaultTextFormOfEveryKind) {
  ValueMap nested{{"b", Value(2.5)}, {"a", Value("x")}, {"c", Value()}};
  struct Case {
    Value value;
    std::string text;
  } cases[] = {
      {Value(), "<nil>"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(-42), "-42"},
      {Value(int64_t{9007199254740993}), "9007199254740993"},
      {Value(0.1), "0.1"},
      {Value(5.0), "5"},
      {Value(1e300), "1e+300"},
      {Value(-0.5), "-0.5"},
      {Value(1.0 / 3), "0.3333333333333333"},
      {Value("文本 with spaces"), "文本 with spaces"},
      {Value(""), ""},
      {Value(ValueList{Value("a"), Value(5), Value("")}), "[a 5 ]"},
      {Value(ValueList{}), "[]"},
      {Value::NilList(), "[]"},
      {Value(ValueList{Value(ValueList{Value(1), Value(2)}), Value()}), "[[1 2] <nil>]"},
      {Value(nested), "map[a:x b:2.5 c:<nil>]"},
      {Value::NilMap(), "map[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToText(c.value), c.text);
}

// Compares with exact equality, so the text must carry enough digits: 0.2 + 0.1 has to read back
// as 0.30000000000000004, not 0.3. 5e-324 is the smallest positive double.
TEST(ValueText, RealsReadBackExactly) {
  for (double d : {0.1, 0.2 + 0.1, 1e-7, 123456789.125, 1e21, 2.0 / 3, 5e-324}) {
    EXPECT_EQ(std::strtod(ToText(Value(d)).c_str(), nullptr), d) << ToText(Value(d));
  }
}

// The big number is above the int64 maximum. Doubles of that size are 2048 apart, so it is rounded
// to 12345678901234567168, the digits the text form shows.
TEST(ValueJson, NumbersBecomeRealsAndStructuresAreShared) {
  auto r = ParseJson(R"({"n": 1, "big": 12345678901234567890, "list": [1, "a", null, true], "o": {}})");
  ASSERT_TRUE(r.ok()) << r.error.message();
  const ValueMap* m = r.value.map();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->at("n").kind(), Value::Kind::Real);
  EXPECT_EQ(*m->at("n").as_real(), 1.0);
  EXPECT_EQ(m->at("big").kind(), Value::Kind::Real);
  EXPECT_EQ(ToText(m->at("list")), "[1 a <nil> true]");
  EXPECT_EQ(ToText(r.value), "map[big:12345678901234567168 list:[1 a <nil> true] n:1 o:map[]]");

  // Copies share the map: a change through one is seen by the other.
  Value copy = r.value;
  (*copy.map())["added"] = Value("yes");
  EXPECT_EQ(m->count("added"), 1u);
}

TEST(ValueJson, MalformedTextIsAnError) {
  for (const char* text : {"", "{", "[1,]", "<html>"}) {
    auto r = ParseJson(text);
    EXPECT_TRUE(r.error) << text;
    EXPECT_TRUE(r.value.is_null());
  }
  // A valid null also gives a null value, so only the error tells it apart from malformed text.
  EXPECT_TRUE(ParseJson("null").ok());
}

// Nesting is bounded and costs no call frames: 200,000 nested arrays (far
// more than a thread's stack held with the former recursive conversion) are
// refused with an error, and nesting up to the limit decodes in full.
TEST(ValueJson, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  struct Case {
    std::string name;
    std::string text;
    size_t max_depth;
    bool ok;
  };
  // Repeats `open` n times, then `inner`, then `close` n times: nested(2, "[", "]", "1") gives
  // "[[1]]".
  auto nested = [](size_t n, const char* open, const char* close, const char* inner) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += open;
    s += inner;
    for (size_t i = 0; i < n; ++i) s += close;
    return s;
  };
  // Only containers count as levels: eight brackets around the scalar 1 pass with a limit of 8,
  // and nine are refused.
  const std::vector<Case> cases = {
      {"200000 arrays", nested(200000, "[", "]", ""), kMaxJsonDepth, false},
      {"200000 objects", nested(200000, "{\"a\":", "}", "1"), kMaxJsonDepth, false},
      {"unclosed arrays", std::string(200000, '['), kMaxJsonDepth, false},
      {"limit reached", nested(8, "[", "]", "1"), 8, true},
      {"one beyond the limit", nested(9, "[", "]", "1"), 8, false},
      {"default limit", nested(kMaxJsonDepth, "[", "]", "1"), kMaxJsonDepth, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseJson(c.text, c.max_depth);
    EXPECT_EQ(r.ok(), c.ok) << r.error.message();
    if (!c.ok) {
      EXPECT_TRUE(r.value.is_null());
      continue;
    }
    // Walk down to the innermost value.
    Value v = r.value;
    // Each accepted case is nested exactly to its limit, so the number of lists unwrapped must
    // equal max_depth. The size check comes before front(), which needs a non-empty list.
    size_t depth = 0;
    while (v.list() != nullptr) {
      ASSERT_EQ(v.list()->size(), 1u);
      v = v.list()->front();
      ++depth;
    }
    EXPECT_EQ(depth, c.max_depth);
    EXPECT_EQ(ToText(v), "1");
  }
  auto deep = ParseJson(nested(9, "[", "]", "1"), 8);
  EXPECT_EQ(deep.error.message(), "json: nesting deeper than 8 levels");
}

TEST(ValueJson, RepeatedKeysKeepTheLastAndTrailingTextIsAnError) {
  auto r = ParseJson(R"({"version":"1","version":"2","x":[{"y":[]}]})");
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(ToText(r.value), "map[version:2 x:[map[y:[]]]]");
  EXPECT_TRUE(ParseJson(R"({"a":1} {"b":2})").error);
  EXPECT_TRUE(ParseJson("\"\xff\"").error) << "invalid UTF-8 in a string";
}

TEST(ValueEquality, KindAndValueMustBothMatch) {
  EXPECT_NE(Value(1), Value("1"));
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_EQ(Value("a"), Value(std::string("a")));
  Value m = Value::NewMap();
  EXPECT_EQ(m, Value(*m.as_map()));  // same storage
  // Maps compare by storage, not by content: two empty maps made separately differ.
  EXPECT_NE(Value::NewMap(), Value::NewMap());
}

// A space goes between two neighbours only when neither is a string. In "x", 1, 2, "y", 3 just the
// pair 1, 2 qualifies, giving "x1 2y3". A Value holding a string counts as a string; a list of
// strings, a nil and an Error do not.
TEST(LogFormat, JoinsValuesLikeThePrintRule) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {log::Format("a", "b"), "ab"},
      {log::Format(1, 2), "1 2"},
      {log::Format("x", 1, 2, "y", 3), "x1 2y3"},
      {log::Format("sql node fail,", 1, "; ", std::vector<std::string>{"s1", "s 2"}),
       "sql node fail,1; [s1 s 2]"},
      {log::Format(Value("t"), 1), "t1"},
      {log::Format(Value(1.5), Value()), "1.5 <nil>"},
      {log::Format(true, Error("boom")), "true boom"},
      {log::Format("err:", Error()), "err:<nil>"},
      {log::Format(std::vector<Value>{Value("a"), Value(2)}, 3), "[a 2] 3"},
      {log::Format(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(LogFormat, LineHasNanosecondsLevelAndMessage) {
  EXPECT_EQ(log::FormatLine(1700000000123456789, log::Level::Warn, "db connet is nil?"),
            "1700000000123456789 [Warn] db connet is nil?\n");
  testing::LogCapture capture;
  const auto before = std::chrono::system_clock::now().time_since_epoch();
  log::Info("初始化数据库End.DbVersion=", 1);
  log::Error("e");
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The stamp is the digits before the first space. The exact time is unknown, so it is only
  // checked against a clock reading taken before the call.
  const int64_t stamp = std::stoll(lines[0].substr(0, lines[0].find(' ')));
  EXPECT_GE(stamp, std::chrono::duration_cast<std::chrono::nanoseconds>(before).count());
  EXPECT_EQ(lines[0].substr(lines[0].find(' ')), " [Info] 初始化数据库End.DbVersion=1\n");
  EXPECT_EQ(lines[1].substr(lines[1].find(' ')), " [Error] e\n");
}

TEST(LogWriter, KeepsEachThreadsOrderAndFlushWaitsForAll) {
  testing::LogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) log::Info("t", t, i);
    });
  }
  for (auto& th : threads) th.join();
  auto messages = capture.Messages();  // flushes first
  ASSERT_EQ(messages.size(), 800u);
  // Lines of different threads may interleave freely, so each thread has its own counter, and its
  // numbers must arrive as 0, 1, 2 and so on.
  int next[4] = {0, 0, 0, 0};
  for (const auto& m : messages) {
    int t = 0, i = 0;
    // By the joining rule the arguments "t", 3, 17 become "t3 17", which this pattern splits back
    // into thread and index.
    ASSERT_EQ(std::sscanf(m.c_str(), "[Info] t%d %d", &t, &i), 2) << m;
    EXPECT_EQ(i, next[t]++);
  }
}


// Output that stalls (a blocked stdout) must not let the queue grow without
// end: lines beyond the queue's bounds are dropped, and a Warn line after the
// kept ones says how many. Short lines meet the line bound, long ones the
// byte bound.
TEST(LogWriter, StalledOutputDropsAndCountsLines) {
  struct Case {
    size_t line_size;
    size_t count;
  };
  // The first case sends 15000 lines more than the line bound allows; the second sends 200 lines
  // of 100 KiB, about 20 MB in total, to reach the byte bound with few lines.
  for (const Case& c : {Case{20, log::kQueueMaxLines + 15000}, Case{100 * 1024, 200}}) {
    SCOPED_TRACE(c.line_size);
    // Writes out lines still pending from earlier work, so that they do not land in the sink
    // installed below.
    log::Flush();
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, released = false;
    std::vector<std::string> lines;
    // The first line blocks inside the sink until `released` is set, which stalls the output;
    // later lines pass straight through. The lambda captures locals by reference, so it must be
    // removed before this iteration ends.
    log::SetSinkForTesting([&](std::string_view line) {
      std::unique_lock lock(mu);
      lines.emplace_back(line);
      if (!entered) {
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
      }
    });
    log::Info("stall");
    {
      // Waits until the sink is blocked on "stall". Without this, some of the numbered lines could
      // be written before the stall begins.
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return entered; });
    }
    const std::string pad(c.line_size, 'x');
    for (size_t i = 0; i < c.count; ++i) log::Info("n", static_cast<int64_t>(i), pad);
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
    // Flush must come before the sink is cleared, so that the kept lines and the drop report all
    // reach `lines`.
    log::Flush();
    log::SetSinkForTesting({});

    ASSERT_GE(lines.size(), 2u);
    size_t kept = 0;
    size_t queued_bytes = 0;
    // Skips the first line, "stall", and the last, which is the drop report.
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
      long long n = -1;
      // %*d skips the time stamp. The padding follows the number without a space, as in "n12xxx",
      // and %lld stops at the first x.
      ASSERT_EQ(std::sscanf(lines[i].c_str(), "%*d [Info] n%lld", &n), 1) << lines[i].substr(0, 80);
      // Equality with the running count means the kept lines are exactly 0 to kept - 1, so it is
      // the newest lines that get dropped, without gaps among the older ones.
      EXPECT_EQ(n, static_cast<long long>(kept)) << "kept lines stay in order";
      queued_bytes += lines[i].size();
      ++kept;
    }
    EXPECT_LE(kept, log::kQueueMaxLines);
    EXPECT_LE(queued_bytes, log::kQueueMaxBytes);
    EXPECT_LT(kept, c.count);
    const std::string report = lines.back();
    // Each numbered line must be either kept or counted: with 150 of 200 kept, the report has to
    // say 50.
    const std::string want =
        "[Warn] log: " + std::to_string(c.count - kept) + " lines dropped, the output could not keep up\n";
    EXPECT_NE(report.find(want), std::string::npos) << report;
  }
}

}  // namespace
}  // namespace kivo
