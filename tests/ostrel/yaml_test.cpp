// The named SQL operations on a real SQLite file.

#include "ostrel/yaml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ostrel/ostrel_util.h"
#include "support/capture.h"
#include "support/temp_dir.h"

namespace {

using kivo::Value;
using kivo::ValueList;
using kivo::ValueMap;
using ostrel_test::Raw;
using ostrel_test::RawRow;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Gives each test a fresh database file and a context wired to it. Steps read their arguments from
// params_ through GetParam and file their results in ctx_, so a test sets params_, calls Run and
// then looks at ListResult, MapResult or PMap.
class YamlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("y.db");
    // The file is filled through Raw before the library opens it. In item, rows 1, 2 and 4 have x
    // = 7, row 3 has 8 and row 5 has 9; rows 1 and 5 have no parent. The expected results below
    // rest on these values.
    Raw(path_,
        "create table item(id integer primary key, pid int, name text, x int, tagsAsList text);"
        "insert into item values (1, NULL, 'root', 7, '[1]'), (2, 1, 'a', 7, NULL),"
        "(3, 1, 'b', 8, NULL), (4, 2, 'c', 7, NULL), (5, NULL, 'it''s', 9, NULL);"
        "create table kv(k text primary key, v text);");
    db_ = ostrel_test::OpenDb(path_);
    ctx_.Db = db_.get();
    // The lookup reads params_ at call time, so a test may change arguments between steps. An
    // unknown name, including the empty one of a step without Param, gives an empty argument list.
    ctx_.GetParam = [this](const std::string& p) {
      auto it = params_.find(p);
      return it == params_.end() ? ValueList{} : it->second;
    };
  }

  // Runs one step through the combined table.
  void Run(const std::string& key, Value val) {
    // No element is attached here, so "replace", which reads its steps from ele, needs a node
    // built by hand. An unknown operation name makes at() throw.
    ostrel::Node step = ostrel::newNodeByString(key, std::move(val));
    ostrel::Operations().at(step.Fun)(ctx_, step);
  }
  // MapResult stays null until a step files something under an Id, so call this only after such a
  // step; an Id that was not filed makes at() throw.
  Value Result(const std::string& id) const { return ctx_.MapResult->at(id); }

  kivo::testing::TempDir dir_;
  std::string path_;
  // ctx_ keeps a plain pointer to this object. Members are destroyed in reverse order, so ctx_
  // goes before db_, and db_ before the folder object that gave the path.
  std::unique_ptr<ostrel::Db> db_;
  std::map<std::string, ValueList> params_;
  ostrel::Yaml ctx_;
};

TEST(OperationTables, CombinedTableAnswersEveryName) {
  const std::vector<std::string> names = {"map",       "exec",        "replace", "insert", "list",
                                          "listAsMap", "stringArray", "listIn",  "int",    "string",
                                          "array",     "tree",        "print"};
  EXPECT_EQ(ostrel::BuiltinOperations().size(), 13u);
  EXPECT_TRUE(ostrel::ExtensionOperations().empty());
  EXPECT_EQ(ostrel::Operations().size(), 13u);
  // With the two size checks above, finding these 13 names proves that the tables hold them and
  // nothing else.
  for (const std::string& n : names) {
    EXPECT_TRUE(ostrel::Operations().contains(n)) << n;
    EXPECT_TRUE(ostrel::BuiltinOperations().contains(n)) << n;
  }
}

TEST_F(YamlTest, FilingByPIdAndId) {
  Run("int", "select count(*) from item");                  // neither: ListResult
  Run("int#p#n", "select count(*) from item");              // Id only
  // The empty second piece means no Param. With both Id and PId the value goes to MapResult and
  // PMap but not to ListResult, which is why the list below holds just the first and fourth
  // results.
  Run("int##both#shared", "select max(id) from item");      // Id and PId
  Run("string####", "select name from item where id = 2");  // five pieces: Fun only
  EXPECT_THAT(ctx_.ListResult, ElementsAre(Value(5), Value("a")));
  EXPECT_EQ(Result("n"), Value(5));
  EXPECT_EQ(Result("both"), Value(5));
  EXPECT_EQ(ctx_.PMap->at("shared"), Value(5));

  // PId without Id: PMap and ListResult.
  ostrel::Node step;
  step.Fun = "string";
  step.PId = "only";
  step.Val = "select name from item where id = 3";
  ostrel::Operations().at("string")(ctx_, step);
  EXPECT_EQ(ctx_.PMap->at("only"), Value("b"));
  EXPECT_EQ(ctx_.ListResult.back(), Value("b"));
}

