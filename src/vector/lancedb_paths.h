// Where the vector store lives and how it is opened: the directory's
// "file://" URI, a fresh connection per operation, the check that makes
// a query-side path absolute and canonical, and how the product's tables are
// created.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"
#include "vector/store/store.h"

namespace zarvo::vector {

// "file://" + the path's bytes percent-encoded, "/" and ":" kept. Every byte
// outside the unreserved set is escaped as it is, so the URI reads back to the
// same path even when a folder name is not valid UTF-8.
std::string lancedb_uri(const std::filesystem::path& path);

// Opens (creating when missing) the store in the folder `path`; the error is
// the store's own message.
Result<std::unique_ptr<store::Store>> connect_lancedb_path(const std::filesystem::path& path);
// For queries, read-only: nothing is created or changed, and no write lock is
// waited for. Error: "Failed to connect to LanceDB search store: {}".
Result<std::unique_ptr<store::Store>> connect_lancedb_for_search(const std::filesystem::path& path);

// Refuses a relative path; a path that cannot be inspected comes back as it
// is, any other in canonical form.
Result<std::filesystem::path> normalize_lancedb_search_path(const std::filesystem::path& path);

// Creates table `name`; a video_id column gets a scalar index in the same
// transaction, since searches filter on it (one video's rows are a sliver of
// a table).
Result<store::Table> create_video_table(store::Store& store, std::string_view name,
                                        const store::Schema& schema);

}  // namespace zarvo::vector
