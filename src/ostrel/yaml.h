// Named SQL operations for script-driven data access. Each operation runs one
// step (a Node) against the database of an execution context (Yaml) and files
// the step's result in that context under the names the step gives:
//   - under PMap[PId] when PId is set;
//   - under MapResult[Id] when Id is set (MapResult is made on first use),
//     otherwise appended to ListResult.
// Only "print" files nothing.
//
// A step whose data has the wrong kind (a non-text statement for "replace" or
// "print", a "replace" element that is not a map, "listIn" without a list as
// its first argument, a non-text "key" for "listAsMap") is logged at Warn
// level and skipped; it files nothing. The database calls log their own
// failures; their empty results are filed like any other.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "common/value.h"
#include "ostrel/db.h"
#include "ostrel/tree.h"

namespace ostrel {

// The execution context of one script run. One thread at a time.
struct Yaml {
  // The database the steps use; not owned. Steps that need it are skipped
  // (with a Warn line) while it is null.
  ostrel::Db* Db = nullptr;
  // Named values: results filed by PId, and the key column for "listAsMap"
  // under "key".
  kivo::MapRef PMap = std::make_shared<kivo::ValueMap>();
  // Turns a step's Param into the statement's arguments. Unset: no arguments.
  std::function<kivo::ValueList(const std::string& param)> GetParam;
  // Values for the "${name}" placeholders of statement texts; may be null.
  kivo::MapRef Env;
  int64_t Code = 0;  // not used by the operations
  // Results filed by Id; null until the first is filed.
  kivo::MapRef MapResult;
  // Results of steps without Id, in execution order.
  kivo::ValueList ListResult;
  std::string Msg;  // not used by the operations

  // Runs a script: a list of step elements, or one element. An element is a
  // map whose entries are steps, in key order: the key "Fun#Param#Id#PId"
  // names the operation of the combined table and its fields, the value is
  // the step's Val, and the element itself is the step's ele. A step naming
  // no operation, or an element that is not a map, is logged and skipped.
  void Exec(const kivo::Value& script);

  // A result by name: MapResult first, then PMap. Found flag false (and a
  // null value) when neither holds it.
  std::pair<kivo::Value, bool> Get(const std::string& name) const;

  // The default text form of Get(name), empty text when not found.
  std::string String(const std::string& name) const;
};

// An operation: runs one step in a context.
using Operation = std::function<void(Yaml& ctx, const Node& step)>;
using OperationTable = std::map<std::string, Operation>;

// The thirteen built-in operations by name: "map", "exec", "replace",
// "insert", "list", "listAsMap", "stringArray", "listIn", "int", "string",
// "array", "tree", "print".
const OperationTable& BuiltinOperations();

// Operations added to this build beyond the built-in ones (none); an entry
// here replaces a built-in one of the same name.
const OperationTable& ExtensionOperations();

// The complete set of operations by name: the built-in table overlaid with
// the extension table.
const OperationTable& Operations();

// Files `result` for `step` in `ctx` by the rules above.
void FileResult(Yaml& ctx, const Node& step, const kivo::Value& result);

}  // namespace ostrel
