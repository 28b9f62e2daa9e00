#include "vector/store/table.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "ai/tensor/kernels.h"
#include "base/float_order.h"
#include "base/thread_slot.h"
#include "base/uuid.h"
#include "concurrency/thread_pool.h"
#include "db/sqlite/transaction.h"
#include "vector/store/filter.h"
#include "vector/store/index_file.h"
#include "vector/store/row_codec.h"
#include "vector/store/store.h"
#include "vector/store/store_state.h"
#include "vector/store/vector_file.h"

namespace zarvo::vector::store {
namespace {

using db::sqlite::Statement;
using db::sqlite::Value;

// A filtered query whose indexed part matches at most this many rows is
// answered by an exact scan: cheaper than probing, and never misses a row.
constexpr std::size_t kExactScanLimit = 4096;

// Rows written by one INSERT statement of an append.
constexpr std::size_t kRowsPerInsert = 64;

// Deleted rows' records are dropped from the vector files once at least this
// many, and at least an eighth of all records, are dead: scans then never
// pass over much dead space nor read a long list of deleted ids.
constexpr std::size_t kCompactMinDeleted = 4096;

// Records one scan task scores at least: below this, handing work to another
// thread costs more than it saves. Rows picked by a filter lie apart, each a
// few cache misses of its own, so fewer of them make a task.
constexpr std::size_t kMinRecordsPerTask = 2048;
constexpr std::size_t kMinPickedPerTask = 256;

// Rows one part of a split filtered scan covers at least: a worker begins a
// read snapshot of its own for its first part (and checks it against the
// caller's), which costs about as much as SQLite reading a thousand rows.
constexpr std::size_t kMinRowsPerSelect = 2048;

// The vector columns of a schema.
std::vector<std::size_t> vector_columns(const Schema& schema) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < schema.size(); ++i) {
    if (schema.field(i).type == DataType::kFloat32List) out.push_back(i);
  }
  return out;
}

// Swaps each vector cell's marker for the vector its file holds for `rid`.
Status fill_vectors(std::vector<Value>& values, std::int64_t rid, const Schema& schema,
                    std::span<const std::pair<std::size_t, VectorRecords>> files) {
  for (const auto& [column, records] : files) {
    Value& cell = values.at(column);
    if (std::holds_alternative<std::monostate>(cell)) continue;
    const float* v = records.find(rid);
    if (v == nullptr) {
      return make_errorf(ErrorKind::kDatabase, "the vector of row {} in column '{}' is missing", rid,
                         schema.field(column).name);
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(v);
    cell = db::sqlite::Blob(bytes, bytes + static_cast<std::size_t>(records.dim()) * sizeof(float));
  }
  return ok();
}

std::string column_list(const Schema& schema) {
  std::string out;
  for (std::size_t i = 0; i < schema.size(); ++i) out += fmt::format("{}c{}", i ? ", " : "", i);
  return out;
}

Status bind_params(Statement& stmt, const std::vector<Value>& params, int first) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    ZARVO_TRY(stmt.bind(first + static_cast<int>(i), params[i]));
  }
  return ok();
}

// Prepares `sql`, whose only parameters are those of `where`, and binds them.
// SQLite refuses some filters the parser accepts (more values than it binds,
// expressions too deep): those errors name the filter.
Result<Statement> prepare_filtered(db::sqlite::Connection& c, const std::string& sql,
                                   const SqlFilter& where) {
  auto stmt = c.prepare(sql);
  if (stmt) {
    if (auto bound = bind_params(*stmt, where.params, 1); !bound) {
      stmt = std::unexpected(std::move(bound.error()));
    }
  }
  if (!stmt && !where.context.empty()) return std::unexpected(stmt.error().with_context(where.context));
  return stmt;
}

// Streams a SELECT of the rid and the schema's columns, in rid order, in
// batches; vectors come from the table's vector files.
class SqlBatchStream final : public BatchStream {
 public:
  SqlBatchStream(std::shared_ptr<StoreState> state, std::int64_t table, Statement stmt,
                 SchemaRef schema)
      : state_(std::move(state)), table_(table), stmt_(std::move(stmt)), schema_(schema),
        builder_(std::move(schema)) {}

  Result<std::optional<RecordBatch>> next() override {
    if (done_) return std::optional<RecordBatch>();
    while (builder_.num_rows() < kMaxBatchRows) {
      ZARVO_ASSIGN_OR_RETURN(bool has_row, stmt_.step());
      if (!has_row) {
        done_ = true;
        break;
      }
      if (!files_loaded_) {
        // Read while the statement holds its snapshot open, so the files'
        // committed counts cover every row it returns.
        for (const std::size_t column : vector_columns(*schema_)) {
          ZARVO_ASSIGN_OR_RETURN(auto records, committed_vector_records(
                                                   *state_, table_, column,
                                                   schema_->field(column).list_size));
          files_.emplace_back(column, std::move(records));
        }
        files_loaded_ = true;
      }
      auto row = stmt_.current_row();
      std::vector<Value> values;
      values.reserve(row.size() - 1);
      for (std::size_t i = 1; i < row.size(); ++i) values.push_back(row.value(i));
      ZARVO_TRY(fill_vectors(values, stmt_.column_int64(0), *schema_, files_));
      ZARVO_TRY(builder_.append(values));
    }
    if (builder_.num_rows() == 0) return std::optional<RecordBatch>();
    ZARVO_ASSIGN_OR_RETURN(auto batch, builder_.finish());
    return std::optional<RecordBatch>(std::move(batch));
  }

 private:
  std::shared_ptr<StoreState> state_;  // keeps the connection open while stmt_ lives
  std::int64_t table_;
  Statement stmt_;
  SchemaRef schema_;
  BatchBuilder builder_;
  std::vector<std::pair<std::size_t, VectorRecords>> files_;
  bool files_loaded_ = false;
  bool done_ = false;
};

struct Candidate {
  float distance;
  std::int64_t rid;
  friend bool operator<(const Candidate& a, const Candidate& b) {
    // A NaN distance (a stored vector with NaN in it) ranks after every number.
    const int c = base::compare_ascending_nan_last(a.distance, b.distance);
    return c != 0 ? c < 0 : a.rid < b.rid;
  }
};

// Keeps the `limit` smallest candidates seen.
class TopK {
 public:
  explicit TopK(std::size_t limit) : limit_(limit) {}
  std::size_t limit() const { return limit_; }
  void merge(const TopK& other) {
    for (const Candidate& c : other.heap_) offer(c);
  }
  void offer(Candidate c) {
    if (limit_ == 0) return;
    if (heap_.size() < limit_) {
      heap_.push_back(c);
      std::push_heap(heap_.begin(), heap_.end());
    } else if (c < heap_.front()) {
      std::pop_heap(heap_.begin(), heap_.end());
      heap_.back() = c;
      std::push_heap(heap_.begin(), heap_.end());
    }
  }
  std::vector<Candidate> sorted() && {
    std::sort_heap(heap_.begin(), heap_.end());
    return std::move(heap_);
  }

