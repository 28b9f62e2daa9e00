/*
 * Builds the sorted migration list from files embedded in the program. Each file name is split
 * into version and description, the bytes become the script, and the checksum is taken from them;
 * the finished list is then sorted and checked for repeated versions. The first bad name or repeat
 * fails the whole list.
 */
#include "db/migration.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/hash.h"

namespace zarvo::db {
namespace {

std::vector<std::uint8_t> sha384(std::string_view bytes) {
  base::Hasher hasher(base::HashAlgorithm::kSha384);
  hasher.update(bytes);
  return hasher.finish_bytes();
}

}  // namespace

Migration make_migration(std::int64_t version, std::string description, std::string sql) {
  Migration migration{version, std::move(description), std::move(sql), {}};
  // Hashes the member, since the `sql` parameter has been moved from. The migrator compares this
  // with the ledger, so even a whitespace edit to an applied script counts as a modification.
  migration.checksum = sha384(migration.sql);
  return migration;
}

Result<Migration> migration_from_file(std::string_view file_name, std::string_view bytes) {
  const auto bad_name = [&] {
    return make_errorf(ErrorKind::kInvalidInput,
                       "migration file name {} is not <version>_<description>.sql", file_name);
  };
  constexpr std::string_view kSuffix = ".sql";
  if (!file_name.ends_with(kSuffix)) return bad_name();
  std::string_view stem = file_name.substr(0, file_name.size() - kSuffix.size());
  // Splits at the first underscore; later ones become spaces in the description. "_x.sql" and
  // "61_.sql" are refused.
  const auto underscore = stem.find('_');
  if (underscore == std::string_view::npos || underscore == 0 ||
      underscore + 1 == stem.size()) {
    return bad_name();
  }
  std::int64_t version = 0;
  const char* first = stem.data();
  const char* last = stem.data() + underscore;
  auto [end, ec] = std::from_chars(first, last, version);
  // from_chars stops at the first non-digit, so "61a" is caught by `end`; it also accepts a minus
  // sign, hence the range check.
  if (ec != std::errc() || end != last || version < 0) return bad_name();
  std::string description(stem.substr(underscore + 1));
  std::replace(description.begin(), description.end(), '_', ' ');
  return make_migration(version, std::move(description), std::string(bytes));
}

Result<MigrationList> migrations_from_files(std::span<const EmbeddedFile> files) {
  MigrationList list;
  list.reserve(files.size());
  for (const EmbeddedFile& file : files) {
    std::string_view bytes(reinterpret_cast<const char*>(file.data), file.size);
    ZARVO_ASSIGN_OR_RETURN(auto migration, migration_from_file(file.name, bytes));
    list.push_back(std::move(migration));
  }
  // Sorting puts equal versions side by side, so comparing neighbours finds repeats: "0061_a.sql"
  // and "61_b.sql" both parse to 61.
  std::sort(list.begin(), list.end(),
            [](const Migration& a, const Migration& b) { return a.version < b.version; });
  for (std::size_t i = 1; i < list.size(); ++i) {
    if (list[i].version == list[i - 1].version) {
      return make_errorf(ErrorKind::kInvalidInput, "migration version {} is given twice",
                         list[i].version);
    }
  }
  return list;
}

Result<MigrationList> embedded_migrations() {
  return migrations_from_files(embedded_migration_files());
}

}  // namespace zarvo::db