TEST_F(YamlTest, QueriesWithoutRowsFileEmptyResults) {
  // No item has id 99, so each query below runs with a valid argument and finds nothing.
  params_["p"] = {99};
  kivo::testing::LogCapture log;
  Run("int#p#i", "select id from item where id = ?");
  Run("string#p#s", "select name from item where id = ?");
  Run("map#p#m", "select * from item where id = ?");
  Run("stringArray#p#sa", "select name from item where id = ?");
  Run("list#p#l", "select * from item where id = ?");
  EXPECT_EQ(Result("i"), Value(0));
  EXPECT_EQ(Result("s"), Value(""));
  // The missing row is a null map of kind Map, not a null value, so callers must test the pointer
  // before reading columns.
  EXPECT_EQ(Result("m").map(), nullptr);
  EXPECT_EQ(Result("m").kind(), Value::Kind::Map);
  EXPECT_EQ(kivo::ToText(Result("sa")), "[]");
  EXPECT_EQ(kivo::ToText(Result("l")), "[]");
  // Five steps came back empty, yet one line in total is expected: an empty result is mostly
  // silent.
  EXPECT_THAT(log.Messages(), ElementsAre("[Warn] not match Data?[99]"));
}

TEST_F(YamlTest, QueryOperationsFileTheirShapes) {
  params_["id"] = {2};
  Run("map#id#m", "select id, name from item where id = ?");
  // "array" collects one column over the rows, while "stringArray" below takes the columns of the
  // first row: [root a c] against [1 root].
  Run("array##names", "select name from item where x = 7 order by id");
  Run("stringArray##first", "select id, name from item order by id");
  Run("string#id#s", "select name from item where id = ?");
  // Env is filled into the statement text before it runs, unlike params_, which are bound. The
  // query becomes x >= 8 and finds rows 3 and 5.
  ctx_.Env = std::make_shared<ValueMap>(ValueMap{{"col", "x"}, {"min", 8}});
  Run("list##l", "select name, tagsAsList from item where ${col} >= ${ min } order by id");
  EXPECT_EQ(kivo::ToText(Result("m")), "map[id:2 name:a]");
  EXPECT_EQ(kivo::ToText(Result("names")), "[root a c]");
  EXPECT_EQ(kivo::ToText(Result("first")), "[1 root]");
  EXPECT_EQ(Result("s"), Value("a"));
  // A NULL "AsList" column stays null under its full name.
  EXPECT_EQ(kivo::ToText(Result("l")),
            "[map[name:b tagsAsList:<nil>] map[name:it's tagsAsList:<nil>]]");
  // A non-null column whose name ends in "AsList" is parsed and filed without that ending:
  // tagsAsList holding '[1]' becomes tags with the list [1].
  Run("list##tags", "select tagsAsList from item where id = 1");
  EXPECT_EQ(kivo::ToText(Result("tags")), "[map[tags:[1]]]");
}

TEST_F(YamlTest, InsertFilesTheRowId) {
  params_["n"] = {"new", 3};
  Run("insert#n#id", "insert into item(name, x) values (?, ?)");
  // The ids 1 to 5 are taken, so SQLite gives the new row 6, one above the largest.
  EXPECT_EQ(Result("id"), Value(6));
  EXPECT_THAT(Raw(path_, "select name, x from item where id = 6"), ElementsAre(RawRow{"new", "3"}));
}