 private:
  std::size_t limit_;
  std::vector<Candidate> heap_;
};

// FAISS's own distance functions are built for plain x86-64 in Debian's
// package; the tensor layer's kernels pick AVX2+FMA where the CPU has it.
float exact_distance(DistanceType type, const float* a, const float* b, std::size_t n) {
  const auto& k = ai::tensor::kernels();
  if (type == DistanceType::kL2) return k.squared_l2(a, b, n);
  return 1.0f - k.inner_product(a, b, n);
}

struct StoredIndex {
  IndexInfo info;
  std::string file;
  std::int64_t indexed_max_rid = 0;
  std::int64_t stale_rows = 0;
};

Result<std::optional<StoredIndex>> load_stored_index(db::sqlite::Connection& c, std::int64_t table,
                                                     std::size_t column) {
  ZARVO_ASSIGN_OR_RETURN(
      auto row, c.fetch_optional("SELECT * FROM vector_indexes WHERE table_id = ? AND column_index = ?",
                                 table, column));
  if (!row) return std::optional<StoredIndex>();
  StoredIndex out;
  ZARVO_ASSIGN_OR_RETURN(auto kind, row->get<std::string>("kind"));
  ZARVO_ASSIGN_OR_RETURN(auto distance, row->get<std::string>("distance"));
  out.info.kind = kind == index_kind_name(IndexKind::kIvfSq) ? IndexKind::kIvfSq : IndexKind::kIvfPq;
  out.info.distance = distance == distance_type_name(DistanceType::kDot) ? DistanceType::kDot
                                                                         : DistanceType::kL2;
  ZARVO_ASSIGN_OR_RETURN(out.info.num_partitions, row->get<std::uint32_t>("num_partitions"));
  ZARVO_ASSIGN_OR_RETURN(out.info.num_sub_vectors, row->get<std::uint32_t>("num_sub_vectors"));
  ZARVO_ASSIGN_OR_RETURN(out.info.indexed_rows, row->get<std::uint64_t>("indexed_rows"));
  ZARVO_ASSIGN_OR_RETURN(out.file, row->get<std::string>("file"));
  ZARVO_ASSIGN_OR_RETURN(out.indexed_max_rid, row->get<std::int64_t>("indexed_max_rid"));
  ZARVO_ASSIGN_OR_RETURN(out.stale_rows, row->get<std::int64_t>("stale_rows"));
  return std::optional<StoredIndex>(std::move(out));
}

// The WHERE body "rid <op> ? [AND (filter)]" and its parameters.
SqlFilter rid_condition(std::string_view op, std::int64_t rid, const std::optional<SqlFilter>& f) {
  SqlFilter out{fmt::format("rid {} ?", op), {Value(rid)}, ""};
  if (f) {
    out.sql += " AND " + f->sql;
    out.params.insert(out.params.end(), f->params.begin(), f->params.end());
    out.context = f->context;
  }
  return out;
}

// A read snapshot, unless the caller's transaction already provides one.
Result<std::optional<db::sqlite::Transaction>> read_snapshot(db::sqlite::Connection& c) {
  if (c.in_transaction()) return std::optional<db::sqlite::Transaction>();
  ZARVO_ASSIGN_OR_RETURN(auto txn,
                         db::sqlite::Transaction::begin(c, db::sqlite::TransactionMode::kDeferred));
  return std::optional<db::sqlite::Transaction>(std::move(txn));
}

Status end_snapshot(std::optional<db::sqlite::Transaction>& snapshot) {
  return snapshot ? snapshot->commit() : ok();
}

}  // namespace

Table::Table(std::shared_ptr<StoreState> state, std::int64_t id, std::string name, SchemaRef schema)
    : state_(std::move(state)), id_(id), name_(std::move(name)), schema_(std::move(schema)) {}

Result<std::size_t> Table::vector_column(std::string_view name) const {
  if (name.empty()) {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < schema_->size(); ++i) {
      if (schema_->field(i).type != DataType::kFloat32List) continue;
      if (found) {
        return make_errorf(ErrorKind::kInvalidInput,
                           "table '{}' has several vector columns; name the one to use", name_);
      }
      found = i;
    }
    if (!found) return make_errorf(ErrorKind::kInvalidInput, "table '{}' has no vector column", name_);
    return *found;
  }
  auto index = schema_->index_of(name);
  if (!index || schema_->field(*index).type != DataType::kFloat32List) {
    return make_errorf(ErrorKind::kInvalidInput, "table '{}' has no vector column '{}'", name_, name);
  }
  return *index;
}

Result<std::uint64_t> Table::count_rows(const std::optional<std::string>& filter) const {
  std::string sql = fmt::format("SELECT COUNT(*) FROM {}", row_table_sql_name(id_));
  SqlFilter where;
  if (filter) {
    ZARVO_ASSIGN_OR_RETURN(where, compile_filter(*filter, *schema_));
    sql += " WHERE " + where.sql;
  }
  ZARVO_ASSIGN_OR_RETURN(auto stmt, prepare_filtered(*state_->connection, sql, where));
  ZARVO_ASSIGN_OR_RETURN(auto rows, stmt.collect(1));
  return rows.at(0).get<std::uint64_t>(std::size_t{0});
}

