/*
 * Uses a value's variant index to pick its name, so kNames must follow Value's order.
 */
#include "db/sqlite/value.h"

namespace zarvo::db::sqlite {

std::string_view storage_class_name(const Value& value) {
  static constexpr std::string_view kNames[] = {"NULL", "INTEGER", "REAL", "TEXT", "BLOB"};
  return kNames[value.index()];
}

}  // namespace zarvo::db::sqlite
