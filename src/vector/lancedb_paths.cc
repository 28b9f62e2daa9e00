#include "vector/lancedb_paths.h"

#include <optional>

#include <fmt/format.h>


namespace zarvo::vector {

std::string lancedb_uri(const std::filesystem::path& path) {
  // The path's own bytes are encoded, not a lossy UTF-8 reading of them: two
  // folders whose names differ only in invalid bytes keep different URIs.
  std::string encoded;
  for (unsigned char c : path.native()) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    // "/" and ":" would be escaped and then restored; keeping them is the same text.
    if (unreserved || c == '/' || c == ':') {
      encoded += static_cast<char>(c);
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  return "file://" + encoded;
}

Result<std::unique_ptr<store::Store>> connect_lancedb_path(const std::filesystem::path& path) {
  // Opened by path: a detour through URI text could only lose information.
  return store::Store::open(path);
}

Result<std::unique_ptr<store::Store>> connect_lancedb_for_search(const std::filesystem::path& path) {
  auto store = store::Store::open(path, store::Access::kReadOnly);
  // A store of an older layout is upgraded by the one writable open it needs.
  if (!store && store.error().is(ErrorKind::kUnavailable)) store = connect_lancedb_path(path);
  return with_context(std::move(store), "Failed to connect to LanceDB search store");
}

Result<std::filesystem::path> normalize_lancedb_search_path(const std::filesystem::path& path) {
  if (!path.is_absolute()) {
    return make_errorf(ErrorKind::kInvalidInput,
                       "LanceDB path must be absolute (refusing to infer from cwd): {}",
                       path.string());
  }
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return path;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) {
    return make_errorf(ErrorKind::kIo, "Failed to canonicalize LanceDB path '{}': {}", path.string(),
                       ec.message());
  }
  return canonical;
}

Result<store::Table> create_video_table(store::Store& store, std::string_view name,
                                        const store::Schema& schema) {
  std::optional<store::Table> created;
  ZARVO_TRY(store.write_transaction([&]() -> Status {
    ZARVO_ASSIGN_OR_RETURN(auto table, store.create_table(name, schema));
    if (schema.has("video_id")) ZARVO_TRY(table.create_scalar_index("video_id"));
    created.emplace(std::move(table));
    return ok();
  }));
  return std::move(*created);
}

}  // namespace zarvo::vector
