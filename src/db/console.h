// The plain "[DB] ..." lines that opening the database prints for the user:
// one line at a time, flushed at once so they interleave correctly with the
// rest of the program's output.
#pragma once

#include <string_view>

namespace zarvo::db {

void print_db_line(std::string_view line);        // standard output
void print_db_error_line(std::string_view line);  // standard error

}  // namespace zarvo::db
