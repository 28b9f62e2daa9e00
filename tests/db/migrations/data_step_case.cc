/*
 * Runs one migration case from start to end against a scratch database: build the schema one
 * version earlier, seed it, apply the version, run the follow-up SQL and compare query results.
 * run_data_step_case drives this, using a migration list that is loaded once and cut off at the
 * version it needs. The helpers before it compare rows, judge errors and print both sides of a
 * mismatch in the same notation. The seed and the follow-up may run with foreign keys off, and
 * both put them back on afterwards.
 */
#include "db/migrations/data_step_case.h"

#include <cctype>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/migrator.h"
#include "db/test_support.h"

namespace zarvo::db::testing {
namespace {

std::string render(const sqlite::Value& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "NULL"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    // Always with a point or exponent, so a REAL never reads as an INTEGER.
    std::string operator()(double d) const {
      std::string text = fmt::format("{}", d);
      // A value printed as "5" becomes "5.0"; "inf" and "nan" contain an n and stay as they are.
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return text;
    }
    std::string operator()(const std::string& s) const { return "'" + s + "'"; }
    std::string operator()(const sqlite::Blob& b) const {
      std::string text = "X'";
      for (auto byte : b) text += fmt::format("{:02X}", byte);
      return text + "'";
    }
  };
  return std::visit(Visitor{}, value);
}

std::string render_rows(const std::vector<sqlite::Row>& rows) {
  std::string out;
  for (const auto& row : rows) {
    out += "  (";
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += ", ";
      out += render(row.value(i));
    }
    out += ")\n";
  }
  return out.empty() ? "  (none)\n" : out;
}

std::string render_expected(const std::vector<ExpectedRow>& rows) {
  std::string out;
  for (const auto& row : rows) {
    out += "  (";
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += ", ";
      out += row[i].to_string();
    }
    out += ")\n";
  }
  return out.empty() ? "  (none)\n" : out;
}

// Compares by position, so a check's query needs an ORDER BY when it can return several rows. The
// sizes are tested first, which keeps the indexing below in range.
bool rows_match(const std::vector<sqlite::Row>& actual, const std::vector<ExpectedRow>& expected) {
  if (actual.size() != expected.size()) return false;
  for (std::size_t r = 0; r < actual.size(); ++r) {
    if (actual[r].size() != expected[r].size()) return false;
    for (std::size_t c = 0; c < expected[r].size(); ++c) {
      if (!expected[r][c].matches(actual[r].value(c))) return false;
    }
  }
  return true;
}

std::int64_t ledger_rows(DbPool& pool, std::int64_t version) {
  auto count = pool.fetch_scalar<std::int64_t>(
      "SELECT COUNT(*) FROM schema_migrations WHERE version = ?", version);
  EXPECT_TRUE(count.has_value()) << count.error().message();
  // -1 is neither of the counts the callers expect, so a failed query also fails their comparison.
  return count.value_or(-1);
}

// The runner turns foreign keys off around its run; this applies the bare
// script with them on, in one transaction that is rolled back on failure.
Status apply_with_foreign_keys_on(DbPool& pool, const Migration& migration) {
  ZARVO_ASSIGN_OR_RETURN(auto tx, pool.begin());
  ZARVO_TRY(tx.connection().execute_script(migration.sql));
  return tx.commit();
}

// A fatal assertion leaves only this helper; the caller goes on to its ledger test and its checks.
void expect_error_containing(const Status& status, const std::string& expected,
                             std::string_view what) {
  ASSERT_FALSE(status.has_value()) << what << " succeeded; expected an error containing \""
                                   << expected << "\"";
  EXPECT_NE(status.error().message().find(expected), std::string::npos)
      << what << " failed with \"" << status.error().message() << "\"; expected it to contain \""
      << expected << "\"";
}

