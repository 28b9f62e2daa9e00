/*
 * Turns a type's runtime name into readable text with the C++ ABI demangler, and falls back to the
 * raw name when demangling fails.
 */
#include "platform/shell/managed_state.h"

#include <cxxabi.h>

#include <cstdlib>

namespace zarvo::platform::shell {

std::string readable_type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : type.name();
  // The demangler allocates its result with malloc, so free must release it; after a failure this
  // frees null, which does nothing.
  std::free(demangled);
  return name;
}

}  // namespace zarvo::platform::shell