Status Table::add(const RecordBatch& batch) {
  if (!batch.schema() || *batch.schema() != *schema_) {
    return make_errorf(ErrorKind::kInvalidInput,
                       "appended batch does not match the schema of table '{}': expected [{}], got [{}]",
                       name_, schema_->describe(), batch.schema() ? batch.schema()->describe() : "");
  }
  if (batch.num_rows() == 0) return ok();
  ZARVO_ASSIGN_OR_RETURN(auto scope, WriteScope::begin(*state_));
  auto& c = *state_->connection;
  const std::string table = row_table_sql_name(id_);
  // The batch's row ids follow every id the table ever gave out, so each
  // vector file stays in id order.
  ZARVO_ASSIGN_OR_RETURN(auto last, c.fetch_optional(
                                        fmt::format("SELECT max(COALESCE((SELECT seq FROM sqlite_sequence "
                                                    "WHERE name = ?), 0), COALESCE((SELECT max(rid) FROM {}), 0)) "
                                                    "AS last",
                                                    table),
                                        table));
  ZARVO_ASSIGN_OR_RETURN(const std::int64_t last_rid, last->get<std::int64_t>("last"));

  // Vectors first: written and synced past each file's committed records,
  // they count only once the rows below commit.
  for (const std::size_t column : vector_columns(*schema_)) {
    const auto& list = std::get<Float32ListColumn>(batch.column(column));
    std::vector<std::int64_t> rids;
    std::vector<float> present;
    const bool has_nulls = !list.validity.empty();
    for (std::size_t r = 0; r < batch.num_rows(); ++r) {
      if (list.is_null(r)) continue;
      rids.push_back(last_rid + 1 + static_cast<std::int64_t>(r));
      if (has_nulls) present.insert(present.end(), list.at(r).begin(), list.at(r).end());
    }
    if (rids.empty()) continue;
    ZARVO_ASSIGN_OR_RETURN(auto file, c.fetch_optional("SELECT file, records FROM vector_files "
                                                       "WHERE table_id = ? AND column_index = ?",
                                                       id_, column));
    if (!file) {
      return make_errorf(ErrorKind::kDatabase, "table '{}' has no vector file for column '{}'", name_,
                         schema_->field(column).name);
    }
    ZARVO_ASSIGN_OR_RETURN(auto name, file->get<std::string>("file"));
    ZARVO_ASSIGN_OR_RETURN(auto records, file->get<std::uint64_t>("records"));
    ZARVO_TRY(write_vector_records(state_->vector_dir() / name, list.list_size,
                                   static_cast<std::size_t>(records), rids,
                                   has_nulls ? std::span<const float>(present) : std::span<const float>(list.values)));
    ZARVO_TRY(c.execute("UPDATE vector_files SET records = records + ? WHERE table_id = ? AND column_index = ?",
                        rids.size(), id_, column));
  }

  // Many rows per INSERT: one statement step per row costs more than the
  // b-tree work of appending it. SQLite binds at most 32766 values.
  const std::size_t columns = schema_->size() + 1;
  const std::size_t per_statement = std::clamp<std::size_t>(32766 / columns, 1, kRowsPerInsert);
  std::string row_placeholders = "(";
  for (std::size_t i = 0; i < columns; ++i) row_placeholders += i ? ", ?" : "?";
  row_placeholders += ")";
  auto prepare_insert = [&](std::size_t rows) {
    std::string sql = fmt::format("INSERT INTO {} (rid, {}) VALUES ", table, column_list(*schema_));
    for (std::size_t r = 0; r < rows; ++r) {
      if (r) sql += ", ";
      sql += row_placeholders;
    }
    return c.prepare(sql);
  };
  std::optional<Statement> full;
  for (std::size_t first = 0; first < batch.num_rows(); first += per_statement) {
    const std::size_t rows = std::min(per_statement, batch.num_rows() - first);
    std::optional<Statement> tail;
    Statement* stmt = nullptr;
    if (rows == per_statement) {
      if (!full) {
        ZARVO_ASSIGN_OR_RETURN(auto prepared, prepare_insert(rows));
        full.emplace(std::move(prepared));
      }
      stmt = &*full;
    } else {
      ZARVO_ASSIGN_OR_RETURN(auto prepared, prepare_insert(rows));
      tail.emplace(std::move(prepared));
      stmt = &*tail;
    }
    ZARVO_TRY(stmt->reset());
    for (std::size_t r = 0; r < rows; ++r) {
      const int param = 1 + static_cast<int>(r * columns);
      ZARVO_TRY(stmt->bind(param, last_rid + 1 + static_cast<std::int64_t>(first + r)));
      ZARVO_TRY(bind_batch_row(*stmt, batch, first + r, param + 1));
    }
    ZARVO_ASSIGN_OR_RETURN(auto inserted, stmt->run());
    (void)inserted;
  }
  return scope.commit();
}

namespace {

// Rewrites each vector file of `table` without the records of deleted rows,
// into a new file the catalogue names once the caller's transaction commits;
// readers still mapping an old file keep reading it until they let go.
Status compact_vector_files(StoreState& state, std::int64_t table, const Schema& schema) {
  auto& c = *state.connection;
  ZARVO_ASSIGN_OR_RETURN(auto rows, c.fetch_all(fmt::format("SELECT rid FROM {} ORDER BY rid",
                                                            deleted_table_sql_name(table))));
  std::vector<std::int64_t> deleted;
  deleted.reserve(rows.size());
  for (const auto& row : rows) {
    ZARVO_ASSIGN_OR_RETURN(auto rid, row.get<std::int64_t>(std::size_t{0}));
    deleted.push_back(rid);
  }
  // Held until the commit, so no sweep takes the new files for orphans.
  state.index_locks.push_back(IndexFolderLock::shared(state));
  for (const std::size_t column : vector_columns(schema)) {
    const std::int32_t dim = schema.field(column).list_size;
    ZARVO_ASSIGN_OR_RETURN(auto records, committed_vector_records(state, table, column, dim));
    ZARVO_ASSIGN_OR_RETURN(auto old, c.fetch_optional("SELECT file FROM vector_files "
                                                      "WHERE table_id = ? AND column_index = ?",
                                                      table, column));
    ZARVO_ASSIGN_OR_RETURN(auto old_file, old->get<std::string>("file"));
    const std::string file = new_vector_file_name(table, column);
    // Copied 32 MiB at a time: memory stays small whatever the table.
    const std::size_t per_chunk = std::max<std::size_t>(1, (std::size_t{32} << 20) / vector_record_bytes(dim));
    std::vector<std::int64_t> rids;
    std::vector<float> vectors;
    std::size_t written = 0;
    auto flush = [&]() -> Status {
      ZARVO_TRY(write_vector_records(state.vector_dir() / file, dim, written, rids, vectors));
      written += rids.size();
      rids.clear();
      vectors.clear();
      return ok();
    };
    for (std::size_t i = 0; i < records.size(); ++i) {
      const std::int64_t rid = records.rid(i);
      if (std::binary_search(deleted.begin(), deleted.end(), rid)) continue;
      rids.push_back(rid);
      vectors.insert(vectors.end(), records.vector(i), records.vector(i) + dim);
      if (rids.size() == per_chunk) ZARVO_TRY(flush());
    }
    ZARVO_TRY(flush());
    ZARVO_TRY(c.execute("UPDATE vector_files SET file = ?, records = ? WHERE table_id = ? AND column_index = ?",
                        file, written, table, column));
    state.remove_after_commit.push_back(state.vector_dir() / old_file);
  }
  return c.execute_script(fmt::format("DELETE FROM {}", deleted_table_sql_name(table)));
}

}  // namespace

