// Finds a TCP port on the loopback interface that nothing listens on, for
// servers we start as children.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace zarvo::platform::net {

// A port the kernel reports as free on 127.0.0.1 at the time of the call.
// Another process may take it before the caller binds it.
Result<std::uint16_t> pick_free_loopback_port();

}  // namespace zarvo::platform::net
