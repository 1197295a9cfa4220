// FmtSql, Join, GetVal, newNodeByString, ArrayToTree and the default text form.

#include "ostrel/tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "ostrel/db.h"
#include "support/capture.h"

namespace {

using kivo::Value;
using kivo::ValueList;
using kivo::ValueMap;

TEST(TextForm, Table) {
  auto map = std::make_shared<ValueMap>(ValueMap{{"b", Value(ValueList{"x"})}, {"a", 1}});
  const struct {
    Value value;
    const char* text;
  } cases[] = {
      {Value(), "<nil>"},
      {true, "true"},
      {false, "false"},
      {5, "5"},
      {int64_t{-9223372036854775807LL - 1}, "-9223372036854775808"},
      {0.1, "0.1"},
      {1e300, "1e+300"},
      {2.0, "2"},
      {-0.5, "-0.5"},
      {"it's", "it's"},
      {"", ""},
      {Value(ValueList{1, "a", Value(), 2.5}), "[1 a <nil> 2.5]"},
      {Value(ValueList{}), "[]"},
      {Value(map), "map[a:1 b:[x]]"},
      {Value::NilMap(), "map[]"},
      {Value::NilList(), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(kivo::ToText(c.value), c.text);
  // Reals are written in a form that reads back as the same double.
  for (double d : {0.1, 1.0 / 3, 1e300, 123456789.0, 5e-324, std::numeric_limits<double>::max()}) {
    EXPECT_EQ(std::strtod(kivo::ToText(d).c_str(), nullptr), d) << kivo::ToText(d);
  }
}

TEST(FmtSql, Table) {
  const struct {
    const char* sql;
    ValueList args;
    const char* want;
  } cases[] = {
      {"select * from t where a=? and b=?", {"x", 5}, "select * from t where a='x' and b='5'"},
      {"select * from t where a=? and b=?", {"x"}, "select * from t where a='x' and b=?"},
      {"select * from t where a=? and b=?", {"x", 5, 7}, "select * from t where a='x' and b='5'"},
      // The "?" written in with the first value takes the second value.
      {"a=? b=?", {"why?", 1}, "a='why'1'' b=?"},
      // Quotes are not escaped; null, reals and lists in their text form.
      {"? ? ? ?", {"it's", Value(), 0.5, Value(ValueList{1, 2})}, "'it's' '<nil>' '0.5' '[1 2]'"},
      {"no placeholders", {1}, "no placeholders"},
      {"?", {}, "?"},
  };
  for (const auto& c : cases) EXPECT_EQ(ostrel::FmtSql(c.sql, c.args), c.want) << c.sql;
}

TEST(Join, Table) {
  const struct {
    ValueList values;
    const char* sep;
    const char* want;
  } cases[] = {
      {{"a", 5, ""}, ",", "'a','5',''"},
      {{}, ",", ""},
      {{1}, ",", "'1'"},
      {{"o'k", Value(), true}, " | ", "'o'k' | '<nil>' | 'true'"},
      {{1.5, Value(ValueList{"x"})}, "", "'1.5''[x]'"},
  };
  for (const auto& c : cases) EXPECT_EQ(ostrel::Join(c.values, c.sep), c.want);
  // Longer than the initial room.
  ValueList many(500, Value("abc"));
  EXPECT_EQ(ostrel::Join(many, ",").size(), 500 * 5 + 499);
}

TEST(GetVal, FillsPlaceholdersFromEnv) {
  auto env = std::make_shared<ValueMap>(
      ValueMap{{"n", 5}, {"s", "it"}, {"r", 0.25}, {"l", Value(ValueList{1, 2})}});
  const struct {
    const char* val;
    const char* want;
  } cases[] = {
      {"x=${ n }", "x=5"},
      {"x=${n}", "x=5"},
      {"x=${m}", "x="},
      {"a${b", "ab"},
      {"a${}b", "a}b"},
      // Before any "${", a "}" after the first character still ends a name.
      {"n}rest", "5rest"},
      {"}rest", "}rest"},
      {"${s}-${r}-${l}", "it-0.25-[1 2]"},
      {"${n}${n}", "55"},
      {"no marks", "no marks"},
      {"", ""},
      {"${\tn\n}!", "5!"},
  };
  for (const auto& c : cases) {
    ostrel::Node n;
    n.Val = c.val;
    EXPECT_EQ(n.GetVal(env), c.want) << c.val;
  }
}

TEST(GetVal, WithoutEnvReturnsValUnchanged) {
  ostrel::Node n;
  n.Val = "x=${n} y}";
  EXPECT_EQ(n.GetVal(nullptr), "x=${n} y}");
  // An empty env still fills: unknown names give nothing.
  EXPECT_EQ(n.GetVal(std::make_shared<ValueMap>()), "x= y}");
}

TEST(GetVal, NonTextValUsesItsTextForm) {
  ostrel::Node n;
  n.Val = 42;
  EXPECT_EQ(n.GetVal(std::make_shared<ValueMap>()), "42");
  n.Val = Value(ValueList{"a"});
  EXPECT_EQ(n.GetVal(nullptr), "[a]");
  n.Val = Value();
  EXPECT_EQ(n.GetVal(nullptr), "<nil>");
}

TEST(NewNodeByString, Table) {
  const struct {
    const char* key;
    const char* fun;
    const char* param;
    const char* id;
    const char* pid;
  } cases[] = {
      {"list#p1#rows", "list", "p1", "rows", ""},
      {"list", "list", "", "", ""},
      {"list#p1", "list", "p1", "", ""},
      {"map#p#id#pid", "map", "p", "id", "pid"},
      {"a#b#c#d#e", "a", "", "", ""},
      {"exec##cnt", "exec", "", "cnt", ""},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    ostrel::Node n = ostrel::newNodeByString(c.key, Value("v"));
    EXPECT_EQ(n.Fun, c.fun) << c.key;
    EXPECT_EQ(n.Param, c.param) << c.key;
    EXPECT_EQ(n.Id, c.id) << c.key;
    EXPECT_EQ(n.PId, c.pid) << c.key;
    EXPECT_EQ(n.Val, Value("v"));
    EXPECT_EQ(n.ele, nullptr);
  }
}

kivo::MapRef Row(ValueMap m) { return std::make_shared<ValueMap>(std::move(m)); }

const ValueList* Children(const kivo::MapRef& row, const std::string& key = "children") {
  auto it = row->find(key);
  return it == row->end() ? nullptr : it->second.list();
}

TEST(ArrayToTree, BuildsForestOfSharedRows) {
  std::vector<kivo::MapRef> rows = {
      Row({{"id", 1}, {"pid", Value()}}),
      Row({{"id", 2}, {"pid", 1}}),
      Row({{"id", 3}, {"pid", 2}}),
      Row({{"id", 4}, {"pid", 9}}),
  };
  auto roots = ostrel::ArrayToTree("id,pid,children", rows);
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0], rows[0]);  // the same objects, not copies
  EXPECT_EQ(roots[1], rows[3]);

  const ValueList* c1 = Children(rows[0]);
  ASSERT_NE(c1, nullptr);
  ASSERT_EQ(c1->size(), 1u);
  EXPECT_EQ(*(*c1)[0].as_map(), rows[1]);
  const ValueList* c2 = Children(rows[1]);
  ASSERT_NE(c2, nullptr);
  ASSERT_EQ(c2->size(), 1u);
  EXPECT_EQ(*(*c2)[0].as_map(), rows[2]);
  EXPECT_FALSE(rows[2]->contains("children"));
  const ValueList* c4 = Children(rows[3]);
  ASSERT_NE(c4, nullptr);
  EXPECT_TRUE(c4->empty());
  EXPECT_EQ(kivo::ToText(Value(roots[0])),
            "map[children:[map[children:[map[id:3 pid:2]] id:2 pid:1]] id:1 pid:<nil>]");
}

TEST(ArrayToTree, ChildrenKeepInputOrderAndChildBeforeParentWorks) {
  // Children listed before their parent, and several children per parent.
  std::vector<kivo::MapRef> rows = {
      Row({{"k", "b"}, {"p", "root"}}),
      Row({{"k", "c"}, {"p", "root"}}),
      Row({{"k", "root"}}),
      Row({{"k", "a"}, {"p", "root"}}),
  };
  auto roots = ostrel::ArrayToTree("k,p,kids", rows);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(kivo::ToText(Value(roots[0])),
            "map[k:root kids:[map[k:b p:root] map[k:c p:root] map[k:a p:root]]]");
}

TEST(ArrayToTree, WrongSpecLogsAndGivesNothing) {
  std::vector<kivo::MapRef> rows = {Row({{"id", 1}})};
  for (const char* spec : {"id,pid", "id,pid,children,x", "", "idpidchildren"}) {
    kivo::testing::LogCapture log;
    EXPECT_TRUE(ostrel::ArrayToTree(spec, rows).empty()) << spec;
    EXPECT_THAT(log.Messages(), ::testing::ElementsAre("[Info] tree设置错误,需要设置3个参数！"));
  }
  EXPECT_FALSE(rows[0]->contains("children"));
}

TEST(ArrayToTree, KeysMatchByKindAndValueAndAreTakenAsWritten) {
  // The integer 1 is not the text "1"; a spec with spaces names other keys.
  std::vector<kivo::MapRef> rows = {
      Row({{"id", 1}}),
      Row({{"id", 2}, {"pid", "1"}}),
      Row({{"id", 3}, {"pid", 1.0}}),
  };
  auto roots = ostrel::ArrayToTree("id,pid,children", rows);
  EXPECT_EQ(roots.size(), 3u);
  auto spaced = ostrel::ArrayToTree("id, pid,children", rows);
  EXPECT_EQ(spaced.size(), 3u);
}

TEST(ArrayToTree, RowsWithoutIdIndexUnderNullAndLaterIdsWin) {
  std::vector<kivo::MapRef> rows = {
      Row({{"name", "no id"}}),  // indexed under null
      Row({{"id", 7}, {"name", "first"}}),
      Row({{"id", 7}, {"name", "second"}}),  // replaces "first" in the index
      Row({{"id", 8}, {"pid", 7}}),
  };
  auto roots = ostrel::ArrayToTree("id,pid,children", rows);
  // Rows without a parent value look up null and find the row without id.
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0], rows[0]);
  const ValueList* under_null = Children(rows[0]);
  ASSERT_NE(under_null, nullptr);
  ASSERT_EQ(under_null->size(), 2u);  // "first" and "second" (their pid is missing: null)
  const ValueList* under_second = Children(rows[2]);
  ASSERT_NE(under_second, nullptr);
  EXPECT_EQ(*(*under_second)[0].as_map(), rows[3]);
  EXPECT_FALSE(rows[1]->contains("children"));
}