void run_after(DbPool& pool, const DataStepCase& c) {
  const char* switch_on = c.after_foreign_keys == ForeignKeys::kOn ? "PRAGMA foreign_keys = ON"
                                                                    : "PRAGMA foreign_keys = OFF";
  ZARVO_EXPECT_OK(pool.execute_script(switch_on));
  Status status = pool.execute_script(c.after);
  // Put back before the status is judged, so the checks run with foreign keys on even after an
  // expected error.
  ZARVO_EXPECT_OK(pool.execute_script("PRAGMA foreign_keys = ON"));
  if (c.after_error.empty()) {
    EXPECT_TRUE(status.has_value()) << "follow-up SQL failed: " << status.error().message();
  } else {
    expect_error_containing(status, c.after_error, "follow-up SQL");
  }
}

}  // namespace

std::string Cell::to_string() const { return any_ ? "<any>" : render(value_); }

std::string data_step_case_name(const DataStepCase& c) {
  std::string name = fmt::format("V{}_{}", c.version, c.name);
  for (char& ch : name) {
    // GoogleTest takes only letters, digits and underscores in a parameter name. The cast is
    // needed because isalnum is undefined for negative char values.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

const MigrationList& library_migrations() {
  static const MigrationList list = [] {
    auto embedded = embedded_migrations();
    EXPECT_TRUE(embedded.has_value()) << embedded.error().message();
    // On failure the list is empty, so a case then stops at its lookup of the version.
    return embedded.value_or(MigrationList{});
  }();
  return list;
}

MigrationList migrations_up_to(const MigrationList& list, std::int64_t version) {
  MigrationList out;
  for (const Migration& m : list) {
    if (m.version <= version) out.push_back(m);
  }
  return out;
}

void run_data_step_case(const DataStepCase& c) {
  const MigrationList& all = library_migrations();
  // Its list ends at the tested version and the database is first taken to the one before, so
  // running it has a single version left to apply.
  Migrator target(migrations_up_to(all, c.version));
  const Migration* step = target.find(c.version);
  ASSERT_NE(step, nullptr) << "no migration " << c.version << " in the list";

  ScratchDir dir;
  DbPool pool = open_pool(dir / "zarvo.db", 1);
  Status before = Migrator(migrations_up_to(all, c.version - 1)).run(pool);
  ASSERT_TRUE(before.has_value()) << before.error().message();
  if (!c.seed.empty()) {
    if (c.seed_foreign_keys == ForeignKeys::kOff) {
      ZARVO_EXPECT_OK(pool.execute_script("PRAGMA foreign_keys = OFF"));
    }
    Status seeded = pool.execute_script(c.seed);
    ZARVO_EXPECT_OK(pool.execute_script("PRAGMA foreign_keys = ON"));
    ASSERT_TRUE(seeded.has_value()) << "seed failed: " << seeded.error().message();
  }

  // The direct route runs the migration's SQL without the runner's bookkeeping, which is why the
  // success branch below skips the ledger count for it.
  Status applied = c.apply_with_foreign_keys ? apply_with_foreign_keys_on(pool, *step)
                                             : target.run(pool);
  // Tested first because here the run reports an error although the version is committed: the
  // ledger must show 1, not the 0 of a failed migration.
  if (!c.foreign_key_check_error.empty()) {
    expect_error_containing(applied, c.foreign_key_check_error,
                            fmt::format("applying {}", c.version));
    EXPECT_EQ(ledger_rows(pool, c.version), 1) << "the version itself must stay applied";
  } else if (c.apply_error.empty()) {
    ASSERT_TRUE(applied.has_value()) << "applying " << c.version << ": "
                                     << applied.error().message();
    if (!c.apply_with_foreign_keys) {
      EXPECT_EQ(ledger_rows(pool, c.version), 1);
    }
  } else {
    expect_error_containing(applied, c.apply_error, fmt::format("applying {}", c.version));
    EXPECT_EQ(ledger_rows(pool, c.version), 0) << "a failed migration must leave no ledger row";
  }

  if (!c.after.empty()) run_after(pool, c);

  // Also reached after an expected failure, so a case can show that the rows were left as they
  // were.
  for (const Check& check : c.checks) {
    auto rows = pool.fetch_all(check.select);
    ASSERT_TRUE(rows.has_value()) << check.select << "\n" << rows.error().message();
    EXPECT_TRUE(rows_match(*rows, check.rows))
        << check.select << "\nexpected:\n"
        << render_expected(check.rows) << "actual:\n"
        << render_rows(*rows);
  }
}

}  // namespace zarvo::db::testing
