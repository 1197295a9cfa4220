// Schema versioning: DbInitFunc and its step on real files, core::DbInit over
// every state of a database file, and the stop of the program in a child
// process.

#include "core/db_init.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "common/log.h"
#include "ostrel/db_init.h"
#include "ostrel/fatal.h"
#include "ostrel/ostrel_util.h"
#include "support/capture.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using ostrel_test::Raw;
using ostrel_test::RawRow;
using ostrel_test::Tables;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// These texts are compared whole with traced statements, log lines and exception messages, so even
// the space before the closing bracket in kOpenHistory counts.
const std::string kKeyVal = ostrel::kKeyValTable;
const std::string kVersionQuery = ostrel::kDbVersionQuery;
const std::string kOpenHistory = "create table OpenHistory(File text primary key )";
const std::string kLastOpen = "alter table OpenHistory add column LastOpen integer";
// Traced statements and exception texts keep the placeholder, while the log line has the bound
// value in its place, such as '1' in FailedVersionWriteRollsTheStepBack.
const std::string kVersionWrite = "replace into KeyVal(KName,Val)values('DbVersion',?)";
const std::string kQuickCheck = "pragma quick_check";

// Gives no rows when DbVersion was never recorded. typeof(Val) tells how the value is stored, and
// a NULL in the remaining columns comes back as an empty optional.
std::vector<RawRow> VersionRow(const std::string& path) {
  return Raw(path,
             "select Val, typeof(Val), KeyType, K1, K2, K3 from KeyVal where "
             "KName='DbVersion'");
}

class StepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("s.db");
    db_ = ostrel_test::OpenDb(path_);
  }
  // Raw gets the path and not db_, so the count is what another reader of the file sees, without
  // the rows of a step that was rolled back. The table must exist, since the first row is taken
  // unchecked.
  int64_t Count(const std::string& table) {
    return std::stoll(Raw(path_, "select count(*) from " + table)[0][0].value());
  }

  // Members are destroyed in reverse order, so db_ goes before the folder that holds its file.
  kivo::testing::TempDir dir_;
  std::string path_;
  std::unique_ptr<ostrel::Db> db_;
};

// The rows of table c count the steps that really ran: one after version 1, two after version 3,
// three after the copy's version 4. A repeated or lower version returns false and inserts nothing.
TEST_F(StepTest, RunsEachVersionOnceInRisingOrder) {
  ostrel::DbStep step = ostrel::DbInitFunc(*db_);
  EXPECT_THAT(Tables(path_), ElementsAre("KeyVal"));
  EXPECT_TRUE(step(1, {"create table c(x)", "insert into c values (1)"}));
  EXPECT_FALSE(step(1, {"insert into c values (1)"}));
  EXPECT_EQ(Count("c"), 1);
  EXPECT_TRUE(step(3, {"insert into c values (3)"}));
  EXPECT_FALSE(step(2, {"insert into c values (2)"}));  // below the current version
  EXPECT_EQ(Count("c"), 2);
  EXPECT_THAT(VersionRow(path_), ElementsAre(RawRow{"3", "text", {}, {}, {}, {}}));

  // Copies share the current version; a new DbInitFunc reads it from the file.
  ostrel::DbStep copy = step;
  EXPECT_TRUE(copy(4, {"insert into c values (4)"}));
  EXPECT_FALSE(step(4, {"insert into c values (4)"}));
  EXPECT_FALSE(ostrel::DbInitFunc(*db_)(4, {"insert into c values (4)"}));
  // The statement is blank but the list is not empty, so version 5 counts as a step that ran: the
  // call returns true and c keeps its three rows.
  EXPECT_TRUE(ostrel::DbInitFunc(*db_)(5, {" "}));
  EXPECT_EQ(Count("c"), 3);
}

TEST_F(StepTest, EmptyListDoesNothingAndBlankStatementsAreSkipped) {
  ostrel::DbStep step = ostrel::DbInitFunc(*db_);
  // Version 7 must not be remembered either. If it were, the call with version 2 below would
  // return false as a lower version.
  EXPECT_FALSE(step(7, {}));
  EXPECT_THAT(VersionRow(path_), IsEmpty());
  // Only blank statements: the version is recorded all the same.
  EXPECT_TRUE(step(2, {"", "  \n\t "}));
  EXPECT_THAT(VersionRow(path_), ElementsAre(RawRow{"2", "text", {}, {}, {}, {}}));
  EXPECT_TRUE(step(3, {"", "create table b(x)", "\n"}));
  EXPECT_THAT(Tables(path_), ElementsAre("KeyVal", "b"));
}