TEST_F(YamlTest, ExecRunsOncePerArgumentList) {
  // The parameter is a single value that is itself a list, and each inner list is the arguments of
  // one run. "skipped" is no list and gets no run, so four entries give three counts.
  params_["many"] = {Value(ValueList{Value(ValueList{"a", "1"}), Value("skipped"),
                                     Value(ValueList{"b", "2"}), Value(ValueList{"c", "3"})})};
  Run("exec#many", "insert into kv values (?, ?)");
  EXPECT_THAT(ctx_.ListResult, ElementsAre(Value(1), Value(1), Value(1)));
  EXPECT_THAT(Raw(path_, "select k || v from kv order by k"),
              ElementsAre(RawRow{"a1"}, RawRow{"b2"}, RawRow{"c3"}));

  // With Id and PId the last count stays.
  params_["upd"] = {Value(ValueList{Value(ValueList{"a"}), Value(ValueList{"zz"})})};
  Run("exec#upd#last#plast", "update kv set v = 'u' where k = ?");
  // The run for "a" changes one row and the run for "zz" none. Each count overwrites the one
  // before under the same name, so 0 remains.
  EXPECT_EQ(Result("last"), Value(0));
  EXPECT_EQ(ctx_.PMap->at("plast"), Value(0));
  EXPECT_EQ(ctx_.ListResult.size(), 3u);

  // Any other arguments: one run.
  params_["one"] = {"b"};
  Run("exec#one", "delete from kv where k = ?");
  Run("exec", "delete from kv");
  // Deleting "b" adds 1 to the list; the last step then removes the remaining rows "a" and "c" and
  // adds 2.
  EXPECT_THAT(ctx_.ListResult, ElementsAre(Value(1), Value(1), Value(1), Value(1), Value(2)));
}

TEST_F(YamlTest, ReplaceUpdatesOrInserts) {
  Raw(path_, "insert into kv values ('theme', 'light')");
  // Builds the element a "replace" step works on: a map whose "replace" entry holds an update step
  // and, when a key is given, an insert step. The numbered parameters ?1 and ?2 let one argument
  // list of key and value serve both statements, though they use it in a different order.
  auto element = [](const char* insert_key) {
    auto steps = std::make_shared<ValueMap>();
    (*steps)["update#kv#changed"] = "update kv set v = ?2 where k = ?1";
    if (insert_key) (*steps)[insert_key] = "insert into kv(k, v) values (?1, ?2)";
    return std::make_shared<ValueMap>(ValueMap{{"replace", Value(steps)}});
  };
  auto run = [&](kivo::MapRef ele) {
    ostrel::Node step = ostrel::newNodeByString("replace#ignored#outer#outerP", Value());
    // Val is left null because the operation takes its steps from the element.
    step.ele = std::move(ele);
    ostrel::Operations().at("replace")(ctx_, step);
  };

  params_["kv"] = {"theme", "dark"};
  run(element("insert#notUsed#newId#newP"));
  EXPECT_EQ(Result("changed"), Value(1));
  EXPECT_FALSE(ctx_.MapResult->contains("newId"));  // no insert ran
  EXPECT_THAT(Raw(path_, "select v from kv where k = 'theme'"), ElementsAre(RawRow{"dark"}));

  // No row matches: the insert runs with the update's arguments.
  params_["kv"] = {"font", "mono"};
  // No parameter is called "notUsed", so the insert's own Param would give it no arguments; the
  // stored row shows that it got those of the update.
  run(element("insert#notUsed#newId#newP"));
  EXPECT_EQ(Result("changed"), Value(0));
  const int64_t rowid =
      std::stoll(Raw(path_, "select rowid from kv where k = 'font' and v = 'mono'")[0][0].value());
  EXPECT_EQ(Result("newId"), Value(rowid));
  EXPECT_EQ(ctx_.PMap->at("newP"), Value(rowid));
  // The outer step's own Id / PId are not used.
  EXPECT_FALSE(ctx_.MapResult->contains("outer"));
  EXPECT_FALSE(ctx_.PMap->contains("outerP"));

  // No insert key: an update that matches nothing only files its count.
  params_["kv"] = {"size", "12"};
  run(element(nullptr));
  EXPECT_EQ(Result("changed"), Value(0));
  // The two rows are "theme" and "font"; "size" was not added.
  EXPECT_THAT(Raw(path_, "select count(*) from kv"), ElementsAre(RawRow{"2"}));
}

TEST_F(YamlTest, PrintWritesNamedValuesToStandardError) {
  (*ctx_.PMap)["a"] = 1;
  (*ctx_.PMap)["l"] = Value(ValueList{"x", 2.5});
  {
    kivo::testing::StderrCapture err;
    Run("print", "a,b");
    // Each listed name is looked up in PMap, and a name that is not there prints as <nil> instead
    // of failing.
    EXPECT_EQ(err.Text(), "val: a,b\na = 1\nb = <nil>\n");
  }
  {
    kivo::testing::StderrCapture err;
    Run("print", "l");
    Run("print", "");
    // The second step, with an empty text, adds no output, not even a "val:" line.
    EXPECT_EQ(err.Text(), "val: l\nl = [x 2.5]\n");
  }
  EXPECT_THAT(ctx_.ListResult, IsEmpty());
  EXPECT_EQ(ctx_.MapResult, nullptr);
}

