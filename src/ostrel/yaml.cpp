/*
 * Runs script steps against a database and keeps their results in the Yaml context. Yaml::Exec
 * turns each map entry into a Node and looks its Fun up in the combined operation table. The
 * operation found gets its arguments through GetParam, calls the database and hands the value to
 * FileResult. List, listAsMap, listIn and tree fill "${name}" placeholders from Env, while the
 * other database operations send their statement as written. Steps share the context, so one that
 * reads PMap, such as listAsMap or print, must run after whatever sets the names it needs.
 */
#include "ostrel/yaml.h"

#include <algorithm>
#include <cstdio>

#include "common/log.h"

namespace ostrel {
namespace {

kivo::ValueList ArgsOf(Yaml& ctx, const std::string& param) {
  return ctx.GetParam ? ctx.GetParam(param) : kivo::ValueList{};
}

// The statement text as written ("plain").
std::string Plain(const Node& n) { return kivo::ToText(n.Val); }

// The statement text with its "${name}" placeholders filled from Env.
std::string Filled(Yaml& ctx, const Node& n) { return n.GetVal(ctx.Env); }

// Logs and skips a step whose data has the wrong kind.
void Skip(const Node& n, const std::string& why) {
  kivo::log::Warn("yaml step skipped: ", n.Fun, ": ", why);
}

// The context's database, or null (logged) when there is none.
Db* DbOf(Yaml& ctx, const Node& n) {
  // A null return has already been logged, so callers just stop; the step then files nothing.
  if (!ctx.Db) Skip(n, "the context has no database");
  return ctx.Db;
}

kivo::Value ToValue(const std::vector<std::string>& texts) {
  auto list = std::make_shared<kivo::ValueList>();
  list->reserve(texts.size());
  for (const std::string& t : texts) list->emplace_back(t);
  return kivo::Value(list);
}

// The list holds the same row objects as `rows`, so a later change to a row shows through the
// filed result too.
kivo::Value ToValue(const std::vector<kivo::MapRef>& rows) {
  auto list = std::make_shared<kivo::ValueList>();
  list->reserve(rows.size());
  for (const kivo::MapRef& r : rows) list->emplace_back(r);
  return kivo::Value(list);
}

// Builds a new ValueMap for each row, unlike the MapRef overload, which shares the rows it is
// given.
kivo::Value ToValue(const std::vector<TextMap>& rows) {
  auto list = std::make_shared<kivo::ValueList>();
  list->reserve(rows.size());
  for (const TextMap& r : rows) {
    auto row = std::make_shared<kivo::ValueMap>();
    for (const auto& [k, v] : r) row->emplace(k, kivo::Value(v));
    list->emplace_back(row);
  }
  return kivo::Value(list);
}

// A "listIn" statement made safe to run: the IN list becomes one "?" per value
// so that the values are bound, never written into the statement.
struct InListStatement {
  std::string sql;
  size_t params_before = 0;  // "?" parameters ahead of the IN list
  bool has_slot = false;     // whether a "%s" was found
};

// Reads `format` as the Printf-style format of the statement: "%%" stands for
// "%", and the first "%s" outside quoted text and comments is where the IN
// list goes; there it writes `count` placeholders.
InListStatement ExpandInList(std::string_view format, size_t count) {
  // Example: "a=? AND b IN (%s) AND c='5%%'" with count 3 gives "a=? AND b IN (?,?,?) AND c='5%'",
  // has_slot true and params_before 1. Each turn of the main loop takes one unit, either a whole
  // quoted text or comment or a single character, so marks inside quotes or comments are never
  // taken for the slot or for a parameter.
  InListStatement out;
  // Copies format[from, to), reading "%%" as "%".
  auto copy = [&](size_t from, size_t to) {
    for (size_t j = from; j < to; ++j) {
      out.sql.push_back(format[j]);
      // Skips the second half of a pair. The bound is `to` rather than the end of the format, so a
      // pair is read only when both signs lie in the copied range.
      if (format[j] == '%' && j + 1 < to && format[j + 1] == '%') ++j;
    }
  };
  auto end_of = [&](size_t from, std::string_view close) {
    // Gives the position just past the closing mark, or the end of the format when the mark is
    // missing, so an unclosed quote or comment takes the rest of the statement.
    const size_t at = format.find(close, from);
    return at == std::string_view::npos ? format.size() : at + close.size();
  };
  size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    const char next = i + 1 < format.size() ? format[i + 1] : '\0';
    size_t end = i + 1;
    // A doubled quote inside a text needs no case of its own: 'it''s' is read as two quoted texts
    // side by side, and both are copied whole.
    if (c == '\'' || c == '"' || c == '`') {
      end = end_of(i + 1, std::string_view(&c, 1));  // quoted text
    } else if (c == '[') {
      end = end_of(i + 1, "]");  // quoted name
    } else if (c == '-' && next == '-') {
      end = end_of(i + 2, "\n");
    } else if (c == '/' && next == '*') {
      end = end_of(i + 2, "*/");
    } else if (c == '%' && next == '%') {
      // Taking both signs at once makes "%%s" come out as the plain text "%s" instead of being
      // read as the slot.
      end = i + 2;
    } else if (c == '%' && next == 's' && !out.has_slot) {
      out.has_slot = true;
      // Writes straight to the output and skips the copy below, so the "%s" itself is dropped. A
      // count of 0 writes nothing, and a later "%s" is copied as it stands.
      for (size_t k = 0; k < count; ++k) out.sql += k ? ",?" : "?";
      i += 2;
      continue;
    } else if (c == '?' && !out.has_slot) {
      ++out.params_before;
    }
    copy(i, end);
    i = end;
  }
  return out;
}

void OpMap(Yaml& ctx, const Node& n) {
  Db* db = DbOf(ctx, n);
  if (!db) return;
  MapInterfaceResult r = db->MapInterface(Plain(n), ArgsOf(ctx, n.Param));
  FileResult(ctx, n, kivo::Value(r.value));
}

void OpExec(Yaml& ctx, const Node& n) {
  Db* db = DbOf(ctx, n);
  if (!db) return;
  const kivo::ValueList args = ArgsOf(ctx, n.Param);
  const std::string sql = Plain(n);
  // A single argument that is itself a list means a batch: the statement runs once per inner list,
  // with that list as its arguments. For example [[1,"a"],[2,"b"]] runs it twice. Inner values
  // that are not lists are passed over. Each run files its own result, so without an Id they are
  // all appended to ListResult, while under a name the last one stays.
  if (args.size() == 1 && args[0].as_list()) {
    if (const kivo::ValueList* lists = args[0].list()) {
      for (const kivo::Value& one : *lists) {
        if (const kivo::ValueList* one_args = one.list()) {
          FileResult(ctx, n, kivo::Value(db->Exec(sql, *one_args).value));
        }
      }
    }
    return;
  }
  FileResult(ctx, n, kivo::Value(db->Exec(sql, args).value));
}

// Update first, insert if nothing changed. Both statements come from the map that the step's
// element holds under "replace", and each files its result under the names in its own key.
void OpReplace(Yaml& ctx, const Node& n) {
  Db* db = DbOf(ctx, n);
  if (!db) return;
  const kivo::ValueMap* element = n.ele.get();
  const kivo::ValueMap* steps = nullptr;
  if (element) {
    // The lookup uses the bare key "replace", so the map of statements must stand under exactly
    // that key.
    if (auto it = element->find("replace"); it != element->end()) steps = it->second.map();
  }
  if (!steps) return Skip(n, "the element holds no map under \"replace\"");
  const std::pair<const std::string, kivo::Value>* update = nullptr;
  const std::pair<const std::string, kivo::Value>* insert = nullptr;
  for (const auto& entry : *steps) {
    // Only the start of the key is compared, so that a key may carry further fields, as in
    // "update#p#n". The first match in map order wins.
    if (!update && entry.first.starts_with("update")) update = &entry;
    if (!insert && entry.first.starts_with("insert")) insert = &entry;
  }
  if (!update) return;
  // Both statements are checked before either runs, so a bad insert entry also keeps the update
  // from running.
  if (!update->second.is_text() || (insert && !insert->second.is_text())) {
    return Skip(n, "a statement of \"replace\" is not a text");
  }
  const Node update_step = newNodeByString(update->first, update->second);
  // These arguments serve both statements and the insert key's own Param is not read, so the
  // insert must take the same parameters in the same order.
  const kivo::ValueList args = ArgsOf(ctx, update_step.Param);
  const int64_t changed = db->Exec(*update_step.Val.as_text(), args).value;
  FileResult(ctx, update_step, kivo::Value(changed));
  // Example: an update that changes 0 rows files 0 and goes on to the insert, whose id is filed
  // too; one that changes 2 rows files 2 and ends here.
  if (changed != 0 || !insert) return;
  const Node insert_step = newNodeByString(insert->first, insert->second);
  const int64_t id = db->Insert(*insert_step.Val.as_text(), args).value;
  FileResult(ctx, insert_step, kivo::Value(id));
}

void OpInsert(Yaml& ctx, const Node& n) {
  Db* db = DbOf(ctx, n);
  if (!db) return;
  FileResult(ctx, n, kivo::Value(db->Insert(Plain(n), ArgsOf(ctx, n.Param)).value));
}

void OpList(Yaml& ctx, const Node& n) {
  Db* db = DbOf(ctx, n);
  if (!db) return;
  const kivo::ValueList args = ArgsOf(ctx, n.Param);
  FileResult(ctx, n, ToValue(db->List(Filled(ctx, n), args)));
}

void OpListAsMap(Yaml& ctx, const Node& n) {
  Db* db = DbOf(ctx, n);
  if (!db) return;
  const std::string* key = nullptr;
  if (ctx.PMap) {
    if (auto it = ctx.PMap->find("key"); it != ctx.PMap->end()) key = it->second.as_text();
  }
  if (!key) return Skip(n, "PMap holds no text under \"key\"");
  // `key` points into PMap. The copy stays valid even if GetParam, called next, changes that map.
  const std::string key_column = *key;
  const kivo::ValueList args = ArgsOf(ctx, n.Param);
  auto by_key = std::make_shared<kivo::ValueMap>();
  size_t skipped = 0;
  for (const kivo::MapRef& row : db->List(Filled(ctx, n), args)) {
    auto it = row->find(key_column);
    // Only text can be a key of the result, so a row whose key column holds a number, for
    // instance, is counted and left out. When two rows share a key, the later one replaces the
    // earlier.
    if (it == row->end() || !it->second.is_text()) {
      ++skipped;
      continue;
    }
    (*by_key)[*it->second.as_text()] = kivo::Value(row);
  }
  if (skipped) {
    kivo::log::Warn("yaml step listAsMap: rows without a text ", key_column,
                    " left out: ", skipped);
  }
  FileResult(ctx, n, kivo::Value(by_key));
}

void OpStringArray(Yaml& ctx, const Node& n) {
  Db* db = DbOf(ctx, n);
  if (!db) return;
  FileResult(ctx, n, ToValue(db->StringArray(Plain(n), ArgsOf(ctx, n.Param))));
}

// The IN-list values are bound as parameters (as texts in their default text
// form, which compare exactly as the quoted literals of Join would), so no
// value can change what the statement does.
void OpListIn(Yaml& ctx, const Node& n) {
  Db* db = DbOf(ctx, n);
  if (!db) return;
  kivo::ValueList args = ArgsOf(ctx, n.Param);
  if (args.empty() || !args[0].as_list()) {
    return Skip(n, "the first argument is not a list for the IN list");
  }
  const kivo::ValueList* in_values = args[0].list();
  const size_t count = in_values ? in_values->size() : 0;
  // Placeholders are filled before the format is read, so text that comes from Env goes through
  // the same "%" rules as the rest of the statement.
  InListStatement stmt = ExpandInList(Filled(ctx, n), count);
  if (!stmt.has_slot) return Skip(n, "the statement has no %s for the IN list");

  kivo::ValueList bound;
  bound.reserve(args.size() - 1 + count);
  // Arguments after the list are split around the slot to match the order of the "?" marks. With
  // arguments [[7,8],"x","y"] and one "?" ahead of the slot, the bound values are "x","7","8","y".
  // The min keeps the iterators in range when the statement has more "?" marks than there are
  // arguments.
  const size_t before = std::min(stmt.params_before, args.size() - 1);
  bound.insert(bound.end(), args.begin() + 1, args.begin() + 1 + before);
  for (size_t i = 0; i < count; ++i) bound.emplace_back(kivo::ToText((*in_values)[i]));
  bound.insert(bound.end(), args.begin() + 1 + before, args.end());
  FileResult(ctx, n, ToValue(db->ListMap(stmt.sql, bound)));
}

void OpInt(Yaml& ctx, const Node& n) {
  Db* db = DbOf(ctx, n);
  if (!db) return;
  FileResult(ctx, n, kivo::Value(db->Int64(Plain(n), ArgsOf(ctx, n.Param)).value));
}

void OpString(Yaml& ctx, const Node& n) {
  Db* db = DbOf(ctx, n);
  if (!db) return;
  FileResult(ctx, n, kivo::Value(db->String(Plain(n), ArgsOf(ctx, n.Param)).value));
}

void OpTree(Yaml& ctx, const Node& n) {
  Db* db = DbOf(ctx, n);
  if (!db) return;
  const kivo::ValueList args = ArgsOf(ctx, n.Param);
  const std::vector<kivo::MapRef> rows = db->List(Filled(ctx, n), args);
  // PId serves twice here: as the three row keys for ArrayToTree and, unchanged, as the name in
  // PMap. With PId "id,pid,children" the forest is filed under that whole text.
  FileResult(ctx, n, ToValue(ArrayToTree(n.PId, rows)));
}

void OpPrint(Yaml& ctx, const Node& n) {
  const std::string* names = n.Val.as_text();
  if (!names) return Skip(n, "Val is not a text of names");
  if (names->empty()) return;
  std::string out = "val: " + *names + "\n";
  std::string_view rest = *names;
  // Names are not trimmed, so "a, b" looks up "a" and " b". Only PMap is searched, so a result
  // filed by Id alone prints as missing.
  for (;;) {
    const size_t comma = rest.find(',');
    const std::string name(rest.substr(0, comma));
    out += name + " = ";
    kivo::Value value;  // "<nil>" when missing
    if (ctx.PMap) {
      if (auto it = ctx.PMap->find(name); it != ctx.PMap->end()) value = it->second;
    }
    kivo::AppendText(&out, value);
    out.push_back('\n');
    // Must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and repeat
    // the last name forever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

OperationTable MakeBuiltins() {
  return {
      {"map", OpMap},
      {"exec", OpExec},
      {"replace", OpReplace},
      {"insert", OpInsert},
      {"list", OpList},
      {"listAsMap", OpListAsMap},
      {"stringArray", OpStringArray},
      {"listIn", OpListIn},
      {"int", OpInt},
      {"string", OpString},
      {"array", OpStringArray},
      {"tree", OpTree},
      {"print", OpPrint},
  };
}

// Fills the three tables when the library starts.
const bool kTablesFilled = (Operations(), true);

}  // namespace

const OperationTable& BuiltinOperations() {
  static const OperationTable table = MakeBuiltins();
  return table;
}

const OperationTable& ExtensionOperations() {
  static const OperationTable table;
  return table;
}

const OperationTable& Operations() {
  // Built on first call, so the table is ready even for code that runs during static
  // initialization. Assigning through all[name] lets an extension entry replace a built-in one,
  // where emplace would keep the old.
  static const OperationTable table = [] {
    OperationTable all = BuiltinOperations();
    for (const auto& [name, op] : ExtensionOperations()) all[name] = op;
    return all;
  }();
  return table;
}

// The two names work independently: a step with PId "m" and no Id goes into PMap under "m" and is
// also appended to ListResult. Filing again under the same name replaces the earlier value.
void FileResult(Yaml& ctx, const Node& step, const kivo::Value& result) {
  if (!step.PId.empty()) {
    if (!ctx.PMap) ctx.PMap = std::make_shared<kivo::ValueMap>();
    (*ctx.PMap)[step.PId] = result;
  }
  if (!step.Id.empty()) {
    if (!ctx.MapResult) ctx.MapResult = std::make_shared<kivo::ValueMap>();
    (*ctx.MapResult)[step.Id] = result;
  } else {
    ctx.ListResult.push_back(result);
  }
}

void Yaml::Exec(const kivo::Value& script) {
  auto run_element = [this](const kivo::Value& element) {
    const kivo::MapRef* map = element.as_map();
    if (!map || !*map) {
      kivo::log::Warn("yaml: step element is not a map: ", element);
      return;
    }
    const kivo::MapRef el = *map;  // kept alive while its steps run
    // Steps within one element run in the map's key order, not in the order they were written.
    // Steps that depend on each other belong in separate elements of the script list, which run in
    // list order.
    for (const auto& [key, val] : *el) {
      Node step = newNodeByString(key, val);
      // Set before the operation runs, because "replace" reads its statements from ele and not
      // from Val.
      step.ele = el;
      auto op = Operations().find(step.Fun);
      if (op == Operations().end()) {
        kivo::log::Warn("yaml: no operation named ", step.Fun);
        continue;
      }
      op->second(*this, step);
    }
  };
  if (const kivo::ValueList* steps = script.list()) {
    for (const kivo::Value& element : *steps) run_element(element);
  } else {
    // Anything that is not a usable list is tried as a single element; if it is no map either,
    // run_element logs it and does nothing.
    run_element(script);
  }
}

std::pair<kivo::Value, bool> Yaml::Get(const std::string& name) const {
  for (const kivo::MapRef& m : {MapResult, PMap}) {
    if (!m) continue;
    if (auto it = m->find(name); it != m->end()) return {it->second, true};
  }
  return {kivo::Value(), false};
}

std::string Yaml::String(const std::string& name) const {
  auto [v, found] = Get(name);
  // A name filed with a null value counts as found and gives the text form of null, not an empty
  // text.
  return found ? kivo::ToText(v) : std::string();
}

}  // namespace ostrel
