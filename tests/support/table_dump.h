// Every table of a database as text (full-text shadow tables included), for
// tests that must show a failed write left the database exactly as it was:
// dump before, fail, dump after, compare.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/pool.h"
#include "db/sqlite/connection.h"

namespace zarvo::testing {

namespace table_dump_detail {

inline std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

// Each storage class tagged, so 1, 1.0, '1' and x'31' all differ.
inline std::string value_text(const db::sqlite::Value& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "NULL"; }
    std::string operator()(std::int64_t v) const { return fmt::format("i:{}", v); }
    std::string operator()(double v) const { return fmt::format("r:{:.17g}", v); }
    std::string operator()(const std::string& v) const {
      std::string out = "t:'";
      for (char c : v) {
        if (c == '\'') out += "''";
        else if (c == '\n') out += "\\n";
        else out += c;
      }
      return out + "'";
    }
    std::string operator()(const db::sqlite::Blob& v) const {
      std::string out = "x:";
      for (std::uint8_t b : v) out += fmt::format("{:02x}", b);
      return out;
    }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace table_dump_detail

// One section per table in name order ("== name (n rows)" then one line per
// row, lines sorted so the result does not depend on the scan order). A
// table that cannot be read shows its error in place of its rows.
inline std::string dump_all_tables(db::sqlite::Connection& connection) {
  using namespace table_dump_detail;
  std::string out;
  auto names = connection.prepare(
      "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  if (!names) return "cannot list tables: " + names.error().message();
  auto rows = names->collect();
  if (!rows) return "cannot list tables: " + rows.error().message();
  for (const auto& row : *rows) {
    auto name = row.get<std::string>(std::size_t{0});
    if (!name) continue;
    std::vector<std::string> lines;
    auto select = connection.prepare("SELECT * FROM " + quote_identifier(*name));
    auto table_rows = select ? select->collect()
                             : Result<std::vector<db::sqlite::Row>>(std::unexpected(select.error()));
    if (!table_rows) {
      out += fmt::format("== {} (unreadable: {})\n", *name, table_rows.error().message());
      continue;
    }
    for (const auto& r : *table_rows) {
      std::string line;
      for (std::size_t i = 0; i < r.size(); ++i) {
        if (i) line += " | ";
        line += r.column_names()[i] + "=" + value_text(r.value(i));
      }
      lines.push_back(std::move(line));
    }
    std::sort(lines.begin(), lines.end());
    out += fmt::format("== {} ({} rows)\n", *name, lines.size());
    for (const auto& line : lines) out += line + "\n";
  }
  return out;
}

inline std::string dump_all_tables(db::DbPool& pool) {
  auto lease = pool.acquire();
  if (!lease) {
    ADD_FAILURE() << "cannot acquire a connection: " << lease.error().message();
    return {};
  }
  return dump_all_tables(lease->connection());
}

}  // namespace zarvo::testing