TEST_F(YamlTest, ListInBindsTheInListAndTheRemainingArguments) {
  // The first value is the list for %s and the values after it fill the ordinary placeholders,
  // here 7 for x.
  params_["in"] = {Value(ValueList{1, 2, 4}), 7};
  Run("listIn#in#rows", "select id, name from item where id in (%s) and x = ? order by id");
  EXPECT_EQ(kivo::ToText(Result("rows")),
            "[map[id:1 name:root] map[id:2 name:a] map[id:4 name:c]]");
  // The same rows as the statement with the quoted IN list written in.
  EXPECT_EQ(db_->ListMap("select id, name from item where id in ('1','2','4') and x = 7 order by "
                         "id")
                .size(),
            3u);

  // Parameters before the IN list keep their places; "%%" reads as "%".
  params_["in2"] = {Value(ValueList{"root", "a", "b"}), 7};
  Run("listIn#in2#rows2",
      "select id from item where x = ? and name like '%%' and name in (%s) order by id");
  EXPECT_EQ(kivo::ToText(Result("rows2")), "[map[id:1] map[id:2]]");

  // An empty list matches nothing.
  params_["none"] = {Value(ValueList{})};
  Run("listIn#none#empty", "select id from item where id in (%s)");
  EXPECT_EQ(kivo::ToText(Result("empty")), "[]");
}

TEST_F(YamlTest, ListInValueCannotChangeTheStatement) {
  const std::string hostile = "x') or ('1'='1";
  // Written in as a quoted literal, the value would select every row.
  const ValueList in_list = {Value(hostile)};
  // Joined in, the condition reads name in ('x') or ('1'='1'), which is true for each of the five
  // rows. The bound form below compares the whole text with name and finds none.
  EXPECT_EQ(
      db_->ListMap("select id from item where name in (" + ostrel::Join(in_list, ",") + ")").size(),
      5u);
  params_["evil"] = {Value(in_list)};
  Run("listIn#evil#rows", "select id from item where name in (%s)");
  EXPECT_EQ(kivo::ToText(Result("rows")), "[]");

  // A value holding a quote matches the row that holds it, nothing else.
  params_["quote"] = {Value(ValueList{"it's", "'; drop table item; --"})};
  Run("listIn#quote#q", "select id from item where name in (%s)");
  EXPECT_EQ(kivo::ToText(Result("q")), "[map[id:5]]");
  // The five rows are still there, so the second list value was compared as data and not run.
  EXPECT_THAT(Raw(path_, "select count(*) from item"), ElementsAre(RawRow{"5"}));
}

TEST_F(YamlTest, ListAsMapKeysRowsByTheKeyColumn) {
  (*ctx_.PMap)["key"] = "name";
  Run("listAsMap##byName", "select id, name from item where id < 4");
  EXPECT_EQ(kivo::ToText(Result("byName")),
            "map[a:map[id:2 name:a] b:map[id:3 name:b] root:map[id:1 name:root]]");
  // A later row with the same key replaces the earlier one.
  (*ctx_.PMap)["key"] = "x";
  Run("listAsMap##byX", "select id, x from item order by id");
  // Rows 1, 2 and 4 share x = 7. Ordered by id, row 4 comes last and is the one kept under 7.
  EXPECT_EQ(kivo::ToText(Result("byX")), "map[7:map[id:4 x:7] 8:map[id:3 x:8] 9:map[id:5 x:9]]");
}

TEST_F(YamlTest, TreeFilesTheRootsUnderTheSpecToo) {
  // The key has an empty Param and Id, so the third piece after "tree" is the PId. It serves both
  // as the column spec for the tree and as the name in PMap; without an Id the tree also goes to
  // ListResult.
  Run("tree###id,pid,children", "select id, pid, name from item where id < 5 order by id");
  const Value& tree = ctx_.PMap->at("id,pid,children");
  EXPECT_EQ(ctx_.ListResult.back(), tree);
  EXPECT_EQ(kivo::ToText(tree),
            "[map[children:[map[children:[map[id:4 name:c pid:2]] id:2 name:a pid:1] map[id:3 "
            "name:b pid:1]] id:1 name:root pid:<nil>]]");
}

