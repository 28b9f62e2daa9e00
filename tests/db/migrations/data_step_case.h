// A data-step case of the library migration list: the rows seeded at the
// version before, the outcome of applying the version, and the query results
// expected afterwards. One runner serves every table of cases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "db/migration.h"
#include "db/sqlite/value.h"

namespace zarvo::db::testing {

// One expected column value. Storage classes must match exactly (an
// INTEGER 5 is not a REAL 5.0); nullptr stands for NULL.
class Cell {
 public:
  Cell(std::nullptr_t) {}
  Cell(const char* text) : value_(std::string(text)) {}
  Cell(std::string text) : value_(std::move(text)) {}
  Cell(int number) : value_(std::int64_t{number}) {}
  Cell(std::int64_t number) : value_(number) {}
  Cell(double number) : value_(number) {}

  // Matches any value (a time the migration stamps, say).
  static Cell any() {
    Cell cell(nullptr);
    cell.any_ = true;
    return cell;
  }

  bool matches(const sqlite::Value& actual) const { return any_ || actual == value_; }
  std::string to_string() const;

 private:
  sqlite::Value value_;
  bool any_ = false;
};

using ExpectedRow = std::vector<Cell>;

struct Check {
  std::string select;
  std::vector<ExpectedRow> rows;  // in order
};

enum class ForeignKeys { kOff, kOn };

struct DataStepCase {
  std::string name = {};  // letters, digits and underscores (a test name)
  std::int64_t version = 0;
  // Run at version-1, with foreign keys on as the program would write it
  // unless the state at version-1 is one that no run stops at.
  std::string seed = {};
  ForeignKeys seed_foreign_keys = ForeignKeys::kOn;
  // When set, applying `version` must fail with a message containing it,
  // and leave no ledger row.
  std::string apply_error = {};
  // Apply the script on a connection with foreign keys on instead of
  // through the runner, which switches them off.
  bool apply_with_foreign_keys = false;
  // When set, the version commits but the runner's closing foreign-key
  // check fails with a message containing it.
  std::string foreign_key_check_error = {};
  // Run after the version, statement by statement outside a transaction.
  std::string after = {};
  ForeignKeys after_foreign_keys = ForeignKeys::kOff;
  std::string after_error = {};  // substring of the error `after` must stop with
  std::vector<Check> checks = {};
};

// For value-parameterised test names and failure output.
inline std::ostream& operator<<(std::ostream& out, const DataStepCase& c) {
  return out << "v" << c.version << " " << c.name;
}
std::string data_step_case_name(const DataStepCase& c);

// The compiled-in list, read once.
const MigrationList& library_migrations();
// The entries of `list` with a version at most `version`.
MigrationList migrations_up_to(const MigrationList& list, std::int64_t version);

// Runs one case on a fresh database, reporting every difference as a
// non-fatal test failure.
void run_data_step_case(const DataStepCase& c);

}  // namespace zarvo::db::testing
