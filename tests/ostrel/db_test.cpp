// ostrel::Db over real SQLite files: results, failure log lines, guards, the
// driver registry and the connection pool.

#include "ostrel/db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "common/log.h"
#include "ostrel/ostrel_util.h"
#include "support/capture.h"
#include "support/temp_dir.h"

namespace {

using kivo::Value;
using kivo::ValueList;
using ostrel_test::Raw;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Gives each test a fresh database file with two tables, reached by two routes: db_ is the handle
// under test, while Raw works on the same file by path. Checks made through Raw therefore do not
// depend on the result code of the handle being tested.
class DbTest : public ::testing::Test {
 protected:
  // Several tests count on exactly three rows in t, with ids 1 to 3. A changed row here shifts the
  // expected counts, ids and row lists further down.
  void SetUp() override {
    path_ = dir_.File("t.db");
    db_ = ostrel_test::OpenDb(path_);
    // v: one value per key, of every storage class.
    Raw(path_,
        "create table v(k text primary key, val);"
        "insert into v values ('null', NULL), ('one', '1'), ('digits', '0042'), ('plus', '+7'),"
        "('spaced', ' 7'), ('mixed', '12abc'), ('big', '99999999999999999999'),"
        "('int', 9223372036854775807), ('neg', -15), ('frac', 1.5), ('tenth', 0.1),"
        "('huge', 1e300), ('whole', 2.0), ('million', 1e6), ('text', 'héllo'), ('empty', '');"
        "insert into v values ('blob', x'610062');");
    // t: a few rows with several columns.
    Raw(path_,
        "create table t(id integer primary key, name text, score real, note text);"
        "insert into t values (1, 'a', 0.5, NULL), (2, 'b', 3.0, 'x'), (3, 'c', NULL, 'y');");
  }