Result<std::uint64_t> Table::delete_rows(std::string_view filter) {
  ZARVO_ASSIGN_OR_RETURN(auto f, compile_filter(filter, *schema_));
  ZARVO_ASSIGN_OR_RETURN(auto scope, WriteScope::begin(*state_));
  auto& c = *state_->connection;
  const std::string table = row_table_sql_name(id_);
  // The vector files keep a deleted row's records until compaction; the list
  // of deleted ids tells scans to pass over them.
  ZARVO_ASSIGN_OR_RETURN(auto listed, prepare_filtered(c, fmt::format(
                                                           "INSERT OR IGNORE INTO {} (rid) SELECT rid FROM {} WHERE {}",
                                                           deleted_table_sql_name(id_), table, f.sql),
                                                       f));
  ZARVO_ASSIGN_OR_RETURN(auto newly_listed, listed.run());
  (void)newly_listed;
  ZARVO_ASSIGN_OR_RETURN(auto stmt,
                         prepare_filtered(c, fmt::format("DELETE FROM {} WHERE {}", table, f.sql), f));
  ZARVO_ASSIGN_OR_RETURN(auto deleted, stmt.run());
  // The index keeps deleted rows; counting them tells queries to screen its
  // hits against the live rows.
  ZARVO_TRY(c.execute(fmt::format("UPDATE vector_indexes SET stale_rows = indexed_rows - "
                                  "(SELECT COUNT(*) FROM {} WHERE rid <= indexed_max_rid) "
                                  "WHERE table_id = ?",
                                  table),
                      id_));
  if (deleted > 0) {
    ZARVO_ASSIGN_OR_RETURN(auto counts, c.fetch_optional(fmt::format(
                                            "SELECT (SELECT COUNT(*) FROM {}) AS dead, "
                                            "(SELECT COALESCE(max(records), 0) FROM vector_files "
                                            "WHERE table_id = ?) AS records",
                                            deleted_table_sql_name(id_)),
                                        id_));
    ZARVO_ASSIGN_OR_RETURN(auto dead, counts->get<std::uint64_t>("dead"));
    ZARVO_ASSIGN_OR_RETURN(auto records, counts->get<std::uint64_t>("records"));
    if (dead >= kCompactMinDeleted && dead * 8 >= records) {
      ZARVO_TRY(compact_vector_files(*state_, id_, *schema_));
    }
  }
  ZARVO_TRY(scope.commit());
  return deleted;
}

Result<std::unique_ptr<BatchStream>> Table::query(const std::optional<std::string>& filter) const {
  std::string sql = fmt::format("SELECT rid, {} FROM {}", column_list(*schema_), row_table_sql_name(id_));
  SqlFilter where;
  if (filter) {
    ZARVO_ASSIGN_OR_RETURN(where, compile_filter(*filter, *schema_));
    sql += " WHERE " + where.sql;
  }
  sql += " ORDER BY rid";
  ZARVO_ASSIGN_OR_RETURN(auto stmt, prepare_filtered(*state_->connection, sql, where));
  return std::unique_ptr<BatchStream>(new SqlBatchStream(state_, id_, std::move(stmt), schema_));
}

namespace {

// The records an exact scan scores: a run of records minus the deleted ids
// among them, or the records of a list of row ids.
struct ScanSet {
  VectorRecords records;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::vector<std::int64_t> deleted;  // ascending; only with a run
  std::optional<std::vector<std::int64_t>> picked;  // ascending

  std::size_t size() const { return picked ? picked->size() : end - begin; }
};

// Scores positions [from, to) of `set` into `top`; the number of picked ids
// without a record.
std::size_t score_part(const ScanSet& set, std::size_t from, std::size_t to,
                       std::span<const float> query, DistanceType distance, TopK& top) {
  auto score = [&](std::size_t i) {
    top.offer(Candidate{exact_distance(distance, query.data(), set.records.vector(i), query.size()),
                        set.records.rid(i)});
  };
  std::size_t missing = 0;
  if (set.picked) {
    // Found here rather than by the caller: the look-up reads the line the
    // scoring reads next, one cache miss per row instead of two.
    std::size_t at = 0;
    for (std::size_t p = from; p < to; ++p) {
      const std::int64_t rid = (*set.picked)[p];
      at = set.records.lower_bound(rid, at);
      if (at == set.records.size() || set.records.rid(at) != rid) {
        ++missing;
        continue;
      }
      score(at);
    }
    return missing;
  }
  auto dead = set.deleted.begin();
  if (!set.deleted.empty() && from < to) {
    dead = std::lower_bound(set.deleted.begin(), set.deleted.end(), set.records.rid(set.begin + from));
  }
  for (std::size_t i = set.begin + from; i < set.begin + to; ++i) {
    if (dead != set.deleted.end()) {
      const std::int64_t rid = set.records.rid(i);
      while (dead != set.deleted.end() && *dead < rid) ++dead;
      if (dead != set.deleted.end() && *dead == rid) continue;
    }
    score(i);
  }
  return missing;
}

// Splits a scan into parts that the calling thread and the workers of
// `pool` take in turn. The caller takes parts too and waits only for parts
// a worker has begun, so a scan called from one of the pool's own workers,
// or while the pool is busy or shutting down, still finishes.
class ParallelScan {
 public:
  // The number of picked ids without a record.
  static std::size_t run(const ScanSet& set, std::span<const float> query, DistanceType distance,
                         concurrency::ThreadPool* pool, TopK& top) {
    const std::size_t total = set.size();
    const std::size_t threads = pool ? pool->thread_count() : 1;
    const std::size_t min_part = set.picked ? kMinPickedPerTask : kMinRecordsPerTask;
    if (threads <= 1 || total < 2 * min_part) return score_part(set, 0, total, query, distance, top);
    const std::size_t part = std::max(min_part, total / (threads * 4) + 1);
    auto shared = std::make_shared<Shared>(set, query, distance, top.limit(), total, part);
    const std::size_t helpers = std::min(threads, shared->parts - 1);
    for (std::size_t i = 0; i < helpers; ++i) {
      if (!pool->execute([shared] { shared->work(); })) break;  // shutting down: the caller works
    }
    shared->work();
    std::unique_lock lock(shared->mu);
    shared->all_done.wait(lock, [&] { return shared->finished == shared->parts; });
    top.merge(shared->merged);
    return shared->missing;
  }

 private:
  struct Shared {
    Shared(const ScanSet& set, std::span<const float> query, DistanceType distance, std::size_t limit,
           std::size_t total, std::size_t part)
        : set(set), query(query), distance(distance), total(total), part(part),
          parts((total + part - 1) / part), merged(limit) {}

    // Claims parts until none is left. The scan's data is only touched after
    // a claim succeeds, and every claimed part is waited for: a worker that
    // starts after the scan returned claims nothing and touches nothing.
    void work() {
      while (true) {
        const std::size_t p = next.fetch_add(1, std::memory_order_relaxed);
        if (p >= parts) return;
        TopK local(merged.limit());
        const std::size_t lost = score_part(set, p * part, std::min(total, (p + 1) * part), query, distance, local);
        std::lock_guard lock(mu);
        merged.merge(local);
        missing += lost;
        if (++finished == parts) all_done.notify_all();
      }
    }

