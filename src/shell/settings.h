// Deployment settings of the desktop shell. These are placeholders of the
// right form; a release build replaces them.
#pragma once

#include <string_view>

namespace zarvo::shell {

// Where the front-end development server listens (loopback only).
inline constexpr std::string_view kDevServerUrl = "http://127.0.0.1:1420";

// The update manifest the desktop application's updater reads. The
// ".example" host can never resolve, so a build that keeps it cannot fetch
// updates by accident.
inline constexpr std::string_view kUpdateEndpoint = "https://updates.zarvo.example/update.json";

// Base64 of a two-line minisign public-key file (comment line, key line).
// The key bytes are a placeholder: no secret key exists for them, so nothing
// verifies against it.
inline constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDAxMDAwMDRGNTY1MjQxNUEgKHNhbXBsZSkKUldSYVFWSldUd0FB"
    "QVFmb245NVlJNGdFRGRsSS96UWdrK0hpdGdiNWRUL2syVHp3bVZjTE1TcVcK";

inline constexpr std::string_view kPackageDescription =
    "Index and search your video library on your own machine";
inline constexpr std::string_view kPackageAuthors = "trevanok";

}  // namespace zarvo::shell