TEST_F(YamlTest, WrongKindsAreLoggedAndSkipped) {
  kivo::testing::LogCapture log;
  {
    // Each wrong step below logs one Warn line and files nothing. The three "replace" forms are no
    // element, a text in place of the steps, and an update whose statement is a number.
    ostrel::Node replace = ostrel::newNodeByString("replace", Value());
    ostrel::Operations().at("replace")(ctx_, replace);  // no element
    replace.ele = std::make_shared<ValueMap>(ValueMap{{"replace", "text"}});
    ostrel::Operations().at("replace")(ctx_, replace);
    replace.ele = std::make_shared<ValueMap>(ValueMap{
        {"replace", Value(ValueMap{{"update#p", 5}, {"insert", "insert into kv values (1,2)"}})}});
    ostrel::Operations().at("replace")(ctx_, replace);
  }
  Run("print", Value(ValueList{"a"}));
  params_["notList"] = {"1,2"};
  Run("listIn#notList", "select * from item where id in (%s)");
  Run("listIn", "select * from item where id in (%s)");
  params_["ok"] = {Value(ValueList{1})};
  Run("listIn#ok", "select * from item where id = 1");  // no %s
  Run("listAsMap", "select * from item");               // no key
  (*ctx_.PMap)["key"] = 5;
  Run("listAsMap", "select * from item");  // key not a text
  (*ctx_.PMap)["key"] = "pid";
  // Row 1's pid is NULL (not a text): that row is left out, with one Warn line.
  Run("listAsMap##byPid", "select id, pid from item where id < 3");
  EXPECT_EQ(kivo::ToText(Result("byPid")), "map[1:map[id:2 pid:1]]");

  const auto warns = ostrel_test::WithLevel(log.Messages(), "Warn");
  // Three lines come from "replace", one from "print", three from "listIn" and three from
  // "listAsMap", the last for the row without a pid.
  EXPECT_EQ(warns.size(), 10u);
  for (const auto& w : warns) EXPECT_THAT(w, HasSubstr("yaml step"));
  EXPECT_EQ(ctx_.ListResult.size(), 0u);
  // The broken "replace" also held a valid insert; the empty table shows that it did not run
  // without its update.
  EXPECT_THAT(Raw(path_, "select count(*) from kv"), ElementsAre(RawRow{"0"}));

  // Without a database every step but "print" is skipped.
  ostrel::Yaml empty;
  ostrel::Node n = ostrel::newNodeByString("int", "select 1");
  ostrel::Operations().at("int")(empty, n);
  EXPECT_TRUE(empty.ListResult.empty());
}

TEST_F(YamlTest, ExecRunsAScriptOfElements) {
  params_["k"] = {"lang", "zh"};
  auto replace = std::make_shared<ValueMap>(ValueMap{
      {"update#k#u", "update kv set v = ?2 where k = ?1"},
      {"insert#k#i", "insert into kv values (?1, ?2)"},
  });
  // Elements run in order and share the context. The table starts empty, so the update changes
  // nothing and the insert adds the first row with rowid 1; the later steps then read that row.
  ValueList script = {
      Value(ValueMap{{"replace", Value(replace)}}),
      Value(ValueMap{{"string##lang#lang", "select v from kv where k = 'lang'"}}),
      Value(ValueMap{{"nosuch", "x"}}),
      Value("not an element"),
      Value(ValueMap{{"int##n", "select count(*) from kv"}}),
  };
  kivo::testing::LogCapture log;
  ctx_.Exec(Value(script));
  EXPECT_EQ(ctx_.Get("lang"), std::make_pair(Value("zh"), true));
  EXPECT_EQ(ctx_.String("n"), "1");
  EXPECT_EQ(ctx_.String("i"), "1");
  EXPECT_EQ(ctx_.Get("missing"), std::make_pair(Value(), false));
  EXPECT_EQ(ctx_.String("missing"), "");
  // The unknown operation and the plain text cost one Warn line each, and the elements after them
  // still run.
  EXPECT_EQ(ostrel_test::WithLevel(log.Messages(), "Warn").size(), 2u);
}

}  // namespace
