// A vector store: one directory holding a SQLite catalogue of typed tables
// (rows in SQLite, vectors in mapped per-column files: see vector_file.h) and
// the FAISS index files built on them.
// A Store is one connection, used by one thread at a time; open one per task.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "vector/store/schema.h"
#include "vector/store/table.h"

namespace zarvo::vector::store {

struct StoreState;

inline constexpr std::string_view kStoreFileName = "vector_store.sqlite";

enum class Access {
  // Creates what is missing, upgrades an older layout and removes files no
  // catalogue entry names.
  kReadWrite,
  // Changes nothing on disk and takes no write lock, so a committing writer
  // never holds it up and read-only media can be read. A missing store or
  // catalogue reads as a store without tables; every write fails. A store
  // whose vectors still sit in its rows (an older layout) fails with
  // ErrorKind::kUnavailable until a writer has opened it once.
  kReadOnly,
};

class Store {
 public:
  // Opens the store in `dir`; for writing, the directory (and parents) and
  // an empty catalogue are created when missing.
  static Result<std::unique_ptr<Store>> open(const std::filesystem::path& dir, Access access = Access::kReadWrite);
  // The same for a "file://" URI with a percent-encoded path.
  static Result<std::unique_ptr<Store>> open_uri(std::string_view uri);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& dir() const;

  // Names of every table, sorted.
  Result<std::vector<std::string>> table_names();
  // Fails when a table of that name exists.
  Result<Table> create_table(std::string_view name, const Schema& schema);
  Result<Table> open_table(std::string_view name);
  Status drop_table(std::string_view name);

  // Runs `body` as one write transaction: every table operation inside joins
  // it, and an error from `body` (or the commit) rolls all of them back.
  Status write_transaction(const std::function<Status()>& body);

 private:
  explicit Store(std::shared_ptr<StoreState> state);
  std::shared_ptr<StoreState> state_;
};

// The directory a "file://" URI names (percent escapes decoded).
Result<std::filesystem::path> path_from_file_uri(std::string_view uri);

}  // namespace zarvo::vector::store
