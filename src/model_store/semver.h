// Semantic versions (major.minor.patch, pre-release, build metadata) with
// Semantic Versioning 2.0.0 precedence; build metadata breaks ties last.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::model_store {

struct SemVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
  std::vector<std::string> build;

  // Strict: no blanks, no leading zeros in numbers, no empty identifiers.
  static std::optional<SemVersion> parse(std::string_view text);
  std::string to_string() const;

  friend std::strong_ordering operator<=>(const SemVersion& a, const SemVersion& b);
  friend bool operator==(const SemVersion& a, const SemVersion& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }
};

}  // namespace zarvo::model_store
