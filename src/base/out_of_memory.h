// Whether an exception says that memory ran out, and in what words: an
// allocation that failed, or a thread the system would not start (std::thread
// throws EAGAIN when the new thread's stack cannot be mapped, which under an
// address-space limit is memory running out). The texts are static, so they
// can be used where memory is exactly what is missing.
#pragma once

#include <exception>

namespace zarvo::base {

// Null when `e` is about something else.
const char* out_of_memory_cause(const std::exception& e) noexcept;

}  // namespace zarvo::base