    const ScanSet& set;
    const std::span<const float> query;
    const DistanceType distance;
    const std::size_t total;
    const std::size_t part;
    const std::size_t parts;
    std::atomic<std::size_t> next{0};
    std::mutex mu;
    std::condition_variable all_done;
    std::size_t finished = 0;  // guarded by mu
    std::size_t missing = 0;   // guarded by mu
    TopK merged;               // guarded by mu
  };
};

// What identifies one state of a table's rows: every append raises its row
// sequence, every delete lengthens its list of deleted rows, and compaction
// (which empties that list) renames its vector files. Two snapshots with the
// same print hold the same rows.
Result<std::string> rows_print(db::sqlite::Connection& c, std::int64_t table) {
  ZARVO_ASSIGN_OR_RETURN(
      auto row, c.fetch_optional(
                    fmt::format("SELECT ifnull((SELECT seq FROM sqlite_sequence WHERE name = ?), '') || ':' || "
                                "ifnull((SELECT group_concat(column_index || '=' || file || '/' || records, ',') "
                                "FROM vector_files WHERE table_id = ?), '') || ':' || "
                                "(SELECT count(*) || '/' || ifnull(max(rid), 0) FROM {}) || ':' || "
                                "ifnull((SELECT schema FROM vector_tables WHERE id = ?), '') AS print",
                                deleted_table_sql_name(table)),
                    row_table_sql_name(table), table, table));
  return row->get<std::string>("print");
}

// True when SQLite answers `where` by walking the row table's rid range
// rather than through an index: only such a walk costs in proportion to the
// range, so only it gains from being split. An index look-up would be
// repeated whole for each part.
Result<bool> walks_rid_range(db::sqlite::Connection& c, const SqlFilter& where) {
  ZARVO_ASSIGN_OR_RETURN(auto stmt, prepare_filtered(c, "EXPLAIN QUERY PLAN " + where.sql, where));
  ZARVO_ASSIGN_OR_RETURN(auto steps, stmt.collect());
  for (const auto& step : steps) {
    ZARVO_ASSIGN_OR_RETURN(auto detail, step.get<std::string>("detail"));
    if (detail.find(" INDEX ") != std::string::npos) return false;
  }
  return true;
}

// The read connection a thread keeps to the store it selected from last:
// opening one costs milliseconds on a busy machine, more than a part of a
// selection takes. It keeps that store's file open until the thread selects
// from another store or ends; a file replaced at the same path is noticed by
// its inode and opened afresh. Kept in a ThreadSlot, not a thread_local:
// glibc aborts the process when it cannot register a thread_local's
// destructor.
Result<db::sqlite::Connection*> thread_read_connection(const std::filesystem::path& dir) {
  struct Cached {
    std::filesystem::path dir;
    dev_t device = 0;
    ino_t inode = 0;
    std::unique_ptr<db::sqlite::Connection> connection;
  };
  static base::ThreadSlot<Cached> slot;
  Cached* held = slot.get();
  if (held == nullptr) {
    return make_errorf(ErrorKind::kInternal, "out of memory for a read connection to the vector store in {}",
                       dir.string());
  }
  Cached& cached = *held;
  struct stat file {};
  if (::stat((dir / kStoreFileName).c_str(), &file) != 0) {
    return make_errorf(ErrorKind::kIo, "cannot inspect the vector store in {}", dir.string());
  }
  if (!cached.connection || cached.dir != dir || cached.device != file.st_dev || cached.inode != file.st_ino) {
    cached.connection.reset();
    ZARVO_ASSIGN_OR_RETURN(cached.connection, open_read_connection(dir));
    cached.dir = dir;
    cached.device = file.st_dev;
    cached.inode = file.st_ino;
  }
  return cached.connection.get();
}

// A filtered exact scan split by rid range into parts (bounds[k],
// bounds[k + 1]]: whoever takes a part selects the rows the filter picks in
// it and scores them. The calling thread works on the store's connection,
// the workers of `pool` on read connections of their own. A worker's
// connection takes part only when its snapshot holds the same rows as the
// caller's (rows_print); otherwise, and on any error there, the caller does
// that part itself. The caller takes parts too, so a busy or shut-down pool
// costs time, never the result, and the result does not depend on who did
// which part: the top candidates are ordered by distance, then rid.
class ParallelFilteredScan {
 public:
  // `where` is the whole SELECT of rids; its first two parameters are the
  // upper and the lower rid bound. The number of picked rows without a
  // record.
  static Result<std::size_t> run(StoreState& state, std::int64_t table, const SqlFilter& where,
                                 std::vector<std::int64_t> bounds, concurrency::ThreadPool& pool,
                                 const VectorRecords& records, std::span<const float> query, DistanceType distance,
                                 TopK& top) {
    auto& c = *state.connection;
    ZARVO_ASSIGN_OR_RETURN(auto stmt, prepare_filtered(c, where.sql, where));
    ZARVO_ASSIGN_OR_RETURN(std::string print, rows_print(c, table));
    const std::size_t parts = bounds.size() - 1;
    auto shared = std::make_shared<Shared>(state.dir, table, where, std::move(bounds), std::move(print), records,
                                           std::vector<float>(query.begin(), query.end()), distance, top.limit());
    const std::size_t helpers = std::min(pool.thread_count(), parts - 1);
    for (std::size_t i = 0; i < helpers; ++i) {
      if (!pool.execute([shared] { shared->work(); })) break;  // shutting down: the caller works
    }
    TopK local(top.limit());
    std::size_t missing = 0;
    std::size_t mine = 0;
    while (true) {
      const std::size_t p = shared->next.fetch_add(1, std::memory_order_relaxed);
      if (p >= parts) break;
      ++mine;
      auto lost = shared->do_part(stmt, p, local);
      if (!lost) {
        shared->next.store(parts);  // workers claim nothing more
        return std::unexpected(std::move(lost.error()));
      }
      missing += *lost;
    }
    std::vector<bool> failed;
    {
      std::unique_lock lock(shared->mu);
      shared->all_done.wait(lock, [&] { return shared->finished == parts - mine; });
      failed = shared->failed;
      top.merge(shared->merged);
      missing += shared->missing;
    }
    // The parts a worker could not do.
    for (std::size_t p = 0; p < parts; ++p) {
      if (!failed[p]) continue;
      ZARVO_ASSIGN_OR_RETURN(const std::size_t lost, shared->do_part(stmt, p, local));
      missing += lost;
    }
    top.merge(local);
    return missing;
  }

 private:
  // Everything a worker reads is copied here: a worker that starts after the
  // caller returned touches nothing of the caller's.
  struct Shared {
    Shared(std::filesystem::path dir, std::int64_t table, SqlFilter where, std::vector<std::int64_t> bounds,
           std::string print, VectorRecords records, std::vector<float> query, DistanceType distance,
           std::size_t limit)
        : dir(std::move(dir)), table(table), where(std::move(where)), bounds(std::move(bounds)),
          print(std::move(print)), records(std::move(records)), query(std::move(query)), distance(distance),
          failed(this->bounds.size() - 1, false), merged(limit) {}