  // Declared before db_ so that it is destroyed after it: members go in reverse order, and the
  // handle is gone before the directory object is.
  kivo::testing::TempDir dir_;
  std::string path_;
  std::unique_ptr<ostrel::Db> db_;
};

// The whole text must be a decimal integer within 64 bits, otherwise the value is 0. So '0042'
// gives 42, while '12abc' gives 0 and not 12, and 1.5 gives 0 and not 1. Unreadable text is no
// error: found is still true, and false means only that no row matched.
TEST_F(DbTest, Int64ReadsDecimalIntegersOnly) {
  const struct {
    const char* key;
    int64_t value;
    bool found;
  } cases[] = {
      {"absent", 0, false},
      {"null", 0, true},
      {"one", 1, true},
      {"digits", 42, true},
      {"plus", 7, true},
      {"spaced", 0, true},
      {"mixed", 0, true},
      {"big", 0, true},  // out of range
      {"int", 9223372036854775807LL, true},
      {"neg", -15, true},
      {"frac", 0, true},
      {"huge", 0, true},
      {"whole", 2, true},  // a whole real reads without a fractional part
      {"text", 0, true},
      {"empty", 0, true},
  };
  for (const auto& c : cases) {
    // The key is bound as an argument, so one statement serves all cases; 'absent' has no row in v
    // and takes the path without a result.
    ostrel::Int64Result r = db_->Int64("select val from v where k=?", {c.key});
    EXPECT_EQ(r.value, c.value) << c.key;
    EXPECT_EQ(r.found, c.found) << c.key;
    EXPECT_TRUE(r.error.ok()) << c.key;
  }
}

// NULL and a missing row both give empty text, and only found tells them apart. The blob x'610062'
// is the bytes a, NUL, b, so the expected string is built with an explicit length of 3; a plain
// literal would end at the NUL.
TEST_F(DbTest, StringReadsEveryColumnAsText) {
  const struct {
    const char* key;
    std::string value;
    bool found;
  } cases[] = {
      {"absent", "", false},    {"null", "", true},
      {"digits", "0042", true}, {"int", "9223372036854775807", true},
      {"neg", "-15", true},     {"frac", "1.5", true},
      {"tenth", "0.1", true},   {"huge", kivo::FormatReal(1e300), true},
      {"whole", "2", true},     {"million", kivo::FormatReal(1e6), true},
      {"text", "héllo", true},  {"blob", std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) {
    ostrel::StringResult r = db_->String("select val from v where k=?", {c.key});
    EXPECT_EQ(r.value, c.value) << c.key;
    EXPECT_EQ(r.found, c.found) << c.key;
  }
  // Reals read back as the very same double.
  EXPECT_EQ(std::stod(db_->String("select val from v where k='huge'").value), 1e300);
  // Comparing the parsed number as well as the text shows that the chosen format loses no digits,
  // whatever notation FormatReal picks.
  EXPECT_EQ(std::stod(db_->String("select val from v where k='million'").value), 1e6);
  EXPECT_EQ(db_->String("select 1.0/3").value, kivo::FormatReal(1.0 / 3));
}

// SQLite's typeof shows the storage class each argument got. The columns of a are declared without
// types, so no column affinity converts a value on its way in and hides how it was bound.
TEST_F(DbTest, ArgumentsBindByKind) {
  ASSERT_TRUE(db_->Exec("create table a(x, y, z, b, n)").ok());
  ASSERT_TRUE(
      db_->Exec("insert into a values (?, ?, ?, ?, ?)", {"it's", 5, 0.25, true, Value()}).ok());
  // The second row takes the edge values: empty text must stay text and not become NULL, and false
  // must be stored as integer 0.
  ASSERT_TRUE(db_->Exec("insert into a values (?, ?, ?, ?, ?)", {"", -1, 1e300, false, "x"}).ok());
  // The column z is compared inside SQL instead of being read as text, which keeps the check
  // independent of how Raw prints reals. It gives 0 for 0.25 and 1 for 1e300.
  auto rows = Raw(path_,
                  "select typeof(x), typeof(y), typeof(z), typeof(b), typeof(n), x, y, "
                  "z = 1e300, b from a order by rowid");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_THAT(rows[0],
              ElementsAre("text", "integer", "real", "integer", "null", "it's", "5", "0", "1"));
  EXPECT_THAT(rows[1],
              ElementsAre("text", "integer", "real", "integer", "text", "", "-1", "1", "0"));
}

TEST_F(DbTest, ExecAndInsertReportChangesAndRowids) {
  // Ids 2 and 3 match, so two changes are reported. An update that matches nothing, as in the next
  // check, is a success with the value 0.
  EXPECT_EQ(db_->Exec("update t set note='z' where id > ?", {1}).value, 2);
  auto none = db_->Exec("update t set note='z' where id = 99");
  EXPECT_EQ(none.value, 0);
  EXPECT_TRUE(none.error.ok());
  // A statement that changes no rows reports 0, not the count of the one before.
  EXPECT_EQ(db_->Exec("create table e(x)").value, 0);

  // The explicit id 41 becomes the rowid, because id is the integer primary key. The next insert
  // names no id and gets the largest one plus one, 42.
  auto id = db_->Insert("insert into t(id, name) values (41, ?)", {"n"});
  EXPECT_EQ(id.value, 41);
  EXPECT_EQ(db_->Insert("insert into t(name) values ('m')").value, 42);
  // An insert that inserts nothing reports 0, not a rowid left on the connection.
  EXPECT_EQ(db_->Insert("insert or ignore into t(id) values (41)").value, 0);
  // Three rows from the setup plus ids 41 and 42; the ignored duplicate added none.
  EXPECT_EQ(Raw(path_, "select count(*) from t")[0][0], "5");

  // Several statements in one text take their arguments in order.
  EXPECT_EQ(db_->Exec("insert into e values (?); insert into e values (?), (?)", {1, 2, 3}).value,
            2);
  // The first statement took argument 1 and the second took 2 and 3. The value 2 above is thus the
  // change count of the last statement, not the total of 3.
  EXPECT_EQ(Raw(path_, "select group_concat(x) from e")[0][0], "1,2,3");
}

// The cases fail at different stages: preparing (missing table, syntax), matching the argument
// count, converting an argument, and running (duplicate id). Each must give value 0, the bare
// message in the result and exactly one log line.
TEST_F(DbTest, ExecFailuresAreLoggedWithTheRenderedStatement) {
  const struct {
    const char* sql;
    ValueList args;
    const char* error;
  } cases[] = {
      {"insert into nope values (?)", {"it's"}, "no such table: nope"},
      {"insert into t(id) values (?)", {1}, "UNIQUE constraint failed: t.id"},
      {"insert into t(name) values (?)", {1, 2}, "sql: expected 1 arguments, got 2"},
      {"insert into t(id, name) values (?, ?)", {9}, "sql: expected 2 arguments, got 1"},
      {"insert into t(name) values (?)",
       {Value(ValueList{1})},
       "sql: converting argument $1 type: unsupported type list"},
      {"selec 1", {}, "near \"selec\": syntax error"},
  };
  // Each case runs through Exec and then Insert. That is repeatable because a failed statement
  // leaves t as it was, so id 1 still collides the second time.
  for (const auto& c : cases) {
    kivo::testing::LogCapture log;
    auto r = db_->Exec(c.sql, c.args);
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(r.error.message(), c.error);
    // The prefix, the rendered statement and the message are joined without separators, so the
    // expected text has none either.
    EXPECT_THAT(log.Messages(),
                ElementsAre("[Error] exec sql fail." + ostrel::FmtSql(c.sql, c.args) + c.error));
    // A second capture counts only what Insert logs, apart from the line Exec has already written.
    kivo::testing::LogCapture log2;
    auto i = db_->Insert(c.sql, c.args);
    EXPECT_EQ(i.value, 0);
    EXPECT_EQ(i.error.message(), c.error);
    EXPECT_EQ(log2.Messages().size(), 1u);
  }
  // Four of the cases aim at t, among them one with too many arguments and one with too few; the
  // count of 3 shows that no partial insert got through.
  EXPECT_EQ(Raw(path_, "select count(*) from t")[0][0], "3");  // nothing ran
  kivo::testing::LogCapture log;
  // Spells the line out in full, because the expectation in the loop calls FmtSql itself and would
  // not notice a change in how it renders arguments.
  db_->Exec("insert into nope values (?)", {"x"});
  EXPECT_THAT(
      log.Messages(),
      ElementsAre("[Error] exec sql fail.insert into nope values ('x')no such table: nope"));
}

// Every read method has its own wording, level and choice of details, and the lines are compared
// exactly. The same failing statement is used throughout, so the differences come from the methods
// alone.
TEST_F(DbTest, QueryFailuresLogTheirOwnLines) {
  const ValueList args = {1, "x"};
  const std::string sql = "select * from nowhere where a=? and b=?";
  const std::string err = "no such table: nowhere";
  {
    kivo::testing::LogCapture log;
    auto r = db_->Int64(sql, args);
    EXPECT_EQ(r.value, 0);
    EXPECT_FALSE(r.found);
    EXPECT_EQ(r.error.message(), err);
    // Int64 logs only the error, whereas String below adds the statement with its arguments filled
    // in, the number 1 quoted as '1' too.
    EXPECT_THAT(log.Messages(), ElementsAre("[Error] QueryInt64 error." + err));
  }
  {
    kivo::testing::LogCapture log;
    auto r = db_->String(sql, args);
    EXPECT_EQ(r.value, "");
    EXPECT_FALSE(r.found);
    EXPECT_THAT(log.Messages(),
                ElementsAre("[Error] QueryString Fail: \n\tselect * from nowhere where a='1' and "
                            "b='x'" +
                            err));
  }
  {
    kivo::testing::LogCapture log;
    EXPECT_THAT(db_->StringArray(sql, args), IsEmpty());
    // Raw statement, then the argument list and the error (one space between
    // those two non-text values).
    EXPECT_THAT(log.Messages(), ElementsAre("[Error] ListString error," + sql + "[1 x] " + err));
  }
  {
    kivo::testing::LogCapture log;
    EXPECT_THAT(db_->List(sql, args), IsEmpty());
    EXPECT_THAT(db_->ListMap(sql, args), IsEmpty());
    // List and ListMap write the same line, at Info level and with the placeholders left in; the
    // arguments do not appear.
    EXPECT_THAT(log.Messages(), ElementsAre("[Info] QListArrayString Fail:" + sql + err,
                                            "[Info] QListArrayString Fail:" + sql + err));
  }
  {
    kivo::testing::LogCapture log;
    auto r = db_->MapInterface(sql, args);
    EXPECT_EQ(r.value, nullptr);
    EXPECT_FALSE(r.found);
    // Like Int64, this one logs the error without the statement. The value is a null map pointer,
    // so callers need to look at it or at found before using it.
    EXPECT_THAT(log.Messages(), ElementsAre("[Error] QueryMapStringString Fail." + err));
  }
}

// The shape of the result depends on the number of columns. With one column there is an entry per
// row; with several, the entries are the columns of the first row and later rows are dropped. NULL
// becomes an empty string and 3.0 becomes "3".
TEST_F(DbTest, StringArrayTakesOneColumnOrTheFirstRow) {
  EXPECT_THAT(db_->StringArray("select note from t order by id"), ElementsAre("", "x", "y"));
  EXPECT_THAT(db_->StringArray("select name, score, note from t order by id"),
              ElementsAre("a", "0.5", ""));
  EXPECT_THAT(db_->StringArray("select name, score, note from t where id = 2"),
              ElementsAre("b", "3", "x"));
  EXPECT_THAT(db_->StringArray("select name, note from t where id = 99"), IsEmpty());
  EXPECT_THAT(db_->StringArray("select name from t where id = 99"), IsEmpty());
}

TEST_F(DbTest, ListMapGivesTextMaps) {
  // The bound 3 keeps ids 1 and 2. In the first row the NULL note comes out as empty text, so a
  // text map cannot tell the two apart.
  auto rows = db_->ListMap("select * from t where id < ? order by id", {3});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (ostrel::TextMap{{"id", "1"}, {"name", "a"}, {"score", "0.5"}, {"note", ""}}));
  EXPECT_EQ(rows[1], (ostrel::TextMap{{"id", "2"}, {"name", "b"}, {"score", "3"}, {"note", "x"}}));
  // Of two columns with one name, the later one's value stays.
  auto dup = db_->ListMap("select 1 as a, 2 as a");
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_EQ(dup[0], (ostrel::TextMap{{"a", "2"}}));
  EXPECT_THAT(db_->ListMap("select * from t where id = 99"), IsEmpty());
}

// Column names steer the decoding: a name containing "AsMap" or "AsList" has its text parsed as
// JSON and stored under the shortened name. Other columns stay text, and NULL stays null, unlike
// in ListMap.
TEST_F(DbTest, ListGivesValueMapsAndDecodesJsonColumns) {
  auto rows = db_->List(
      "select 7 as n, NULL as gone, '' as dataAsMap, '{\"a\":1,\"b\":[true,\"x\"]}' as objAsMap,"
      " '[1,2]' as tagsAsList, '{\"a\":1}' as notListAsList, '[1]' as notMapAsMap,"
      " 'x' as badAsMap, 'null' as nullAsMap, '{}' as xAsMapY, NULL as nAsMap, 0.1 as r");
  ASSERT_EQ(rows.size(), 1u);
  const kivo::ValueMap& row = *rows[0];
  EXPECT_EQ(row.at("n"), Value("7"));  // every column is read as text
  EXPECT_TRUE(row.at("gone").is_null());
  // Empty text gives a nil map under the name without "AsMap".
  ASSERT_TRUE(row.at("data").as_map());
  // Two levels are checked here: as_map() succeeds because the value is of the map kind, and the
  // map pointer it holds is null. That differs from a null value such as "gone".
  EXPECT_EQ(*row.at("data").as_map(), nullptr);
  EXPECT_EQ(kivo::ToText(row.at("obj")), "map[a:1 b:[true x]]");
  // ToText prints the real 1.0 as "1", so the text check above cannot show the number's kind; this
  // line does.
  EXPECT_NE(row.at("obj").map()->at("a").as_real(), nullptr);  // JSON numbers are reals
  const kivo::ValueList* tags = row.at("tags").list();
  ASSERT_NE(tags, nullptr);
  // An ASSERT, because the two lines after it index the list and must not run if it is shorter.
  ASSERT_EQ(tags->size(), 2u);
  EXPECT_EQ((*tags)[0], Value(1.0));
  EXPECT_EQ((*tags)[1], Value(2.0));
  // JSON of the other kind, or no JSON, gives a nil map / list.
  ASSERT_TRUE(row.at("notList").as_list());
  EXPECT_EQ(row.at("notList").list(), nullptr);
  EXPECT_EQ(row.at("notMap").map(), nullptr);
  EXPECT_EQ(row.at("bad").map(), nullptr);
  EXPECT_EQ(row.at("null").map(), nullptr);
  // The word anywhere, the cut at the end: "xAsMapY" goes under "xA".
  EXPECT_EQ(kivo::ToText(row.at("xA")), "map[]");
  // The name has seven characters, and five, the length of "AsMap", come off the end, which leaves
  // "xA". The entry must not also exist under the full name.
  EXPECT_FALSE(row.contains("xAsMapY"));
  // NULL is stored under the full name.
  EXPECT_TRUE(row.at("nAsMap").is_null());
  // Without a marker in its name, even a real is delivered as text.
  EXPECT_EQ(row.at("r"), Value("0.1"));

  // "AsMap" is looked for before "AsList".
  auto both = db_->List("select '{\"k\":2}' as aAsListAsMap");
  // Only the final "AsMap" is cut off and the text is decoded as a map; the "AsList" that remains
  // in the name is not acted on again.
  EXPECT_EQ(kivo::ToText(both[0]->at("aAsList")), "map[k:2]");
  EXPECT_EQ(db_->List("select * from t order by id").size(), 3u);
}

TEST_F(DbTest, MapInterfaceGivesTheFirstRow) {
  // Ids 2 and 3 both match, so the ordering decides which row is returned.
  auto r = db_->MapInterface("select id, name, note from t where id >= ? order by id", {2});
  EXPECT_TRUE(r.found);
  ASSERT_NE(r.value, nullptr);
  EXPECT_EQ(kivo::ToText(Value(r.value)), "map[id:2 name:b note:x]");

  kivo::testing::LogCapture log;
  // No matching row is not treated as a failure: found is false, the map is null, and a warning
  // lists the arguments but not the statement.
  auto none = db_->MapInterface("select * from t where id = ? and name = ?", {7, "q"});
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.value, nullptr);
  EXPECT_THAT(log.Messages(), ElementsAre("[Warn] not match Data?[7 q]"));
}

