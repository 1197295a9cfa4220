/*
 * Runs SQL through a pooled handle and reshapes the result rows into integers, texts, lists and
 * maps. A query goes from conn() to Query, and its rows are then read as nullable text and
 * converted by the row helpers. Most of the reading methods run inside Guarded, which turns an
 * exception into a log entry and an empty result; Exec, ExecAll, Insert and List do not, so a
 * missing connection reaches their caller as NilConnError. FmtSql only renders statements for
 * messages, while the database receives the text and arguments separately.
 */
#include "ostrel/db.h"

#include <charconv>
#include <cstdio>
#include <exception>

#include "common/log.h"
#include "ostrel/fatal.h"

namespace ostrel {
namespace {

// Reads the current row into one nullable-text slot per column. The callers
// ignore the error: a slot that was not filled stays null.
std::vector<NullText> scan(Rows& rows, const std::vector<std::string>& columns,
                           kivo::Error* err = nullptr) {
  // One null slot per column is prepared up front, because callers index the result by column
  // position.
  std::vector<NullText> slots(columns.size());
  kivo::Error e = rows.Scan(&slots);
  if (err) *err = e;
  return slots;
}

// A decimal integer in the whole text: an optional sign, then digits, within
// the 64-bit range.
bool ParseDecimal(const std::string& text, int64_t* out) {
  std::string_view s = text;
  // std::from_chars accepts a leading minus but no plus, so the plus is removed by hand. The
  // second test refuses "+-5", which would otherwise read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-') return false;
  }
  if (s.empty()) return false;
  int64_t v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Both tests are needed: the error code catches overflow such as "9223372036854775808", and the
  // end position catches "1.5", where parsing stops at the point. `*out` is left untouched on
  // failure.
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return false;
  *out = v;
  return true;
}

Int64Result rowsToInt64(Rows& rows) {
  Int64Result r;
  if (!rows.Next()) return r;
  // Set before the value is looked at, so a row holding NULL or "abc" gives 0 with found set and
  // stays distinct from no row at all.
  r.found = true;
  std::vector<NullText> slots;
  rows.Scan(&slots);
  if (!slots.empty() && slots[0]) ParseDecimal(*slots[0], &r.value);
  return r;
}

StringResult rowsToString(Rows& rows) {
  StringResult r;
  if (!rows.Next()) return r;
  r.found = true;
  std::vector<NullText> slots;
  rows.Scan(&slots);
  if (!slots.empty() && slots[0]) r.value = std::move(*slots[0]);
  return r;
}

std::vector<TextMap> rowsToList(Rows& rows) {
  std::vector<TextMap> list;
  const std::vector<std::string>& columns = rows.Columns();
  while (rows.Next()) list.push_back(RowToMap(rows, columns));
  return list;
}

// The text of a caught failure.
std::string CaughtText(std::exception_ptr p) {
  // An exception_ptr cannot be inspected directly, so it is thrown again to learn its type. The
  // message is copied into the result while the exception is still alive.
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Runs `body`; an unexpected failure raised by it is reported by `report`
// with the failure's text, followed by a stack trace of this thread on the
// standard error stream, and `fallback` is returned.
template <typename T, typename Body, typename Report>
T Guarded(T fallback, Body&& body, Report&& report) {
  // The result type is taken from `fallback`, which must therefore have the method's exact return
  // type. By the time the handler runs, the frames inside `body` are gone, so the stack trace
  // shows who called the query and not the point that threw.
  try {
    return body();
  } catch (...) {
    report(CaughtText(std::current_exception()));
    WriteStackTrace();
    return fallback;
  }
}

void WriteStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool Contains(const std::string& name, std::string_view word) {
  return name.find(word) != std::string::npos;
}

// `text` decoded as JSON when it is a value of the kind `want` (an object or
// an array); otherwise `none` (a nil map or list).
kivo::Value DecodeJsonOf(const std::string& text, kivo::Value::Kind want, kivo::Value none) {
  // Bad JSON is not reported: empty text, a parse error and a value of the wrong kind all give
  // `none`. For instance, "[1]" in a column wanted as a map yields the nil map.
  if (text.empty()) return none;
  auto parsed = kivo::ParseJson(text);
  if (!parsed.ok() || parsed.value.kind() != want) return none;
  return parsed.value;
}

}  // namespace

// The single gate to the handle for the methods that run statements. Close tests Conn itself
// instead, so closing a Db without a connection logs a warning and does not throw.
SqlDb& Db::conn() {
  if (!Conn) throw NilConnError();
  return *Conn;
}

void Db::Close() {
  if (Conn) {
    // Conn is closed but not reset, so later statements still reach the closed handle and fail
    // there instead of raising NilConnError.
    Conn->Close();
  } else {
    kivo::log::Warn("db connet is nil?");
  }
}

kivo::Result<int64_t> Db::Exec(const std::string& sql, const Args& args) {
  auto r = conn().Exec(sql, args);
  if (r.error) {
    kivo::log::Error("exec sql fail.", FmtSql(sql, args), r.error);
    return {0, r.error};
  }
  return {r.value.rows_affected, {}};
}

kivo::Error Db::ExecAll(const std::vector<Statement>& statements, size_t* failed) {
  size_t at = 0;
  kivo::Error err = conn().ExecAll(statements, &at);
  // Written on success as well, so the index means something only when an error is returned.
  if (failed) *failed = at;
  if (err) {
    // An index equal to the number of statements belongs to no statement, hence the bounds test
    // before it is used and the word "commit" in its place.
    kivo::log::Error("exec sql fail.",
                     at < statements.size() ? FmtSql(statements[at].sql, statements[at].args)
                                            : std::string("commit"),
                     err);
  }
  return err;
}

kivo::Result<int64_t> Db::Insert(const std::string& sql, const Args& args) {
  auto r = conn().Exec(sql, args);
  if (r.error) {
    kivo::log::Error("exec sql fail.", FmtSql(sql, args), r.error);
    return {0, r.error};
  }
  // The one difference from Exec: the same call is made, but the new row's id is returned instead
  // of the count of changed rows.
  return {r.value.last_insert_id, {}};
}

Int64Result Db::Int64(const std::string& sql, const Args& args) {
  return Guarded(
      Int64Result{},
      [&] {
        // conn() is called inside the guarded body on purpose; moved outside, a missing connection
        // would throw past Guarded to the caller.
        auto q = conn().Query(sql, args);
        if (q.error) {
          kivo::log::Error("QueryInt64 error.", q.error);
          kivo::log::Flush();
          return Int64Result{0, false, q.error};
        }
        return rowsToInt64(*q.value);
      },
      [&](const std::string& f) {
        kivo::log::Error("Query fail. connect is nil ", ".\n\t", FmtSql(sql, args), "\t", f);
      });
}

StringResult Db::String(const std::string& sql, const Args& args) {
  return Guarded(
      StringResult{},
      [&] {
        auto q = conn().Query(sql, args);
        if (q.error) {
          kivo::log::Error("QueryString Fail: \n\t", FmtSql(sql, args), q.error);
          kivo::log::Flush();
          // StringResult has no error field, so a caller cannot tell a failed query from one
          // without rows; only the log shows the difference.
          return StringResult{};
        }
        return rowsToString(*q.value);
      },
      [&](const std::string& f) {
        kivo::log::Error("Query fail. connect is nil ", ".\n\t", FmtSql(sql, args), "\t", f);
      });
}

std::vector<std::string> Db::StringArray(const std::string& sql, const Args& args) {
  return Guarded(
      std::vector<std::string>{},
      [&] {
        std::vector<std::string> out;
        auto q = conn().Query(sql, args);
        if (q.error) {
          kivo::log::Error("ListString error,", sql, args, q.error);
          return out;
        }
        Rows& rows = *q.value;
        const std::vector<std::string>& columns = rows.Columns();
        // The column count decides the shape. Three rows of one column give three elements, while
        // three rows of two columns give two elements, both from the first row.
        if (columns.size() == 1) {
          std::vector<NullText> slots;
          while (rows.Next()) {
            rows.Scan(&slots);
            out.push_back(slots[0] ? std::move(*slots[0]) : std::string());
          }
          return out;
        }
        if (!rows.Next()) return out;
        // The temporary vector returned by scan lives until the loop ends, so moving the texts out
        // of it is fine.
        for (NullText& v : scan(rows, columns)) out.push_back(v ? std::move(*v) : std::string());
        return out;
      },
      [&](const std::string& f) {
        WriteStderr("Query fail. .\n\t " + FmtSql(sql, args) + " \t " + f + "\n");
      });
}

std::vector<kivo::MapRef> Db::List(const std::string& sql, const Args& args) {
  std::vector<kivo::MapRef> out;
  // Not wrapped in Guarded, unlike ListMap, so exceptions from the connection or the row
  // conversion pass through to the caller.
  auto q = conn().Query(sql, args);
  if (q.error) {
    kivo::log::Info("QListArrayString Fail:", sql, q.error);
    return out;
  }
  Rows& rows = *q.value;
  const std::vector<std::string>& columns = rows.Columns();
  while (rows.Next()) out.push_back(RowToMapInterface(rows, columns));
  return out;
}

std::vector<TextMap> Db::ListMap(const std::string& sql, const Args& args) {
  return Guarded(
      std::vector<TextMap>{},
      [&] {
        auto q = conn().Query(sql, args);
        if (q.error) {
          kivo::log::Info("QListArrayString Fail:", sql, q.error);
          return std::vector<TextMap>{};
        }
        return rowsToList(*q.value);
      },
      [&](const std::string& f) {
        WriteStderr("query sql:\n " + sql + "\n");
        kivo::log::Error("Query fail.\n\t", FmtSql(sql, args), "\t\n", f);
      });
}

MapInterfaceResult Db::MapInterface(const std::string& sql, const Args& args) {
  return Guarded(
      MapInterfaceResult{},
      [&] {
        auto q = conn().Query(sql, args);
        if (q.error) {
          kivo::log::Error("QueryMapStringString Fail.", q.error);
          return MapInterfaceResult{};
        }
        Rows& rows = *q.value;
        // Next has to succeed before the row is converted, since RowToMapInterface reads the
        // current row. Later rows are never fetched.
        if (!rows.Next()) {
          kivo::log::Warn("not match Data?", args);
          return MapInterfaceResult{};
        }
        return MapInterfaceResult{RowToMapInterface(rows, rows.Columns()), true};
      },
      [&](const std::string& f) {
        kivo::log::Error("Query fail.\n\t", FmtSql(sql, args), "\t\n", f);
      });
}

kivo::Result<std::unique_ptr<Db>> NewDb() {
  auto opened = OpenSql(DbDriver, DbDsn);
  if (opened.error) {
    kivo::log::Error("数据库连接错误", opened.error, DbDsn);
    return {nullptr, opened.error};
  }
  return {std::make_unique<Db>(std::move(opened.value)), {}};
}

std::string FmtSql(std::string_view sql, const Args& args) {
  std::string out(sql);
  for (const kivo::Value& arg : args) {
    // The search restarts at the front for each argument, so a "?" inside a value already written
    // in is taken by the next one. With "a=? and b=?" and the arguments "x?" and 1, the result is
    // "a='x'1'' and b=?".
    const size_t at = out.find('?');
    if (at == std::string::npos) continue;
    std::string quoted = "'";
    kivo::AppendText(&quoted, arg);
    quoted.push_back('\'');
    out.replace(at, 1, quoted);
  }
  return out;
}

TextMap RowToMap(Rows& rows, const std::vector<std::string>& columns) {
  std::vector<NullText> slots = scan(rows, columns);
  TextMap row;
  for (size_t i = 0; i < columns.size(); ++i) {
    // Indexing creates the key even for NULL, so every column name is present in the map.
    std::string& v = row[columns[i]];
    if (slots[i]) {
      v = std::move(*slots[i]);
    } else {
      // Matters when two columns share a name: a later NULL must erase the text the earlier column
      // stored.
      v.clear();
    }
  }
  return row;
}

kivo::MapRef RowToMapInterface(Rows& rows, const std::vector<std::string>& columns) {
  std::vector<NullText> slots = scan(rows, columns);
  auto row = std::make_shared<kivo::ValueMap>();
  for (size_t i = 0; i < columns.size(); ++i) {
    const std::string& name = columns[i];
    NullText& v = slots[i];
    // NULL is tested before the name, so a NULL in "extraAsMap" is stored under that full name,
    // while a non-null value goes under "extra" (10 - 5 = 5 characters kept). Likewise
    // "tagsAsList" becomes "tags" (10 - 6 = 4). The markers are 5 and 6 characters long, so a name
    // containing one is never too short for the cut.
    if (!v) {
      (*row)[name] = kivo::Value();
    } else if (Contains(name, "AsMap")) {
      (*row)[name.substr(0, name.size() - 5)] =
          DecodeJsonOf(*v, kivo::Value::Kind::Map, kivo::Value::NilMap());
    } else if (Contains(name, "AsList")) {
      (*row)[name.substr(0, name.size() - 6)] =
          DecodeJsonOf(*v, kivo::Value::Kind::List, kivo::Value::NilList());
    } else {
      (*row)[name] = kivo::Value(std::move(*v));
    }
  }
  return row;
}

}  // namespace ostrel