// The first statement succeeds, the second fails and the third must not run. The exception names
// only the failing statement; the log has that statement with SQLite's message, then the version
// with the whole list.
TEST_F(StepTest, FailingStatementThrowsAfterLoggingAndLeavesNothingOfTheStep) {
  ostrel::DbStep step = ostrel::DbInitFunc(*db_);
  kivo::testing::LogCapture log;
  const std::vector<std::string> statements = {"create table d(x)", "insert into nope values (1)",
                                               "create table never(x)"};
  try {
    step(1, statements);
    FAIL() << "no FatalError";
  } catch (const ostrel::FatalError& e) {
    EXPECT_STREQ(e.what(), "exec sql fail.\ninsert into nope values (1)");
  }
  EXPECT_THAT(log.Messages(),
              ElementsAre("[Error] exec sql fail.insert into nope values (1)no such table: nope",
                          "[Error] sql node fail,1; [create table d(x) insert into nope values "
                          "(1) create table never(x)]"));
  // The statement before the failing one is rolled back with it.
  EXPECT_THAT(Tables(path_), ElementsAre("KeyVal"));
  EXPECT_THAT(VersionRow(path_), IsEmpty());
}

TEST_F(StepTest, FailedVersionWriteRollsTheStepBack) {
  // KeyVal is created beforehand so that the trigger can sit on it. DbInitFunc then finds the
  // table in place and reads no version, and the step's own statements succeed; only the insert of
  // the version row is refused, because REPLACE fires insert triggers too.
  Raw(path_, kKeyVal +
                 "; create trigger no_version before insert on KeyVal begin "
                 "select raise(abort, 'read-only'); end;");
  ostrel::DbStep step = ostrel::DbInitFunc(*db_);
  kivo::testing::LogCapture log;
  try {
    step(1, {"create table if not exists w(x)", "insert into w values (1)"});
    FAIL() << "no FatalError";
  } catch (const ostrel::FatalError& e) {
    EXPECT_STREQ(e.what(), ("exec sql fail.\n" + kVersionWrite).c_str());
  }
  EXPECT_THAT(log.Messages(),
              ElementsAre("[Error] exec sql fail.replace into "
                          "KeyVal(KName,Val)values('DbVersion','1')read-only",
                          "[Error] sql node fail,1; [create table if not exists w(x) insert into "
                          "w values (1)]"));
  EXPECT_THAT(VersionRow(path_), IsEmpty());
  // Table w was created and filled without error, so its absence shows that the version row and
  // the statements share one transaction.
  EXPECT_THAT(Tables(path_), ElementsAre("KeyVal"));  // no step without its version
}

TEST(DbInitFunc, UnreadableVersionThrows) {
  kivo::testing::TempDir dir;
  // SQLite creates a missing file but not a missing folder, so the first statement on this handle
  // already fails.
  auto db = ostrel_test::OpenDb(dir.File("missing/x.db"));
  kivo::testing::LogCapture log;
  EXPECT_THROW(
      {
        try {
          // The inner catch checks the text and rethrows, so that EXPECT_THROW still sees the
          // exception type.
          ostrel::DbInitFunc(*db);
        } catch (const ostrel::FatalError& e) {
          EXPECT_STREQ(e.what(), "数据库错误！！！");
          throw;
        }
      },
      ostrel::FatalError);
  // The failed creation of KeyVal is only logged; the version read that follows it is what leads
  // to the exception.
  EXPECT_THAT(log.Messages(),
              ElementsAre("[Error] exec sql fail." + kKeyVal + "unable to open database file",
                          "[Error] QueryInt64 error.unable to open database file"));
}

// core::DbInit over each state of a database file.
class DbInitTest : public ::testing::Test {
 protected:
  // DbInit takes no path: it finds its file through the globals DbDriver and DbDsn, so both must
  // be set before it is called. The last line discards statements traced earlier, which would
  // otherwise be counted in this test.
  void SetUp() override {
    ostrel_test::RegisterTracedDriver();
    ostrel::DbDriver = "sqlite-traced";
    ostrel::DbDsn = path_ = dir_.File("data.db");
    ostrel_test::TakeTracedStatements();
  }

