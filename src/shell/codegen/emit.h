// C++ source text for the generated tables: literals that reproduce texts,
// scope values, manifests and the resolved access exactly.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "shell/acl/records.h"

namespace zarvo::shell::codegen {

// A C++ string literal for any bytes (octal escapes, so no escape can run
// into the next character).
std::string cpp_string_literal(std::string_view bytes);
// An expression of type acl::AclValue.
std::string cpp_value(const acl::AclValue& value);
// "0x12, 0x34, ..." with line breaks, for an array initialiser.
std::string cpp_byte_list(std::span<const uint8_t> bytes);

// The definitions of generated::manifests() and generated::resolved_access().
std::string emit_acl_source(const acl::ManifestTable& manifests, const acl::ResolvedAccess& access);

}  // namespace zarvo::shell::codegen