    // Selects part `p` with `stmt` and scores its rows into `top`; the
    // number of picked rows without a record.
    Result<std::size_t> do_part(db::sqlite::Statement& stmt, std::size_t p, TopK& top) const {
      std::vector<Value> params = where.params;
      params.at(0) = Value(bounds[p + 1]);
      params.at(1) = Value(bounds[p]);
      ZARVO_TRY(stmt.reset());
      ZARVO_TRY(bind_params(stmt, params, 1));
      ScanSet set;
      set.records = records;
      set.picked.emplace();
      while (true) {
        ZARVO_ASSIGN_OR_RETURN(bool has_row, stmt.step());
        if (!has_row) break;
        set.picked->push_back(stmt.column_int64(0));
      }
      return score_part(set, 0, set.size(), query, distance, top);
    }

    // Claims parts until none is left or this worker's connection cannot
    // serve them; a part it cannot do is left to the caller.
    void work() {
      std::optional<db::sqlite::Transaction> snapshot;
      std::optional<db::sqlite::Statement> stmt;
      while (true) {
        const std::size_t p = next.fetch_add(1, std::memory_order_relaxed);
        if (p >= failed.size()) return;
        TopK local(merged.limit());
        std::optional<std::size_t> lost;
        if (stmt || begin(snapshot, stmt)) {
          if (auto scored = do_part(*stmt, p, local)) lost = *scored;
        }
        std::lock_guard lock(mu);
        if (lost) {
          merged.merge(local);
          missing += *lost;
        } else {
          failed[p] = true;
        }
        ++finished;
        all_done.notify_all();
        if (!lost) return;
      }
    }

    // Opens this thread's snapshot of the store and prepares the statement
    // on it; false when the snapshot's rows differ from the caller's.
    bool begin(std::optional<db::sqlite::Transaction>& snapshot, std::optional<db::sqlite::Statement>& stmt) const {
      auto connection = thread_read_connection(dir);
      if (!connection) return false;
      auto begun = db::sqlite::Transaction::begin(**connection, db::sqlite::TransactionMode::kDeferred);
      if (!begun) return false;
      snapshot.emplace(std::move(*begun));
      // The first read fixes the transaction's snapshot.
      auto seen = rows_print(**connection, table);
      if (!seen || *seen != print) return false;
      auto prepared = prepare_filtered(**connection, where.sql, where);
      if (!prepared) return false;
      stmt.emplace(std::move(*prepared));
      return true;
    }

    const std::filesystem::path dir;
    const std::int64_t table;
    const SqlFilter where;
    const std::vector<std::int64_t> bounds;
    const std::string print;
    const VectorRecords records;
    const std::vector<float> query;
    const DistanceType distance;
    std::atomic<std::size_t> next{0};
    std::mutex mu;
    std::condition_variable all_done;
    std::size_t finished = 0;  // guarded by mu: parts workers have ended, done or not
    std::vector<bool> failed;  // guarded by mu: parts left to the caller
    std::size_t missing = 0;   // guarded by mu
    TopK merged;               // guarded by mu
  };
};

// Scores every row with rid in (lo, hi] (and matching `filter`, if any)
// that has a vector in `column` by exact distance to `query` into `top`.
// Without a filter the scan runs over the vector file's records in place and
// reads only the deleted ids from SQLite; with one, SQLite names the rows.
// `own_snapshot` says the connection's transaction is the query's own read
// snapshot, not a caller's transaction that may hold writes of its own.
Status exact_scan(StoreState& state, std::int64_t table, std::size_t column, std::int32_t dim,
                  bool nullable, std::int64_t lo, std::optional<std::int64_t> hi,
                  const std::optional<SqlFilter>& filter, std::span<const float> query,
                  DistanceType distance, concurrency::ThreadPool* pool, bool own_snapshot, TopK& top) {
  auto& c = *state.connection;
  ScanSet set;
  ZARVO_ASSIGN_OR_RETURN(set.records, committed_vector_records(state, table, column, dim));
  if (set.records.size() == 0) return ok();
  const std::int64_t upper = hi.value_or(std::numeric_limits<std::int64_t>::max());
  if (filter) {
    // The first two parameters are the rid bounds, so the statement can be
    // run over any part of the range.
    SqlFilter where = rid_condition(">", lo, filter);
    where.sql = fmt::format("rid <= ? AND {}", where.sql);
    where.params.insert(where.params.begin(), Value(upper));
    // A column without nulls needs no look at the rows themselves: an index
    // on the filtered column answers alone.
    const std::string present = nullable ? fmt::format("c{} IS NOT NULL AND ", column) : "";
    where.sql = fmt::format("SELECT rid FROM {} WHERE {}{} ORDER BY rid", row_table_sql_name(table), present,
                            where.sql);
    // Parts of equal record counts: rows the filter passes over cost SQLite
    // about as much as rows it picks.
    std::vector<std::int64_t> bounds{lo};
    const std::size_t first = set.records.lower_bound(lo + 1);
    const std::size_t rows =
        (upper == std::numeric_limits<std::int64_t>::max() ? set.records.size()
                                                           : set.records.lower_bound(upper + 1, first)) -
        first;
    const std::size_t threads = pool ? pool->thread_count() : 1;
    bool split = own_snapshot && threads > 1 && rows >= 2 * kMinRowsPerSelect;
    if (split) {
      ZARVO_ASSIGN_OR_RETURN(split, walks_rid_range(c, where));
    }
    if (split) {
      const std::size_t parts = std::min(rows / kMinRowsPerSelect, 4 * threads);
      for (std::size_t k = 1; k < parts; ++k) bounds.push_back(set.records.rid(first + rows * k / parts - 1));
    }
    bounds.push_back(upper);
    std::size_t missing = 0;
    if (bounds.size() > 2) {
      ZARVO_ASSIGN_OR_RETURN(missing, ParallelFilteredScan::run(state, table, where, std::move(bounds), *pool,
                                                                set.records, query, distance, top));
    } else {
      ZARVO_ASSIGN_OR_RETURN(auto stmt, prepare_filtered(c, where.sql, where));
      std::vector<std::int64_t> picked;
      while (true) {
        ZARVO_ASSIGN_OR_RETURN(bool has_row, stmt.step());
        if (!has_row) break;
        picked.push_back(stmt.column_int64(0));
      }
      set.picked = std::move(picked);
      missing = ParallelScan::run(set, query, distance, pool, top);
    }
    if (missing > 0) {
      return make_errorf(ErrorKind::kDatabase, "the vectors of {} rows are missing from their file", missing);
    }
    return ok();
  }
  set.begin = set.records.lower_bound(lo + 1);
  set.end = upper == std::numeric_limits<std::int64_t>::max() ? set.records.size()
                                                              : set.records.lower_bound(upper + 1, set.begin);
  ZARVO_ASSIGN_OR_RETURN(auto stmt, c.prepare(fmt::format("SELECT rid FROM {} WHERE rid > ? AND rid <= ?",
                                                          deleted_table_sql_name(table))));
  ZARVO_TRY(stmt.bind_all(lo, upper));
  while (true) {
    ZARVO_ASSIGN_OR_RETURN(bool has_row, stmt.step());
    if (!has_row) break;
    set.deleted.push_back(stmt.column_int64(0));
  }
  if (const std::size_t missing = ParallelScan::run(set, query, distance, pool, top); missing > 0) {
    return make_errorf(ErrorKind::kDatabase, "the vectors of {} rows are missing from their file",
                       missing);
  }
  return ok();
}

Result<std::vector<std::int64_t>> select_rids(db::sqlite::Connection& c, std::int64_t table,
                                              const SqlFilter& where) {
  ZARVO_ASSIGN_OR_RETURN(auto stmt, prepare_filtered(c, fmt::format("SELECT rid FROM {} WHERE {}",
                                                                  row_table_sql_name(table), where.sql),
                                                      where));
  std::vector<std::int64_t> out;
  while (true) {
    ZARVO_ASSIGN_OR_RETURN(bool has_row, stmt.step());
    if (!has_row) return out;
    ZARVO_ASSIGN_OR_RETURN(auto rid, stmt.current_row().get<std::int64_t>(std::size_t{0}));
    out.push_back(rid);
  }
}

}  // namespace

