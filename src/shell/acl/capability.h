// The capability: which windows' pages get which permissions. Resolving it
// against the manifests table gives the allowed-commands table the shell's
// authority checks every page call against.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/acl/records.h"

namespace zarvo::shell::acl {

// One granted permission or set, optionally with a scope of the capability's
// own that is added to the permission's scope.
struct CapabilityEntry {
  std::string reference;  // "default", "app-default", "core:window:allow-center", "shell:allow-open"
  std::optional<AclValueList> scope_allow;
  std::optional<AclValueList> scope_deny;

  friend bool operator==(const CapabilityEntry&, const CapabilityEntry&) = default;
};

struct Capability {
  std::string identifier;
  std::string description;
  bool local = true;
  std::vector<std::string> remote_urls;  // page patterns, when not local
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<CapabilityEntry> permissions;

  friend bool operator==(const Capability&, const Capability&) = default;
};

// Reads a capability file: identifier, description, local, remote_urls,
// windows, webviews and permissions (a text, or an object with
// "identifier" and optional "allow"/"deny" scope lists).
Result<Capability> parse_capability(std::string_view text);

// Works the capability out against `manifests`. A reference is bare for the
// application manifest ("app-default"), "core:<id>" for the "core" manifest,
// "core:<plugin>:<id>" for a built-in plugin and "<plugin>:<id>" otherwise;
// "default" names a manifest's default set. Each entry that carries a scope
// (its own or its permissions') gets the next command-scope id, from 1.
// Fails on a reference that names no manifest, permission or set.
Result<ResolvedAccess> resolve_capability(const Capability& capability,
                                          const ManifestTable& manifests);

// Opens every default set and permission set of every manifest, so a member
// that names nothing fails at build time even when no capability grants it.
Status validate_manifests(const ManifestTable& manifests);

}  // namespace zarvo::shell::acl