  // Runs DbInit; returns its Info lines and checks that it closed the handle.
  std::vector<std::string> RunDbInit() {
    kivo::testing::LogCapture log;
    kivo::testing::StderrCapture err;
    kivo::core::DbInit();
    // The comparison is for equality, so closing twice or writing anything else to stderr fails
    // the test as well.
    EXPECT_EQ(err.Text(), "ostrel-test: pool closed\n");
    return log.Messages();
  }

  // Being the first member, it is constructed before SetUp changes the driver and the path, and
  // destroyed after the other members.
  ostrel_test::SettingsGuard settings_;
  kivo::testing::TempDir dir_;
  std::string path_;
};

TEST_F(DbInitTest, FirstStartCreatesTheFileWithTheLatestVersion) {
  EXPECT_THAT(RunDbInit(), ElementsAre("[Info] 初始化数据库... dsn=" + path_,
                                       "[Info] 初始化数据库End.DbVersion=2"));
  EXPECT_THAT(Tables(path_), ElementsAre("KeyVal", "OpenHistory"));
  EXPECT_THAT(VersionRow(path_), ElementsAre(RawRow{"2", "text", {}, {}, {}, {}}));
  // SQLite keeps the text of the create statement and ALTER TABLE appends the column to it. The
  // space before the comma therefore comes from kOpenHistory, and this layout shows that the table
  // was made in two steps.
  EXPECT_THAT(Raw(path_,
                  "select sql from sqlite_master where name in ('KeyVal','OpenHistory') "
                  "order by name"),
              ElementsAre(RawRow{"CREATE TABLE KeyVal (KName text primary key, Val text,KeyType "
                                 "text, K1 text, K2 text, K3 text)"},
                          RawRow{"CREATE TABLE OpenHistory(File text primary key , LastOpen "
                                 "integer)"}));
  // Each step's statement is followed at once by its version write, so a stop between version 1
  // and version 2 leaves a file that continues at 2. The last version read supplies the number in
  // the closing log line.
  EXPECT_THAT(ostrel_test::TakeTracedStatements(),
              ElementsAre(kQuickCheck, kKeyVal, kVersionQuery, kOpenHistory, kVersionWrite,
                          kLastOpen, kVersionWrite, kVersionQuery));

  // Second start: nothing beyond the KeyVal statement and the version reads.
  Raw(path_, "insert into OpenHistory values ('/a.md', 5)");
  EXPECT_THAT(RunDbInit(), ElementsAre("[Info] 初始化数据库... dsn=" + path_,
                                       "[Info] 初始化数据库End.DbVersion=2"));
  EXPECT_THAT(ostrel_test::TakeTracedStatements(),
              ElementsAre(kQuickCheck, kKeyVal, kVersionQuery, kVersionQuery));
  EXPECT_THAT(Raw(path_, "select File from OpenHistory"), ElementsAre(RawRow{"/a.md"}));
}

TEST_F(DbInitTest, AVersion1FileMigratesAndKeepsItsRows) {
  // The version is inserted as the integer 1, but Val is a text column, so SQLite stores it as
  // '1', the form a version write leaves behind.
  Raw(path_, kKeyVal + "; " + kOpenHistory +
                 "; insert into KeyVal(KName, Val) values ('DbVersion', 1)"
                 "; insert into OpenHistory values ('/old/a.md'), ('/old/b.pdf')");
  ostrel_test::TakeTracedStatements();
  EXPECT_THAT(RunDbInit(), ElementsAre("[Info] 初始化数据库... dsn=" + path_,
                                       "[Info] 初始化数据库End.DbVersion=2"));
  EXPECT_THAT(ostrel_test::TakeTracedStatements(),
              ElementsAre(kQuickCheck, kKeyVal, kVersionQuery, kLastOpen, kVersionWrite, kVersionQuery));
  // A column added by ALTER TABLE without a default is NULL in rows that already exist, hence the
  // empty LastOpen values.
  EXPECT_THAT(Raw(path_, "select File, LastOpen from OpenHistory order by File"),
              ElementsAre(RawRow{"/old/a.md", std::nullopt}, RawRow{"/old/b.pdf", std::nullopt}));
}