TEST_F(DbTest, QueriesThatStopEarlyReleaseTheirStatements) {
  // Each of these reads only part of a large result. If a statement were left
  // open, its connection would keep a read lock and the drop below would wait
  // for the busy timeout and fail.
  Raw(path_,
      "create table big(x); with recursive c(i) as (select 1 union all select i+1 from c "
      "where i < 5000) insert into big select i from c;");
  kivo::testing::LogCapture log;
  db_->Int64("select x from big");
  db_->String("select x from big");
  // Two columns are selected on purpose. With one column StringArray would read all 5000 rows to
  // the end and would not stop early.
  db_->StringArray("select x, x from big");
  db_->MapInterface("select x from big");
  // A list cannot be bound, so this covers the exit taken after the statement exists but before
  // any row is read.
  db_->Int64("select x from big where x = ?", {Value(ValueList{})});  // fails at binding
  // The drop goes through the same handle as the reads, so a statement still open on any of its
  // connections would get in its way.
  auto dropped = db_->Exec("drop table big");
  EXPECT_TRUE(dropped.ok()) << dropped.error.message();
  EXPECT_THAT(Raw(path_, "select count(*) from sqlite_master where name='big'")[0],
              ElementsAre("0"));
}

TEST_F(DbTest, QueryTextWithSeveralStatementsIsRefused) {
  kivo::testing::LogCapture log;
  auto r = db_->Int64("select 1; drop table t");
  EXPECT_EQ(r.error.message(), "sql: query holds more than one statement");
  // The rows are still there, so the second statement did not run before the refusal.
  EXPECT_EQ(Raw(path_, "select count(*) from t")[0][0], "3");
  // Trailing blanks and comments are fine.
  EXPECT_EQ(db_->Int64("select 5; -- five\n ").value, 5);
}

