#include "shell/acl/records.h"

#include <algorithm>

namespace zarvo::shell::acl {
namespace {

constexpr std::string_view kAllowPrefix = "allow-";
constexpr std::string_view kDenyPrefix = "deny-";
constexpr std::string_view kCorePrefix = "core:";

std::string dashed(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

std::vector<std::string> texts(std::initializer_list<std::string_view> items) {
  return std::vector<std::string>(items.begin(), items.end());
}

}  // namespace

std::string allow_permission_id(std::string_view command) {
  return std::string(kAllowPrefix) + dashed(command);
}

std::string deny_permission_id(std::string_view command) {
  return std::string(kDenyPrefix) + dashed(command);
}

std::optional<std::string> command_of_permission_id(std::string_view identifier) {
  std::string_view rest;
  if (identifier.starts_with(kAllowPrefix)) {
    rest = identifier.substr(kAllowPrefix.size());
  } else if (identifier.starts_with(kDenyPrefix)) {
    rest = identifier.substr(kDenyPrefix.size());
  } else {
    return std::nullopt;
  }
  std::string out(rest);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

std::string command_key(std::string_view manifest_key, std::string_view command) {
  if (manifest_key == kAppManifestKey) return std::string(command);
  std::string_view plugin = manifest_key;
  if (plugin.starts_with(kCorePrefix)) plugin.remove_prefix(kCorePrefix.size());
  std::string key = "plugin:";
  key.append(plugin).append("|").append(command);
  return key;
}

AclValue make_list(std::initializer_list<AclValue> items) {
  AclValue list = AclValue::array();
  for (const AclValue& item : items) list.push_back(item);
  return list;
}

AclValue make_map(std::initializer_list<std::pair<std::string_view, AclValue>> entries) {
  AclValue map = AclValue::object();
  for (const auto& [key, value] : entries) map[std::string(key)] = value;
  return map;
}

AclPermission make_permission(std::string_view identifier,
                              std::initializer_list<std::string_view> allowed,
                              std::initializer_list<std::string_view> denied,
                              std::optional<AclValueList> scope_allow,
                              std::optional<AclValueList> scope_deny) {
  AclPermission permission;
  permission.identifier = std::string(identifier);
  permission.allowed_commands = texts(allowed);
  permission.denied_commands = texts(denied);
  permission.scope_allow = std::move(scope_allow);
  permission.scope_deny = std::move(scope_deny);
  return permission;
}

AclPermissionSet make_set(std::string_view identifier,
                          std::initializer_list<std::string_view> members) {
  return AclPermissionSet{std::string(identifier), std::string(), texts(members)};
}

}  // namespace zarvo::shell::acl
