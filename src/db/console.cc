/*
 * Prints a line and its newline to stdout or stderr, flushing that stream before returning.
 */
#include "db/console.h"

#include <cstdio>

#include <fmt/format.h>

namespace zarvo::db {

void print_db_line(std::string_view line) {
  fmt::print(stdout, "{}\n", line);
  std::fflush(stdout);
}

void print_db_error_line(std::string_view line) {
  fmt::print(stderr, "{}\n", line);
  std::fflush(stderr);
}

}  // namespace zarvo::db
