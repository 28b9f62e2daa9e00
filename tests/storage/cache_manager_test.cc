/*
 * Exercises a cache that keeps each value as a JSON file named after its key in one folder. Values
 * pass through to_json on the way out and read_json on the way back. Content that cannot be read
 * as the expected type counts as a miss, while failed writes and failed key generation return the
 * system's error. Keys are digests of a source file's path, modification time and size, so a
 * changed file gets a new key.
 */
#include "storage/cache_manager.h"

#include <sys/stat.h>
#include <utime.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/hash.h"
#include "storage/app_fixture.h"

namespace zarvo::storage {
namespace {

namespace fs = std::filesystem;
using testing::TestApp;
using testing::read_text;
using testing::write_text;

// A record shaped like the media tools' quick metadata.
struct Meta {
  std::string codec;
  double duration = 0;
  std::optional<int64_t> width;
  bool operator==(const Meta&) const = default;
};

json::ReadStatus read_json(json::ValueReader& reader, Meta& out) {
  // codec and duration must be present; only width may be missing, which the "required key absent"
  // case below depends on.
  return reader.read_record("Meta", out, [](json::ObjectReader& r, Meta& m) {
    r.field("codec", m.codec);
    r.field("duration", m.duration);
    r.optional("width", m.width);
  });
}

void to_json(nlohmann::ordered_json& j, const Meta& m) {
  // ordered_json keeps insertion order, so the stored text can be compared exactly. An absent
  // width is written as null.
  j = nlohmann::ordered_json{{"codec", m.codec}, {"duration", m.duration}, {"width", nullptr}};
  if (m.width) j["width"] = *m.width;
}

void set_mtime(const fs::path& path, time_t seconds) {
  utimbuf times{seconds, seconds};
  ::utime(path.c_str(), &times);
}

TEST(CacheManagerTest, CreatesTheActiveWorkspaceCacheFolder) {
  TestApp t;
  auto cache = CacheManager::create(t.app());
  ASSERT_TRUE(cache) << cache.error().message();
  EXPECT_EQ(cache->cache_dir(), t.workspaces() / "default" / "cache");
  // Removes the folder so that the second create has to make it again, not just find it.
  fs::remove_all(cache->cache_dir());
  auto again = CacheManager::create(t.app());
  ASSERT_TRUE(again);
  EXPECT_TRUE(fs::is_directory(again->cache_dir()));
}

TEST(CacheManagerTest, SetThenGetAndMisses) {
  TestApp t;
  CacheManager cache(t.scratch());
  const Meta meta{"h264", 12.5, 1920};
  ASSERT_TRUE(cache.set_json("k1", meta));
  EXPECT_EQ(read_text(t.scratch() / "k1.json"), R"({"codec":"h264","duration":12.5,"width":1920})");
  EXPECT_EQ(cache.get_json<Meta>("k1"), meta);

  // The "second value" case starts with a complete record; the extra {} after it still makes the
  // whole file a miss.
  const std::pair<const char*, std::string> misses[] = {
      {"missing key", ""},
      {"empty file", ""},
      {"required key absent", R"({"codec":"h264"})"},
      {"second value", R"({"codec":"h264","duration":1} {})"},
      {"not UTF-8", "{\"codec\":\"\xff\",\"duration\":1}"},
      {"wrong type", R"({"codec":"h264","duration":"long"})"},
  };
  for (const auto& [label, content] : misses) {
    SCOPED_TRACE(label);
    if (std::string_view(label) != "missing key") write_text(t.scratch() / "bad.json", content);
    // "none" is never written, while "bad" is overwritten for each of the other cases.
    EXPECT_EQ(cache.get_json<Meta>(std::string_view(label) == "missing key" ? "none" : "bad"),
              std::nullopt);
  }
}

TEST(CacheManagerTest, WriteFailureIsTheSystemsText) {
  TestApp t;
  // The constructor accepts a folder that does not exist; the error appears only on writing.
  CacheManager cache(t.scratch() / "gone");
  auto status = cache.set_json("k", Meta{});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "No such file or directory (os error 2)");
}

TEST(CacheManagerTest, KeysFollowPathTimeAndSize) {
  TestApp t;
  const fs::path file = t.scratch() / "clip.mp4";
  write_text(file, "");
  set_mtime(file, 0);
  EXPECT_EQ(*CacheManager::generate_key(file), base::sha256_hex(file.string() + "|0|0"));

  write_text(file, "abc");
  // Set after the write, because writing moves the modification time to now.
  set_mtime(file, 1700000000);
  const std::string key = *CacheManager::generate_key(file);
  // The time enters the key in milliseconds, so 1700000000 seconds becomes 1700000000000; 3 is the
  // size of "abc".
  EXPECT_EQ(key, base::sha256_hex(file.string() + "|1700000000000|3"));
  set_mtime(file, 1700000001);
  EXPECT_NE(*CacheManager::generate_key(file), key);

  const fs::path copy = t.scratch() / "copy.mp4";
  fs::copy_file(file, copy);
  // The copy now matches the file in size and time, so only the path can make the keys differ.
  set_mtime(copy, 1700000001);
  EXPECT_NE(*CacheManager::generate_key(copy), *CacheManager::generate_key(file));

  auto missing = CacheManager::generate_key(t.scratch() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST(CacheManagerTest, TimeBeforeTheEpochCountsAsZero) {
  TestApp t;
  const fs::path file = t.scratch() / "old.mp4";
  write_text(file, "x");
  // Five seconds before the epoch gives the same 0 as the epoch itself, not a negative number.
  set_mtime(file, -5);
  EXPECT_EQ(*CacheManager::generate_key(file), base::sha256_hex(file.string() + "|0|1"));
}

}  // namespace
}  // namespace zarvo::storage
