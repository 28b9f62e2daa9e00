// Statements of the face-identity code whose parameter count depends on an id
// list: each runs on a connection taken from the pool for that one statement,
// with every value bound ("?" per id), never spliced into the SQL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/pool.h"
#include "db/sqlite/row.h"
#include "db/sqlite/value.h"

namespace zarvo::vector {

// Ids per statement where an id list is split into several statements.
inline constexpr std::size_t kFaceIdsPerStatement = 200;

// "?, ?, ?" for `count` parameters.
std::string placeholders(std::size_t count);

Result<std::uint64_t> execute_bound(db::DbPool& pool, std::string_view sql,
                                    const std::vector<db::sqlite::Value>& values);
Result<std::vector<db::sqlite::Row>> fetch_all_bound(db::DbPool& pool, std::string_view sql,
                                                     const std::vector<db::sqlite::Value>& values);

// Runs prefix + placeholders + suffix once per run of at most
// kFaceIdsPerStatement ids, in order; the first failure ends the runs.
Status execute_in_id_chunks(db::DbPool& pool, std::string_view prefix, std::string_view suffix,
                            const std::vector<std::string>& ids);

}  // namespace zarvo::vector