TEST(ArrayToTree, CyclesLeaveTheClosingRowARoot) {
  // A row naming itself as parent stays a root and holds no link to itself.
  auto self = Row({{"id", 1}, {"pid", 1}});
  auto roots = ostrel::ArrayToTree("id,pid,children", {self});
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0], self);
  ASSERT_NE(Children(self), nullptr);
  EXPECT_TRUE(Children(self)->empty());

  // Two rows naming each other: the first links under the second, the second
  // would close the cycle and stays a root.
  auto a = Row({{"id", "a"}, {"pid", "b"}});
  auto b = Row({{"id", "b"}, {"pid", "a"}});
  roots = ostrel::ArrayToTree("id,pid,children", {a, b});
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0], b);
  EXPECT_EQ(kivo::ToText(Value(b)), "map[children:[map[id:a pid:b]] id:b pid:a]");

  // A long chain closed at its end: the last link is refused.
  std::vector<kivo::MapRef> chain;
  for (int i = 0; i < 1000; ++i) chain.push_back(Row({{"id", i}, {"pid", (i + 1) % 1000}}));
  roots = ostrel::ArrayToTree("id,pid,children", chain);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0], chain[999]);
}

TEST(ArrayToTree, OddShapesDoNotStopTheProgram) {
  // A parent whose children key holds a text gets a list of its children.
  auto parent = Row({{"id", 1}, {"children", "not a list"}});
  auto child = Row({{"id", 2}, {"pid", 1}});
  auto roots = ostrel::ArrayToTree("id,pid,children", {parent, child});
  ASSERT_EQ(roots.size(), 1u);
  ASSERT_NE(Children(parent), nullptr);
  EXPECT_EQ(*(*Children(parent))[0].as_map(), child);

  // A root that already holds a non-list children value keeps it.
  auto lone = Row({{"id", 5}, {"children", "kept"}});
  roots = ostrel::ArrayToTree("id,pid,children", {lone});
  EXPECT_EQ((*lone)["children"], Value("kept"));

  // List or map ids and parent values link nothing; null rows are left out.
  auto list_id = Value(ValueList{1});
  auto r1 = Row({{"id", list_id}});
  auto r2 = Row({{"id", 2}, {"pid", list_id}});
  auto r3 = Row({{"id", Value(ValueMap{})}, {"pid", 2}});
  roots = ostrel::ArrayToTree("id,pid,children", {r1, nullptr, r2, r3});
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0], r1);
  EXPECT_EQ(roots[1], r2);
  EXPECT_EQ(*(*Children(r2))[0].as_map(), r3);

  // An existing list of children is appended to.
  auto with_list = Row({{"id", 1}, {"children", Value(ValueList{"old"})}});
  roots = ostrel::ArrayToTree("id,pid,children", {with_list, Row({{"id", 2}, {"pid", 1}})});
  EXPECT_EQ(Children(with_list)->size(), 2u);
}

}  // namespace