TEST_F(DbTest, CloseEndsTheHandle) {
  // Connections are opened by the first statement, so this query makes sure that Close has one to
  // deal with.
  EXPECT_EQ(db_->Int64("select count(*) from t").value, 3);
  db_->Close();
  kivo::testing::LogCapture log;
  // After Close the failure comes back in the result as an error and is not thrown, unlike with a
  // handle that never had a connection.
  auto r = db_->Exec("delete from t");
  EXPECT_EQ(r.error.message(), "sql: database is closed");
  db_->Close();  // twice: nothing happens
  // The second Close must stay silent; the warning belongs to a handle built from nullptr.
  EXPECT_THAT(ostrel_test::WithLevel(log.Messages(), "Warn"), IsEmpty());
  EXPECT_EQ(Raw(path_, "select count(*) from t")[0][0], "3");
}

// A handle without a connection: the guarded operations catch the failure,
// log their message, write a stack trace and return their empty result.
class NilConnTest : public ::testing::Test {
 protected:
  ostrel::Db db_{nullptr};
  const std::string sql_ = "select v from t where k=? and n=?";
  const ValueList args_ = {"a", 2};
  // Must stay in step with sql_ and args_: it is their rendered form, in which the number 2 is
  // quoted just like the text.
  const std::string rendered_ = "select v from t where k='a' and n='2'";
  // Taken from the exception itself, so the expected lines follow its wording if that changes.
  const std::string failure_ = ostrel::NilConnError().what();
};

