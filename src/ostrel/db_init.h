// Schema versioning: the key/value table KeyVal holds the schema version of
// the database under KName 'DbVersion'; a step operation brings the schema to
// one numbered version by running that version's statements, at most once
// over the life of the file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ostrel/db.h"

namespace ostrel {

// Brings the schema to `version` by running `statements` (in order, blank
// ones skipped, no arguments) and recording the version, all in one
// transaction (Db::ExecAll): a crash or a failure leaves the file as it was
// before the step. Returns true when it ran them, false when it did nothing
// because the current version is already at or above `version` or the list
// is empty. Copies of one step share its current version. Throws FatalError
// ("exec sql fail.\n" and the statement, the version write included) when a
// statement fails, after logging Error "sql node fail," with the version and
// the list and flushing the log; nothing of the step stays applied. One
// thread at a time.
using DbStep = std::function<bool(int64_t version, const std::vector<std::string>& statements)>;

// The statement that creates the key/value table.
inline constexpr const char* kKeyValTable =
    "create table if not exists KeyVal (KName text primary key, Val text,KeyType text, K1 text, "
    "K2 text, K3 text)";
// The statement that records the version a step reached.
inline constexpr const char* kVersionWrite = "replace into KeyVal(KName,Val)values('DbVersion',?)";
// The statement that reads the stored version.
inline constexpr const char* kDbVersionQuery = "select Val from KeyVal where KName='DbVersion'";

// Makes sure KeyVal exists, reads the stored version (-1 when there is no
// version row) and returns the step operation for `db`, which must outlive
// the step. Throws FatalError("数据库错误！！！") when the version cannot be
// read (Int64 has then logged the failure and flushed the log).
DbStep DbInitFunc(Db& db);

}  // namespace ostrel