TEST_F(DbInitTest, EachStoredStateOfTheFile) {
  // A missing, empty or non-numeric version acts like version 0, so both steps run. A stored 1
  // runs only the second step, and a stored 5 runs none and is neither lowered nor given an
  // OpenHistory table.
  const struct {
    const char* name;
    std::string setup;
    // The number expected in the closing log line, which is the stored version and not the latest
    // one the program knows: 5 for a file at version 5.
    int64_t logged;
    std::vector<std::string> tables;
    std::string stored;  // DbVersion Val afterwards
    // Whether the statement that creates OpenHistory must be traced once or not at all. The table
    // list alone can't tell, since the version 1 case brings the table along.
    bool runs_version_1;
  } cases[] = {
      {"file without KeyVal",
       "create table other(x)",
       2,
       {"KeyVal", "OpenHistory", "other"},
       "2",
       true},
      {"KeyVal without a version row",
       kKeyVal + "; insert into KeyVal(KName, Val) values ('theme', 'dark')",
       2,
       {"KeyVal", "OpenHistory"},
       "2",
       true},
      {"version 1",
       kKeyVal + "; " + kOpenHistory + "; insert into KeyVal(KName, Val) values ('DbVersion', 1)",
       2,
       {"KeyVal", "OpenHistory"},
       "2",
       false},
      {"a higher version",
       kKeyVal + "; insert into KeyVal(KName, Val) values ('DbVersion', 5)",
       5,
       {"KeyVal"},
       "5",
       false},
      {"a non-numeric version",
       kKeyVal + "; insert into KeyVal(KName, Val) values ('DbVersion', 'abc')",
       2,
       {"KeyVal", "OpenHistory"},
       "2",
       true},
      {"an empty version",
       kKeyVal + "; insert into KeyVal(KName, Val) values ('DbVersion', '')",
       2,
       {"KeyVal", "OpenHistory"},
       "2",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use the same path, so the file of the previous case has to go first; for the first
    // case there is none and remove just returns false.
    std::filesystem::remove(path_);
    Raw(path_, c.setup);
    ostrel_test::TakeTracedStatements();
    EXPECT_THAT(RunDbInit(),
                ElementsAre("[Info] 初始化数据库... dsn=" + path_,
                            "[Info] 初始化数据库End.DbVersion=" + std::to_string(c.logged)));
    EXPECT_EQ(Tables(path_), c.tables);
    EXPECT_THAT(Raw(path_, "select Val from KeyVal where KName='DbVersion'"),
                ElementsAre(RawRow{c.stored}));
    const auto statements = ostrel_test::TakeTracedStatements();
    EXPECT_EQ(std::count(statements.begin(), statements.end(), kOpenHistory),
              c.runs_version_1 ? 1 : 0);
  }
  // The file of the last case is still there. Its empty DbVersion row was replaced and not joined
  // by a second one, because KName is the primary key.
  EXPECT_THAT(Raw(path_, "select count(*) from KeyVal"), ElementsAre(RawRow{"1"}));
}

// Runs core::DbInit in a child process started by RunDbInitChild.
TEST(DbInitChild, DISABLED_Run) {
  // The DISABLED_ prefix keeps this body out of a normal run. When it is enabled by hand without
  // the variable, the assertion ends it before DbInit can touch a file.
  const char* dsn = std::getenv("KIVO_TEST_DSN");
  ASSERT_NE(dsn, nullptr);
  ostrel_test::RegisterTracedDriver();
  ostrel::DbDriver = "sqlite-traced";
  ostrel::DbDsn = dsn;
  // With the variable set, DbInit gets a callback for the message meant for the user. The prefix
  // on the printed line lets the parent tell this text from what DbInit itself writes to stderr.
  if (std::getenv("KIVO_TEST_SHOW")) {
    kivo::core::DbInit([](const std::string& message) {
      std::fputs(("ostrel-test: shown: " + message + "\n").c_str(), stderr);
    });
  }
  kivo::core::DbInit();
  // Log lines may still be waiting when DbInit returns; flushing puts them out before the marker
  // that tells the parent the call came back.
  kivo::log::Flush();
  std::fputs("ostrel-test: DbInit returned\n", stderr);
}

// DbInit ends the process on failure, which would take the whole test run with it. The test
// program therefore starts itself again with a filter for the one disabled test, and the parent
// judges the exit code and both output streams.
kivo::testing::ProcessResult RunDbInitChild(const std::string& dsn, bool show = false) {
  kivo::testing::ProcessOptions o;
  o.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
            "--gtest_also_run_disabled_tests", "--gtest_filter=DbInitChild.DISABLED_Run"};
  o.env = {{"KIVO_TEST_DSN", dsn}};
  if (show) o.env["KIVO_TEST_SHOW"] = "1";
  return kivo::testing::RunProcess(o);
}

