/*
 * Tests the exception's dynamic type first and then, for a std::system_error, compares its code
 * with the portable std::errc conditions, so a code from any category that maps to them matches.
 */
#include "base/out_of_memory.h"

#include <new>
#include <system_error>

namespace zarvo::base {

const char* out_of_memory_cause(const std::exception& e) noexcept {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "an allocation failed";
  if (const auto* system = dynamic_cast<const std::system_error*>(&e)) {
    if (system->code() == std::errc::resource_unavailable_try_again || system->code() == std::errc::not_enough_memory) {
      return "a thread could not be started (or the system's limit of threads is reached)";
    }
  }
  return nullptr;
}

}  // namespace zarvo::base
