// A scratch library database at the current schema and a vector store
// beside it, with shorthands for the face rows the identity tests need.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/console.h"
#include "db/init_schema.h"
#include "db/migration.h"
#include "db/pool.h"
#include "vector/faces/face_embeddings.h"
#include "vector/vector_test_support.h"

namespace zarvo::vector::testing {

// Durability is not under test; without syncs the statements run fast.
inline db::sqlite::ConnectionOptions fast_connection_options(const char* journal_mode) {
  db::sqlite::ConnectionOptions options;
  options.journal_mode = journal_mode;
  options.pragmas = {{"synchronous", "OFF"}};
  return options;
}

// A library database at the current schema, migrated once per process and
// copied for each test.
inline const std::filesystem::path& migrated_library_template() {
  static ScratchDir dir;
  static const std::filesystem::path path = [] {
    const auto file = dir / "template.db";
    auto pool = expect_ok(db::DbPool::create(file, fast_connection_options("DELETE"), {}));
    auto migrations = expect_ok(db::embedded_migrations());
    base::ScopedConsoleCapture console;
    Status status = db::init_schema(pool, migrations);
    EXPECT_TRUE(status) << status.error().message();
    return file;
  }();
  return path;
}

class LibraryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(migrated_library_template(), dir_ / "library.db");
    pool_.emplace(expect_ok(db::DbPool::create(dir_ / "library.db", fast_connection_options("WAL"), {})));
  }

  db::DbPool& pool() { return *pool_; }
  std::filesystem::path store_dir() const { return dir_ / "lancedb"; }

  void video(const std::string& id) {
    expect_ok(pool_->execute("INSERT INTO videos (id, file_path, file_name) VALUES (?, ?, ?)", id,
                             "/v/" + id, id));
  }
  void face(const std::string& id, std::optional<std::string> name) {
    expect_ok(pool_->execute("INSERT INTO faces (id, name) VALUES (?, ?)", id, name));
  }
  // An appearance row and, when `embedding` is not empty, its stored vector.
  void appearance(const std::string& id, const std::string& video_id, double t,
                  std::optional<std::string> face_id, std::optional<double> confidence,
                  std::vector<float> embedding, std::optional<std::string> box = std::nullopt) {
    expect_ok(pool_->execute(
        "INSERT INTO face_appearances (id, video_id, face_id, timestamp, bounding_box, confidence) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        id, video_id, face_id, t, box, confidence));
    if (embedding.empty()) return;
    FaceEmbeddingRecord r;
    r.face_appearance_id = id;
    r.video_id = video_id;
    r.face_id = face_id;
    r.timestamp = t;
    r.embedding = std::move(embedding);
    expect_ok(store_face_embeddings(store_dir(), {r}));
  }

  std::int64_t count(const std::string& sql) { return expect_ok(pool_->fetch_scalar<std::int64_t>(sql)); }
  std::vector<std::string> strings(const std::string& sql) {
    std::vector<std::string> out;
    for (const auto& row : expect_ok(pool_->fetch_all(sql))) {
      out.push_back(expect_ok(row.get<std::optional<std::string>>(std::size_t{0})).value_or("NULL"));
    }
    return out;
  }

  ScratchDir dir_;
  std::optional<db::DbPool> pool_;
};

// A 128-wide embedding pointing along `axis`, optionally tilted towards `tilt`.
inline std::vector<float> face_vector(int axis, int tilt = -1, float amount = 0.0f) {
  std::vector<float> v(128, 0.0f);
  v[static_cast<std::size_t>(axis)] = 1.0f;
  if (tilt >= 0) v[static_cast<std::size_t>(tilt)] = amount;
  return v;
}

}  // namespace zarvo::vector::testing