TEST(DbInitStop, ChildRunsToTheEndOnAFreshFile) {
  kivo::testing::TempDir dir;
  auto r = RunDbInitChild(dir.File("data.db"));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("[Info] 初始化数据库End.DbVersion=2\n"));
  EXPECT_THAT(r.err, HasSubstr("ostrel-test: pool closed\nostrel-test: DbInit returned\n"));
}

TEST(DbInitStop, OpenHistoryWithoutVersionRowStops) {
  kivo::testing::TempDir dir;
  const std::string path = dir.File("data.db");
  // Without a version row the file counts as version 0, so step 1 runs and its create statement
  // meets the existing table.
  Raw(path, kKeyVal + "; " + kOpenHistory + "; insert into OpenHistory values ('/kept.md')");
  auto r = RunDbInitChild(path);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // The log, flushed before the stop.
  EXPECT_THAT(r.out, HasSubstr("[Info] 初始化数据库... dsn=" + path + "\n"));
  // The log joins the statement and SQLite's message without a separator, unlike the exception
  // text, which has a line break after the first sentence.
  EXPECT_THAT(r.out, HasSubstr("[Error] exec sql fail." + kOpenHistory +
                               "table OpenHistory already exists\n"));
  EXPECT_THAT(r.out, HasSubstr("[Error] sql node fail,1; [" + kOpenHistory + "]\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("初始化数据库End")));
  // The handle is closed first, then the message and a trace.
  EXPECT_THAT(r.err, HasSubstr("ostrel-test: pool closed\nexec sql fail.\n" + kOpenHistory + "\n"));
  EXPECT_THAT(r.err, HasSubstr("ostrel_tests("));  // trace lines name the program
  EXPECT_THAT(r.err, Not(HasSubstr("DbInit returned")));
  // The version was not recorded; the file is otherwise untouched.
  EXPECT_THAT(VersionRow(path), IsEmpty());
  EXPECT_THAT(Raw(path, "select File from OpenHistory"), ElementsAre(RawRow{"/kept.md"}));
}

TEST(DbInitStop, FileThatCannotBeCreatedStops) {
  kivo::testing::TempDir dir;
  const std::string path = dir.File("no-such-folder/data.db");
  auto r = RunDbInitChild(path);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // Nothing is attempted after the read-only check failed.
  EXPECT_THAT(r.out, HasSubstr(kQuickCheck));
  EXPECT_THAT(r.out, HasSubstr("unable to open database file\n"));
  // The statement that creates KeyVal would be the first write, so its absence from the log shows
  // that DbInit stopped before writing.
  EXPECT_THAT(r.out, Not(HasSubstr(kKeyVal)));
  EXPECT_THAT(r.err, HasSubstr("ostrel-test: pool closed\n数据库错误！！！\n"));
  EXPECT_THAT(r.err, HasSubstr("ostrel_tests("));
  EXPECT_FALSE(std::filesystem::exists(path));

  // A folder standing where the file should be.
  std::filesystem::create_directory(dir.File("data.db"));
  r = RunDbInitChild(dir.File("data.db"));
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("数据库错误！！！\n"));
}

TEST(DbInitStop, DatabaseThatCannotBeOpenedIsShownAndLeftUntouched) {
  kivo::testing::TempDir dir;
  // A database whose pages past the first are overwritten.
  const std::string damaged = dir.File("damaged.db");
  // 2000 rows of 64 random bytes come to 128000 bytes before the index is added, so table and
  // index spread over many pages.
  Raw(damaged,
      "create table t(x); create index tx on t(x); "
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < 2000) "
      "insert into t select randomblob(64) from n;");
  {
    std::string bytes = kivo::testing::ReadFile(damaged);
    // Four pages of 4096 bytes make 16384, so a larger file is sure to have several pages for the
    // loop below to damage.
    ASSERT_GT(bytes.size(), 16384u);
    // Starts 200 bytes into the second page and overwrites 300 bytes there, offsets 4296 to 4595,
    // then does the same in each later page. The first page keeps its header and schema, so the
    // file still looks like a database and the damage shows only when further pages are read.
    for (size_t i = 4096 + 200; i < bytes.size(); i += 4096) {
      for (size_t k = 0; k < 300; ++k) bytes[i + k] = static_cast<char>(0xA5);
    }
    kivo::testing::WriteFile(damaged, bytes);
  }
  const std::string garbage = dir.File("garbage.db");
  // Two pages' worth of one letter has the size of a small database but not SQLite's header.
  kivo::testing::WriteFile(garbage, std::string(8192, 'g'));
  const std::string folder = dir.File("folder.db");
  std::filesystem::create_directory(folder);

  for (const std::string& path : {damaged, garbage, folder}) {
    SCOPED_TRACE(path);
    // The folder has no bytes to compare, so for it only the exit code and the messages are
    // checked.
    const bool is_file = std::filesystem::is_regular_file(path);
    const std::string before = is_file ? kivo::testing::ReadFile(path) : "";
    auto r = RunDbInitChild(path, /*show=*/true);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("ostrel-test: shown: 无法打开数据库 " + path + "\n"));
    EXPECT_THAT(r.err, HasSubstr("文件没有被修改"));
    EXPECT_THAT(r.err, Not(HasSubstr("DbInit returned")));
    if (is_file) EXPECT_EQ(kivo::testing::ReadFile(path), before);
    // No journal or other file was left beside it.
    EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
  }
  // Exactly the two files and the folder made above remain, which also rules out side files with
  // names other than -journal.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            3);
}

