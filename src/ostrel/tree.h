// Helpers of the named operations: a step description (Node) with its
// placeholder filling, the quoted-literal list writer, and the flat-rows to
// forest converter.
//
// Rows are value maps held by shared reference (kivo::MapRef): ArrayToTree
// changes the given rows in place and the forest it returns holds the very
// same row objects.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/value.h"

namespace ostrel {

// One named operation step.
struct Node {
  std::string Fun;    // the operation's name
  std::string Param;  // parameter text, turned into arguments by Yaml::GetParam
  std::string Id;     // when set, the key of the result in Yaml::MapResult
  std::string PId;    // when set, the key of the result in Yaml::PMap; for "tree" also the id,parent,children keys
  kivo::Value Val;    // the statement text, or other data for some operations
  kivo::MapRef ele;   // the step's raw element (used by "replace"); may be null

  // Val with each "${name}" replaced by the default text form of env[name]
  // (white space around the name trimmed; nothing when env lacks it). With a
  // null env, Val unchanged. Val that is not text is taken in its default
  // text form (so a number 5 gives "5").
  std::string GetVal(const kivo::MapRef& env) const;
};

// A Node from a key "Fun#Param#Id#PId" and the value `val`. With one piece,
// or five and more, only Fun is set.
Node newNodeByString(std::string_view key, kivo::Value val);

// Each value as a single quote, its default text form and a single quote,
// with `sep` between two values. Quotes inside values are not escaped: the
// text is for display and log lines, never for running.
std::string Join(const kivo::ValueList& values, std::string_view sep);

// Builds a forest from flat rows. `spec` holds three row keys separated by
// commas, taken as they are: the id key, the parent key and the children key.
// Rows are linked under the row whose id equals (same kind and value) their
// parent value; children keep input order. Returns the roots in input order;
// each root carries the children key (possibly an empty list), other rows
// carry it only when they have children. A wrong spec logs Info
// "tree设置错误,需要设置3个参数！" and gives an empty list.
//
// The result is always a forest: a row whose parent is the row itself, or a
// row below it, would close a cycle and stays a root instead.
//
// Rows of other shapes never stop the program:
// - a null row reference is left out (neither indexed nor returned);
// - a row whose id is a list or a map is not indexed (no row can name it as
//   parent), and a row whose parent value is a list or a map has no parent;
// - a parent whose children key holds something other than a list (a text,
//   a nil list, ...) gets that value replaced by a new list of its children.
std::vector<kivo::MapRef> ArrayToTree(std::string_view spec, const std::vector<kivo::MapRef>& rows);

}  // namespace ostrel
