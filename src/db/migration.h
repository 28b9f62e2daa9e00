// Schema migrations: one numbered SQL script per version with the SHA-384
// checksum of its bytes, read from files named "<version>_<description>.sql"
// where the description's words are joined by underscores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zarvo::db {

struct Migration {
  std::int64_t version = 0;
  std::string description;
  std::string sql;
  std::vector<std::uint8_t> checksum;  // SHA-384 of `sql`, 48 bytes
};

using MigrationList = std::vector<Migration>;

// A file compiled into the program.
struct EmbeddedFile {
  const char* name;
  const unsigned char* data;
  std::size_t size;
};

Migration make_migration(std::int64_t version, std::string description, std::string sql);

// "0061_add_highlight_tags.sql" gives version 61, "add highlight tags".
Result<Migration> migration_from_file(std::string_view file_name, std::string_view bytes);

// Every file as a migration, sorted by version; fails on a badly named file
// or a version given twice.
Result<MigrationList> migrations_from_files(std::span<const EmbeddedFile> files);

// The migrations of src/db/migrations, compiled into the program.
std::span<const EmbeddedFile> embedded_migration_files();
Result<MigrationList> embedded_migrations();

}  // namespace zarvo::db
