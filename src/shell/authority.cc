#include "shell/authority.h"

#include <fnmatch.h>

#include <algorithm>

namespace zarvo::shell {
namespace {

bool glob_matches(const std::string& pattern, const std::string& text) {
  return ::fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

bool any_matches(const std::vector<std::string>& patterns, const std::string& text) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return glob_matches(p, text); });
}

bool admits(const acl::GrantContext& context, const CallOrigin& origin) {
  if (context.kind == acl::GrantContext::Kind::kLocal) {
    return origin.kind == CallOrigin::Kind::kLocal;
  }
  return origin.kind == CallOrigin::Kind::kRemote && glob_matches(context.url_pattern, origin.url);
}

bool grant_applies(const acl::CommandGrant& grant, const CallSite& caller) {
  const bool place = any_matches(grant.windows, caller.window) ||
                     any_matches(grant.webviews, caller.webview);
  return place && admits(grant.context, caller.origin);
}

Error refusal(std::string_view command_key) {
  return Error(fmt::format("Command {} not allowed by ACL", command_key), ErrorKind::kInvalidInput);
}

}  // namespace

Result<CommandPermit> ShellAuthority::check(std::string_view command_key,
                                            const CallSite& caller) const {
  const std::string key(command_key);
  if (access_.denied_commands.contains(key)) return std::unexpected(refusal(command_key));
  auto allowed = access_.allowed_commands.find(key);
  if (allowed == access_.allowed_commands.end()) return std::unexpected(refusal(command_key));
  CommandPermit permit;
  bool granted = false;
  for (const acl::CommandGrant& grant : allowed->second) {
    if (!grant_applies(grant, caller)) continue;
    granted = true;
    if (grant.scope_id) {
      auto scope = access_.command_scopes.find(*grant.scope_id);
      if (scope != access_.command_scopes.end()) permit.scopes.push_back(scope->second);
    }
  }
  if (!granted) return std::unexpected(refusal(command_key));
  return permit;
}

}  // namespace zarvo::shell