Result<std::unique_ptr<BatchStream>> Table::vector_search(const VectorQuery& q) const {
  auto found = search_snapshot(q);
  // A compaction in another connection may remove the vector file an older
  // snapshot still names between the snapshot's start and the file's
  // opening; a fresh snapshot names the new file. Inside the caller's own
  // transaction no other writer can have committed.
  if (!found && found.error().is(ErrorKind::kNotFound) && !state_->connection->in_transaction()) {
    found = search_snapshot(q);
  }
  return found;
}

Result<std::unique_ptr<BatchStream>> Table::search_snapshot(const VectorQuery& q) const {
  ZARVO_ASSIGN_OR_RETURN(const std::size_t column, vector_column(q.column));
  const std::int32_t dim = schema_->field(column).list_size;
  const bool nullable = schema_->field(column).nullable;
  if (q.vector.size() != static_cast<std::size_t>(dim)) {
    return make_errorf(ErrorKind::kInvalidInput,
                       "query vector has {} values, but column '{}' holds vectors of {}",
                       q.vector.size(), schema_->field(column).name, dim);
  }
  std::optional<SqlFilter> filter;
  if (q.filter) {
    ZARVO_ASSIGN_OR_RETURN(auto f, compile_filter(*q.filter, *schema_));
    filter = std::move(f);
  }
  auto& c = *state_->connection;
  // One read snapshot for the index record and every scan below.
  ZARVO_ASSIGN_OR_RETURN(auto snapshot, read_snapshot(c));
  const bool own_snapshot = snapshot.has_value();
  ZARVO_ASSIGN_OR_RETURN(auto stored, load_stored_index(c, id_, column));
  if (stored && stored->info.distance != q.distance) stored.reset();  // wrong metric: scan

  TopK top(q.limit);
  if (!stored) {
    ZARVO_TRY(exact_scan(*state_, id_, column, dim, nullable, 0, std::nullopt, filter, q.vector, q.distance,
                         q.pool, own_snapshot, top));
  } else {
    const std::int64_t max_rid = stored->indexed_max_rid;
    std::optional<std::vector<std::int64_t>> allowed;
    if (filter || stored->stale_rows > 0) {
      ZARVO_ASSIGN_OR_RETURN(auto ids, select_rids(c, id_, rid_condition("<=", max_rid, filter)));
      allowed = std::move(ids);
    }
    if (allowed && filter && allowed->size() <= kExactScanLimit) {
      ZARVO_TRY(exact_scan(*state_, id_, column, dim, nullable, 0, max_rid, filter, q.vector, q.distance,
                           q.pool, own_snapshot, top));
    } else if (!allowed || !allowed->empty()) {
      ZARVO_ASSIGN_OR_RETURN(auto index, load_index_file(state_->index_dir() / stored->file));
      const std::uint32_t refine = q.refine_factor.value_or(1);
      const std::size_t k = q.limit * std::max<std::uint32_t>(refine, 1);
      const std::uint32_t nprobe =
          std::min(q.nprobes.value_or(kDefaultNprobes), stored->info.num_partitions);
      ZARVO_ASSIGN_OR_RETURN(auto hits, search_index(*index, q.vector, k, nprobe,
                                                     allowed ? &*allowed : nullptr));
      if (q.refine_factor) {
        ZARVO_ASSIGN_OR_RETURN(auto records, committed_vector_records(*state_, id_, column, dim));
        ZARVO_ASSIGN_OR_RETURN(auto stmt, c.prepare(fmt::format("SELECT 1 FROM {} WHERE rid = ?",
                                                                row_table_sql_name(id_))));
        for (const IndexHit& hit : hits) {
          ZARVO_TRY(stmt.reset());
          ZARVO_TRY(stmt.bind(1, hit.id));
          ZARVO_ASSIGN_OR_RETURN(auto rows, stmt.collect(1));
          if (rows.empty()) continue;  // deleted since the build
          const float* v = records.find(hit.id);
          if (v == nullptr) continue;
          top.offer(Candidate{exact_distance(q.distance, q.vector.data(), v, q.vector.size()), hit.id});
        }
      } else {
        for (const IndexHit& hit : hits) {
          const float d = q.distance == DistanceType::kL2 ? hit.raw_distance : 1.0f - hit.raw_distance;
          top.offer(Candidate{d, hit.id});
        }
      }
    }
    // Rows appended after the build are not in the index.
    ZARVO_TRY(exact_scan(*state_, id_, column, dim, nullable, max_rid, std::nullopt, filter, q.vector,
                         q.distance, q.pool, own_snapshot, top));
  }

  // Read the winners' rows; a hit whose row is gone (deleted) is dropped.
  auto out_schema = std::make_shared<Schema>(*schema_);
  std::vector<Field> fields = out_schema->fields();
  fields.push_back(Field::float32(std::string(kDistanceColumn), false));
  SchemaRef result_schema = std::make_shared<const Schema>(std::move(fields));
  BatchBuilder builder(result_schema);
  std::vector<RecordBatch> batches;
  ZARVO_ASSIGN_OR_RETURN(auto fetch, c.prepare(fmt::format("SELECT {} FROM {} WHERE rid = ?",
                                                           column_list(*schema_),
                                                           row_table_sql_name(id_))));
  std::vector<std::pair<std::size_t, VectorRecords>> files;
  for (const std::size_t vc : vector_columns(*schema_)) {
    ZARVO_ASSIGN_OR_RETURN(auto records, committed_vector_records(*state_, id_, vc,
                                                                  schema_->field(vc).list_size));
    files.emplace_back(vc, std::move(records));
  }
  for (const Candidate& cand : std::move(top).sorted()) {
    ZARVO_TRY(fetch.reset());
    ZARVO_TRY(fetch.bind(1, cand.rid));
    ZARVO_ASSIGN_OR_RETURN(auto rows, fetch.collect(1));
    if (rows.empty()) continue;
    std::vector<Value> values;
    for (std::size_t i = 0; i < rows[0].size(); ++i) values.push_back(rows[0].value(i));
    ZARVO_TRY(fill_vectors(values, cand.rid, *schema_, files));
    values.emplace_back(static_cast<double>(cand.distance));
    ZARVO_TRY(builder.append(values));
    if (builder.num_rows() == kMaxBatchRows) {
      ZARVO_ASSIGN_OR_RETURN(auto batch, builder.finish());
      batches.push_back(std::move(batch));
    }
  }
  if (builder.num_rows() > 0) {
    ZARVO_ASSIGN_OR_RETURN(auto batch, builder.finish());
    batches.push_back(std::move(batch));
  }
  ZARVO_TRY(end_snapshot(snapshot));
  return stream_of(std::move(batches));
}

