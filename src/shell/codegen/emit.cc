#include "shell/codegen/emit.h"

#include <fmt/format.h>


namespace zarvo::shell::codegen {
namespace {

std::string text_list(const std::vector<std::string>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += cpp_string_literal(items[i]);
  }
  return out + "}";
}

std::string string_vector(const std::vector<std::string>& items) {
  std::string out = "std::vector<std::string>{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += "std::string(" + cpp_string_literal(items[i]) + ")";
  }
  return out + "}";
}

std::string value_list(const acl::AclValueList& values) {
  std::string out = "acl::AclValueList{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += cpp_value(values[i]);
  }
  return out + "}";
}

std::string optional_value_list(const std::optional<acl::AclValueList>& values) {
  return values ? value_list(*values) : std::string("std::nullopt");
}

std::string emit_permission(const acl::AclPermission& p) {
  // Description, platforms and version are not read from the manifests file,
  // so they are never set here.
  return fmt::format("acl::make_permission({}, {}, {}, {}, {})", cpp_string_literal(p.identifier),
                     text_list(p.allowed_commands), text_list(p.denied_commands),
                     optional_value_list(p.scope_allow), optional_value_list(p.scope_deny));
}

std::string emit_set(const acl::AclPermissionSet& set) {
  return fmt::format("acl::make_set({}, {})", cpp_string_literal(set.identifier),
                     text_list(set.permissions));
}

std::string emit_grant(const acl::CommandGrant& g) {
  std::string context =
      g.context.kind == acl::GrantContext::Kind::kLocal
          ? "acl::GrantContext{acl::GrantContext::Kind::kLocal, {}}"
          : fmt::format("acl::GrantContext{{acl::GrantContext::Kind::kRemote, {}}}",
                        cpp_string_literal(g.context.url_pattern));
  std::string scope = g.scope_id ? fmt::format("std::optional<uint64_t>(UINT64_C({}))", *g.scope_id)
                                 : std::string("std::nullopt");
  return fmt::format("acl::CommandGrant{{{}, {}, {}, {}}}", context, string_vector(g.windows),
                     string_vector(g.webviews), scope);
}

void emit_grant_table(std::string& out, std::string_view name,
                      const std::map<std::string, std::vector<acl::CommandGrant>>& table) {
  for (const auto& [key, grants] : table) {
    out += fmt::format("  access.{}.emplace({}, std::vector<acl::CommandGrant>{{\n", name,
                       cpp_string_literal(key));
    for (const auto& g : grants) out += "      " + emit_grant(g) + ",\n";
    out += "  });\n";
  }
}

}  // namespace

std::string cpp_string_literal(std::string_view bytes) {
  std::string out = "\"";
  for (char c : bytes) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || u < 0x20 || u >= 0x7f) {
      out += fmt::format("\\{:03o}", u);
    } else {
      out += c;
    }
  }
  out += "\"";
  // A view of the whole literal, embedded NULs included.
  return fmt::format("std::string_view({}, {})", out, bytes.size());
}

std::string cpp_value(const acl::AclValue& value) {
  using Type = acl::AclValue::value_t;
  switch (value.type()) {
    case Type::null:
      return "acl::AclValue(nullptr)";
    case Type::boolean:
      return value.get<bool>() ? "acl::AclValue(true)" : "acl::AclValue(false)";
    case Type::number_integer:
      return fmt::format("acl::AclValue(static_cast<int64_t>(INT64_C({})))", value.get<int64_t>());
    case Type::number_unsigned:
      return fmt::format("acl::AclValue(static_cast<uint64_t>(UINT64_C({})))", value.get<uint64_t>());
    case Type::number_float:
      return fmt::format("acl::AclValue(static_cast<double>({:.17g}))", value.get<double>());
    case Type::string:
      return fmt::format("acl::AclValue(std::string({}))", cpp_string_literal(value.get<std::string>()));
    case Type::array: {
      std::string out = "acl::make_list({";
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        out += cpp_value(item);
      }
      return out + "})";
    }
    case Type::object: {
      std::string out = "acl::make_map({";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += fmt::format("{{{}, {}}}", cpp_string_literal(key), cpp_value(item));
      }
      return out + "})";
    }
    default:
      return "acl::AclValue(nullptr)";
  }
}

std::string cpp_byte_list(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 6);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out += fmt::format("0x{:02x},", bytes[i]);
    out += (i % 16 == 15) ? "\n" : " ";
  }
  return out;
}

std::string emit_acl_source(const acl::ManifestTable& manifests, const acl::ResolvedAccess& access) {
  std::string out =
      "// Generated by zarvo_shell_codegen from the capability and manifests files. Do not edit.\n"
      "#include <cstdint>\n#include <optional>\n#include <string>\n#include <string_view>\n"
      "#include <vector>\n\n#include \"shell/generated.h\"\n\n"
      "namespace zarvo::shell::generated {\n\n"
      "acl::ManifestTable manifests() {\n  acl::ManifestTable table;\n";
  for (const auto& [key, manifest] : manifests) {
    out += fmt::format("  {{\n    acl::AclManifest& m = table[std::string({})];\n", cpp_string_literal(key));
    if (manifest.default_set) {
      out += fmt::format("    m.default_set = {};\n", emit_set(*manifest.default_set));
      if (!manifest.default_set->description.empty()) {
        out += fmt::format("    m.default_set->description = std::string({});\n",
                           cpp_string_literal(manifest.default_set->description));
      }
    }
    for (const auto& [id, p] : manifest.permissions) {
      out += fmt::format("    m.permissions.emplace(std::string({}), {});\n", cpp_string_literal(id),
                         emit_permission(p));
    }
    for (const auto& [id, set] : manifest.permission_sets) {
      out += fmt::format("    m.permission_sets.emplace(std::string({}), {});\n",
                         cpp_string_literal(id), emit_set(set));
    }
    if (manifest.global_scope_schema) {
      out += fmt::format("    m.global_scope_schema = {};\n", cpp_value(*manifest.global_scope_schema));
    }
    out += "  }\n";
  }
  out += "  return table;\n}\n\nacl::ResolvedAccess resolved_access() {\n  acl::ResolvedAccess access;\n";
  emit_grant_table(out, "allowed_commands", access.allowed_commands);
  emit_grant_table(out, "denied_commands", access.denied_commands);
  for (const auto& [id, scope] : access.command_scopes) {
    out += fmt::format("  access.command_scopes.emplace(UINT64_C({}), acl::CommandScope{{{}, {}}});\n",
                       id, value_list(scope.allow), value_list(scope.deny));
  }
  for (const auto& [key, scope] : access.global_scopes) {
    out += fmt::format("  access.global_scopes.emplace(std::string({}), acl::CommandScope{{{}, {}}});\n",
                       cpp_string_literal(key), value_list(scope.allow), value_list(scope.deny));
  }
  out += fmt::format("  access.has_app_manifest = {};\n", access.has_app_manifest ? "true" : "false");
  out += "  return access;\n}\n\n}  // namespace zarvo::shell::generated\n";
  return out;
}

}  // namespace zarvo::shell::codegen
