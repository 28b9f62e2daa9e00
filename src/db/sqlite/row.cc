/*
 * Finds a column's index by a case-sensitive scan, the first of duplicate names winning.
 */
#include "db/sqlite/row.h"

namespace zarvo::db::sqlite {

Result<std::size_t> Row::index_of(std::string_view name) const {
  for (std::size_t i = 0; i < names_->size(); ++i) {
    if ((*names_)[i] == name) return i;
  }
  return std::unexpected(column_not_found_error(name));
}

}  // namespace zarvo::db::sqlite