// Both methods share one log line and are run in turn with fresh captures. For Int64 the error
// stays unset even though nothing ran, since the failure was caught and logged; found is false, as
// it is for a missing row.
TEST_F(NilConnTest, Int64AndStringLogAndReturnEmpty) {
  for (int which = 0; which < 2; ++which) {
    kivo::testing::LogCapture log;
    kivo::testing::StderrCapture err;
    if (which == 0) {
      auto r = db_.Int64(sql_, args_);
      EXPECT_EQ(r.value, 0);
      EXPECT_FALSE(r.found);
      EXPECT_TRUE(r.error.ok());
    } else {
      auto r = db_.String(sql_, args_);
      EXPECT_EQ(r.value, "");
      EXPECT_FALSE(r.found);
    }
    EXPECT_THAT(log.Messages(), ElementsAre("[Error] Query fail. connect is nil .\n\t" + rendered_ +
                                            "\t" + failure_));
    EXPECT_THAT(err.Text(), HasSubstr("ostrel_tests"));  // the trace names the program
  }
}

TEST_F(NilConnTest, ListMapWritesTheStatementThenLogs) {
  kivo::testing::LogCapture log;
  kivo::testing::StderrCapture err;
  EXPECT_THAT(db_.ListMap(sql_, args_), IsEmpty());
  // The statement is written to standard error first, with its placeholders; only the log line
  // carries the rendered form. The stack trace follows, hence a prefix check and not a full
  // comparison.
  EXPECT_THAT(err.Text(), ::testing::StartsWith("query sql:\n " + sql_ + "\n"));
  EXPECT_THAT(err.Text(), HasSubstr("ostrel_tests"));
  EXPECT_THAT(log.Messages(),
              ElementsAre("[Error] Query fail.\n\t" + rendered_ + "\t\n" + failure_));
}

