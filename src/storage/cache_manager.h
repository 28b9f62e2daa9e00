// A small cache of JSON documents, one file per key in the active workspace's
// cache folder, for records derived from input files that rarely change.
// Keys come from generate_key; a miss only means recomputing the record.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json/dump.h"
#include "base/result.h"
#include "base/json/reader.h"

namespace zarvo::platform::shell {
class AppHandle;
}

namespace zarvo::storage {

class CacheManager {
 public:
  // Uses the active workspace's cache folder, creating it when missing.
  // Errors: the workspace lookup's message, or "Failed to create cache dir: {}".
  static Result<CacheManager> create(const platform::shell::AppHandle& app);
  // A cache over any folder (which must exist for writes to succeed).
  explicit CacheManager(std::filesystem::path cache_dir) : cache_dir_(std::move(cache_dir)) {}

  // SHA-256 hex of "<path>|<mtime ms>|<size>" for the file at `path` (links
  // followed); fails with the system's text when its metadata is unreadable.
  static Result<std::string> generate_key(const std::filesystem::path& path);

  // The record stored under `key`; nothing when the file is missing,
  // unreadable, not UTF-8 or not exactly one JSON value of type T (read with
  // the strict reader: an ADL read_json(ValueReader&, T&) or a built-in type).
  template <typename T>
  std::optional<T> get_json(std::string_view key) const {
    std::optional<std::string> text = get_text(key);
    if (!text) return std::nullopt;
    Result<T> value = json::from_str<T>(*text);
    if (!value) return std::nullopt;
    return std::move(*value);
  }

  // Stores `value` as compact JSON (converted through nlohmann's to_json),
  // creating or truncating the file; no temporary file, no sync.
  template <typename T>
  Status set_json(std::string_view key, const T& value) const {
    std::string text;
    try {
      text = json::dump(nlohmann::ordered_json(value));
    } catch (const std::exception& e) {
      return make_error(e.what(), ErrorKind::kInvalidInput);
    }
    return set_text(key, text);
  }

  // The untyped forms behind get_json and set_json.
  std::optional<std::string> get_text(std::string_view key) const;
  Status set_text(std::string_view key, std::string_view compact_json) const;

  std::filesystem::path entry_path(std::string_view key) const;
  const std::filesystem::path& cache_dir() const { return cache_dir_; }

 private:
  std::filesystem::path cache_dir_;
};

}  // namespace zarvo::storage