// Makes every new SQLite connection of this process know kill_here(), which
// ends the process with SIGKILL: a crash at a chosen statement of a step.
void RegisterKillFunction() {
  // SQLite takes a pointer to a function without parameters but calls it with the connection,
  // hence the cast; the plus sign turns the lambda into a plain function pointer first. The result
  // of sqlite3_create_function is passed on, so a failed registration makes opening the connection
  // fail.
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(+[](sqlite3* db, char**, const void*) {
    return sqlite3_create_function(
        db, "kill_here", 0, SQLITE_UTF8, nullptr,
        [](sqlite3_context*, int, sqlite3_value**) { raise(SIGKILL); }, nullptr, nullptr);
  }));
}

TEST(DbInitChild, DISABLED_KilledInsideAStep) {
  const char* dsn = std::getenv("KIVO_TEST_DSN");
  ASSERT_NE(dsn, nullptr);
  // Must come before OpenDb, because an automatic extension reaches only connections opened after
  // it was registered.
  RegisterKillFunction();
  auto db = ostrel_test::OpenDb(dsn);
  ostrel::DbStep step = ostrel::DbInitFunc(*db);
  // Killed after OpenHistory was created, before the version row.
  step(1, {kOpenHistory, "select kill_here()"});
}

TEST(DbInitStop, KilledDuringTheFirstSetUpTheNextStartSucceeds) {
  kivo::testing::TempDir dir;
  const std::string path = dir.File("data.db");
  kivo::testing::ProcessOptions o;
  o.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
            "--gtest_also_run_disabled_tests",
            "--gtest_filter=DbInitChild.DISABLED_KilledInsideAStep"};
  o.env = {{"KIVO_TEST_DSN", path}};
  auto killed = kivo::testing::RunProcess(o);
  // SIGKILL cannot be caught, so no handler or destructor ran in the child. This check also proves
  // that the child got as far as kill_here() and did not fail earlier.
  ASSERT_EQ(killed.signal, SIGKILL) << killed.out << killed.err;
  // KeyVal is created by DbInitFunc before the step's transaction and survives. OpenHistory was
  // created inside it and never committed, so a reader of the file does not see it.
  EXPECT_THAT(Tables(path), ElementsAre("KeyVal"));
  EXPECT_THAT(VersionRow(path), IsEmpty());
  // The next start sets the schema up as a first start would.
  auto r = RunDbInitChild(path);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // Had OpenHistory survived the kill without its version row, this start would have stopped as in
  // OpenHistoryWithoutVersionRowStops.
  EXPECT_THAT(Tables(path), ElementsAre("KeyVal", "OpenHistory"));
  EXPECT_THAT(VersionRow(path), ElementsAre(RawRow{"2", "text", {}, {}, {}, {}}));
}

}  // namespace