TEST_F(NilConnTest, MapInterfaceLogs) {
  kivo::testing::LogCapture log;
  kivo::testing::StderrCapture err;
  auto r = db_.MapInterface(sql_, args_);
  EXPECT_FALSE(r.found);
  EXPECT_EQ(r.value, nullptr);
  EXPECT_THAT(log.Messages(),
              ElementsAre("[Error] Query fail.\n\t" + rendered_ + "\t\n" + failure_));
  EXPECT_THAT(err.Text(), HasSubstr("ostrel_tests"));
}

TEST_F(NilConnTest, StringArrayWritesToStandardErrorOnly) {
  kivo::testing::LogCapture log;
  kivo::testing::StderrCapture err;
  EXPECT_THAT(db_.StringArray(sql_, args_), IsEmpty());
  EXPECT_THAT(err.Text(),
              ::testing::StartsWith("Query fail. .\n\t " + rendered_ + " \t " + failure_ + "\n"));
  EXPECT_THAT(err.Text(), HasSubstr("ostrel_tests"));
  // StringArray is the exception among the guarded methods: its message goes to standard error and
  // nothing reaches the log.
  EXPECT_THAT(log.Messages(), IsEmpty());
}

// These three have no guard, so callers that may hold a handle without a connection must catch
// NilConnError themselves.
TEST_F(NilConnTest, ExecInsertAndListLetTheFailurePass) {
  EXPECT_THROW(db_.Exec(sql_, args_), ostrel::NilConnError);
  EXPECT_THROW(db_.Insert(sql_, args_), ostrel::NilConnError);
  EXPECT_THROW(db_.List(sql_, args_), ostrel::NilConnError);
}

TEST_F(NilConnTest, CloseWarns) {
  kivo::testing::LogCapture log;
  db_.Close();
  EXPECT_THAT(log.Messages(), ElementsAre("[Warn] db connet is nil?"));
}

