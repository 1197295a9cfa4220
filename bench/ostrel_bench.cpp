// ostrel::Db::ListMap and List against a plain sqlite3 loop that builds the
// same rows (the same texts and the same map types), over 100,000 rows of 6
// columns in a file in the page cache.
//
// Peers: BM_SqliteTextMaps for BM_ListMap, BM_SqliteValueMaps for BM_List.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "common/value.h"
#include "ostrel/db.h"

namespace {

constexpr int kRows = 100000;
constexpr const char* kQuery = "select id, name, score, note, count, payload from r";

// A database file with kRows rows of an integer, a text, a real, a text that
// is NULL in every third row, a second integer and a longer text.
class Fixture {
 public:
  Fixture() {
    char tmpl[] = "/tmp/ostrel-bench-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/bench.db";
    sqlite3* db = nullptr;
    sqlite3_open(path_.c_str(), &db);
    sqlite3_exec(db,
                 "create table r(id integer primary key, name text, score real, note text, "
                 "count integer, payload text);"
                 "with recursive c(i) as (select 1 union all select i + 1 from c where i < 100000)"
                 " insert into r select i, 'name-' || i, i * 0.1, case when i % 3 = 0 then NULL "
                 "else 'note ' || (i % 97) end, i * 7919 % 100003, printf('%040d', i) from c;",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
    sqlite3_open_v2(path_.c_str(), &plain_, SQLITE_OPEN_READWRITE, nullptr);
    db_ = std::make_unique<ostrel::Db>(std::move(ostrel::OpenSqlite(path_).value));
  }
  ~Fixture() {
    db_.reset();
    sqlite3_close(plain_);
    std::filesystem::remove_all(dir_);
  }

  // One connection kept open for the plain loop, as the pool keeps its own.
  sqlite3* plain() { return plain_; }
  ostrel::Db& db() { return *db_; }

 private:
  std::string dir_, path_;
  sqlite3* plain_ = nullptr;
  std::unique_ptr<ostrel::Db> db_;
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

// Column i of the current row, read the way the library reads it.
std::optional<std::string> ColumnText(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_NULL:
      return std::nullopt;
    case SQLITE_INTEGER: {
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, sqlite3_column_int64(st, i));
      return std::string(buf, res.ptr);
    }
    case SQLITE_FLOAT:
      return kivo::FormatReal(sqlite3_column_double(st, i));
    default: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      return std::string(p, sqlite3_column_bytes(st, i));
    }
  }
}

// The plain loop on an open connection: prepare, step, build each row,
// finalise.
template <typename Row, typename Build>
std::vector<Row> PlainLoop(sqlite3* db, Build build) {
  std::vector<Row> rows;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, kQuery, -1, &st, nullptr);
  const int n = sqlite3_column_count(st);
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.emplace_back(sqlite3_column_name(st, i));
  while (sqlite3_step(st) == SQLITE_ROW) rows.push_back(build(st, names));
  sqlite3_finalize(st);
  return rows;
}

void BM_ListMap(benchmark::State& state) {
  ostrel::Db& db = TheFixture().db();
  for (auto _ : state) {
    auto rows = db.ListMap(kQuery);
    if (rows.size() != kRows) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_SqliteTextMaps(benchmark::State& state) {
  sqlite3* db = TheFixture().plain();
  for (auto _ : state) {
    auto rows =
        PlainLoop<ostrel::TextMap>(db, [](sqlite3_stmt* st, const std::vector<std::string>& names) {
          ostrel::TextMap row;
          for (size_t i = 0; i < names.size(); ++i) {
            row[names[i]] = ColumnText(st, static_cast<int>(i)).value_or(std::string());
          }
          return row;
        });
    if (rows.size() != kRows) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_List(benchmark::State& state) {
  ostrel::Db& db = TheFixture().db();
  for (auto _ : state) {
    auto rows = db.List(kQuery);
    if (rows.size() != kRows) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_SqliteValueMaps(benchmark::State& state) {
  sqlite3* db = TheFixture().plain();
  for (auto _ : state) {
    auto rows =
        PlainLoop<kivo::MapRef>(db, [](sqlite3_stmt* st, const std::vector<std::string>& names) {
          auto row = std::make_shared<kivo::ValueMap>();
          for (size_t i = 0; i < names.size(); ++i) {
            std::optional<std::string> v = ColumnText(st, static_cast<int>(i));
            (*row)[names[i]] = v ? kivo::Value(std::move(*v)) : kivo::Value();
          }
          return row;
        });
    if (rows.size() != kRows) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(BM_ListMap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteTextMaps)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteValueMaps)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
