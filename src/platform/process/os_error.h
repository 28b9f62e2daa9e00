// Turns an errno value into an Error with the system's text, written the
// way the rest of the system quotes operating-system errors.
#pragma once

#include <string>

#include "base/result.h"

namespace zarvo::platform::process {

// "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

// The error kind callers classify by: missing things, timeouts, the rest as I/O.
Error os_error(int errnum);

}  // namespace zarvo::platform::process