TEST(NewDb, UnknownDriverFails) {
  ostrel_test::SettingsGuard settings;
  // NewDb takes no parameters and works from these two variables, so they have to be set before
  // the call.
  ostrel::DbDriver = "mysql";
  ostrel::DbDsn = "/some/where/data.db";
  kivo::testing::LogCapture log;
  auto r = ostrel::NewDb();
  EXPECT_EQ(r.value, nullptr);
  EXPECT_EQ(r.error.message(), "sql: unknown driver \"mysql\"");
  // The DSN follows the error text directly, with no separator.
  EXPECT_THAT(log.Messages(), ElementsAre("[Error] 数据库连接错误sql: unknown driver "
                                          "\"mysql\"/some/where/data.db"));
}

TEST(NewDb, SqliteOpensTheFileOnTheFirstStatement) {
  ostrel_test::SettingsGuard settings;
  kivo::testing::TempDir dir;
  ostrel::DbDriver = "sqlite";
  ostrel::DbDsn = dir.File("data.db");
  auto r = ostrel::NewDb();
  ASSERT_NE(r.value, nullptr);
  EXPECT_TRUE(r.error.ok());
  // Creating the handle leaves the disk untouched; the file appears only when the first statement
  // runs.
  EXPECT_FALSE(std::filesystem::exists(ostrel::DbDsn));
  EXPECT_TRUE(r.value->Exec("create table x(a)").ok());
  EXPECT_TRUE(std::filesystem::exists(ostrel::DbDsn));
  r.value->Close();
  EXPECT_THAT(ostrel_test::Tables(ostrel::DbDsn), ElementsAre("x"));

  // A file that cannot be created shows as the failure of the first statement.
  ostrel::DbDsn = dir.File("missing/data.db");
  // NewDb still returns a usable pointer here, since it has not tried to open anything yet. Both
  // calls below report the error, so it is not limited to the first one.
  auto bad = ostrel::NewDb();
  ASSERT_NE(bad.value, nullptr);
  kivo::testing::LogCapture log;
  EXPECT_EQ(bad.value->Exec("create table x(a)").error.message(), "unable to open database file");
  EXPECT_EQ(bad.value->Int64("select 1").error.message(), "unable to open database file");
}

// Eight threads share one handle, each mixing inserts with three kinds of read. Any error, or a
// thread failing to see its own finished inserts, is counted as a failure.
TEST(Pool, ServesSeveralThreadsAtOnce) {
  kivo::testing::TempDir dir;
  auto db = ostrel_test::OpenDb(dir.File("p.db"));
  ASSERT_TRUE(db->Exec("create table p(id integer primary key, thread int, n int)").ok());
  constexpr int kThreads = 8;
  constexpr int kRows = 20;  // every insert waits for a sync to disk
  // Counted atomically by the workers and checked once on the main thread after the joins.
  std::atomic<int> failures{0};
  // Sized before the threads start. Each thread appends only to its own element, so no lock is
  // needed as long as the outer vector is not resized.
  std::vector<std::vector<int64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index t is captured by value because the loop changes it while threads run; everything
    // else is captured by reference and outlives them thanks to the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRows; ++i) {
        auto id = db->Insert("insert into p(thread, n) values (?, ?)", {t, i});
        if (id.error) ++failures;
        ids[t].push_back(id.value);
        // Reads interleaved with the other threads' writes.
        auto mine = db->Int64("select count(*) from p where thread = ?", {t});
        // Counting only this thread's rows makes the result exact despite the other writers: after
        // the insert with i = 0 it must be 1, after i = 19 it must be 20.
        if (mine.error || mine.value != i + 1) ++failures;
        if (db->ListMap("select * from p where id = ?", {id.value}).size() != 1) ++failures;
        if (db->StringArray("select n from p where thread = ?", {t}).size() !=
            static_cast<size_t>(i + 1)) {
          ++failures;
        }
      }
    });
  }
  // All threads must be joined before ids is read below, and before the vector of threads is
  // destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<int64_t> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  // The set merges equal ids, so reaching 8 * 20 = 160 proves that no two inserts were given the
  // same rowid, for instance one belonging to another thread's insert.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kRows));
  // Confirms from the file itself that all 160 rows were stored, not only reported.
  EXPECT_EQ(
      Raw(dir.File("p.db"), "select count(*), count(distinct id) from p")[0],
      (ostrel_test::RawRow{std::to_string(kThreads * kRows), std::to_string(kThreads * kRows)}));
}

}  // namespace