Status Table::create_index(std::string_view column_name, const IndexParams& params) {
  // Refused before the index file is written, not only at its catalogue row.
  ZARVO_TRY(check_writable(*state_));
  ZARVO_ASSIGN_OR_RETURN(const std::size_t column, vector_column(column_name));
  const std::int32_t dim = schema_->field(column).list_size;
  auto& c = *state_->connection;

  // Train on one consistent snapshot of the rows.
  std::vector<std::int64_t> ids;
  std::vector<float> vectors;
  {
    ZARVO_ASSIGN_OR_RETURN(auto snapshot, read_snapshot(c));
    ZARVO_ASSIGN_OR_RETURN(auto records, committed_vector_records(*state_, id_, column, dim));
    ZARVO_ASSIGN_OR_RETURN(auto dead, c.fetch_all(fmt::format("SELECT rid FROM {} ORDER BY rid",
                                                              deleted_table_sql_name(id_))));
    std::vector<std::int64_t> deleted;
    for (const auto& row : dead) {
      ZARVO_ASSIGN_OR_RETURN(auto rid, row.get<std::int64_t>(std::size_t{0}));
      deleted.push_back(rid);
    }
    ids.reserve(records.size());
    vectors.reserve(records.size() * static_cast<std::size_t>(dim));
    for (std::size_t i = 0; i < records.size(); ++i) {
      const std::int64_t rid = records.rid(i);
      if (std::binary_search(deleted.begin(), deleted.end(), rid)) continue;
      ids.push_back(rid);
      vectors.insert(vectors.end(), records.vector(i), records.vector(i) + dim);
    }
    ZARVO_TRY(end_snapshot(snapshot));
  }
  if (ids.empty()) {
    return make_errorf(ErrorKind::kInvalidInput, "cannot train an index on table '{}': it has no rows",
                       name_);
  }
  const std::uint32_t partitions = params.num_partitions.value_or(std::max<std::uint32_t>(
      1, static_cast<std::uint32_t>(std::sqrt(static_cast<float>(ids.size())))));
  ZARVO_ASSIGN_OR_RETURN(auto index, train_index(params, dim, partitions, vectors, ids));
  vectors = {};

  const std::string file = fmt::format("t{}_c{}_{}.faiss", id_, column, base::uuid_v4_simple());
  const std::filesystem::path path = state_->index_dir() / file;
  std::error_code ec;
  std::filesystem::create_directories(state_->index_dir(), ec);
  IndexFolderLock folder_lock = IndexFolderLock::shared(*state_);
  ZARVO_TRY(write_index_file(*index, path));

  auto scope = WriteScope::begin(*state_);
  Status recorded = scope ? ok() : Status(std::unexpected(scope.error()));
  if (recorded) {
    recorded = [&]() -> Status {
      ZARVO_ASSIGN_OR_RETURN(auto still_there,
                             c.fetch_optional("SELECT id FROM vector_tables WHERE id = ?", id_));
      if (!still_there) {
        return make_errorf(ErrorKind::kNotFound, "Table '{}' was dropped during the index build", name_);
      }
      ZARVO_ASSIGN_OR_RETURN(auto previous, load_stored_index(c, id_, column));
      if (previous) state_->remove_after_commit.push_back(state_->index_dir() / previous->file);
      ZARVO_TRY(c.execute(
          fmt::format("INSERT OR REPLACE INTO vector_indexes (table_id, column_index, kind, distance, "
                      "file, num_partitions, num_sub_vectors, indexed_max_rid, indexed_rows, stale_rows) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ? - (SELECT COUNT(*) FROM {} WHERE rid <= ?))",
                      row_table_sql_name(id_)),
          id_, column, index_kind_name(params.kind), distance_type_name(params.distance), file,
          partitions, params.kind == IndexKind::kIvfPq ? params.num_sub_vectors : 0, ids.back(),
          ids.size(), ids.size(), ids.back()));
      return scope->commit();
    }();
  }
  if (!recorded) {
    std::filesystem::remove(path, ec);
    return recorded;
  }
  remember_index_file(path, std::move(index));
  // Inside a caller's transaction the row is still invisible to others.
  if (c.in_transaction()) state_->index_locks.push_back(std::move(folder_lock));
  return ok();
}

Status Table::create_scalar_index(std::string_view column_name) {
  const auto column = schema_->index_of(column_name);
  if (!column || schema_->field(*column).type == DataType::kFloat32List) {
    return make_errorf(ErrorKind::kInvalidInput, "table '{}' has no scalar column '{}'", name_,
                       column_name);
  }
  ZARVO_ASSIGN_OR_RETURN(auto scope, WriteScope::begin(*state_));
  // Named after the row table, so dropping the table drops the index.
  const std::string table = row_table_sql_name(id_);
  ZARVO_TRY(state_->connection->execute_script(
      fmt::format("CREATE INDEX IF NOT EXISTS {}_s{} ON {} (c{})", table, *column, table, *column)));
  return scope.commit();
}

Result<std::optional<IndexInfo>> Table::index_info(std::string_view column_name) const {
  ZARVO_ASSIGN_OR_RETURN(const std::size_t column, vector_column(column_name));
  ZARVO_ASSIGN_OR_RETURN(auto stored, load_stored_index(*state_->connection, id_, column));
  if (!stored) return std::optional<IndexInfo>();
  return std::optional<IndexInfo>(stored->info);
}

}  // namespace zarvo::vector::store
