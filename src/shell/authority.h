// The shell's runtime authority: the manifests table and the resolved access,
// owned together, and the check every command call from a page goes through.
#pragma once

#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/acl/records.h"

namespace zarvo::shell {

// Where a call comes from.
struct CallOrigin {
  enum class Kind { kLocal, kRemote };
  Kind kind = Kind::kLocal;
  std::string url;  // the page address, for a remote page

  static CallOrigin local() { return {}; }
  static CallOrigin remote(std::string url) { return {Kind::kRemote, std::move(url)}; }
};

struct CallSite {
  std::string window;   // label of the calling window
  std::string webview;  // label of the calling webview
  CallOrigin origin;
};

// What a permitted call receives: the command scopes of the grants that let
// it through (none for a command without scope).
struct CommandPermit {
  std::vector<acl::CommandScope> scopes;
};

class ShellAuthority {
 public:
  ShellAuthority(acl::ManifestTable manifests, acl::ResolvedAccess access)
      : manifests_(std::move(manifests)), access_(std::move(access)) {}

  const acl::ManifestTable& manifests() const { return manifests_; }
  const acl::ResolvedAccess& access() const { return access_; }

  // Refuses a denied key; otherwise keeps the grants whose window (or
  // webview) patterns match the caller and whose context admits its page.
  // Without one the call fails with "Command <key> not allowed by ACL".
  Result<CommandPermit> check(std::string_view command_key, const CallSite& caller) const;

  friend bool operator==(const ShellAuthority&, const ShellAuthority&) = default;

 private:
  acl::ManifestTable manifests_;
  acl::ResolvedAccess access_;
};

}  // namespace zarvo::shell
