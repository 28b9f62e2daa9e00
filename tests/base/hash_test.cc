/*
 * Tests SHA-256 and SHA-384 through three routes: one-shot functions, the incremental Hasher and
 * file hashing. Published digests anchor the one-shot functions, which then serve as the reference
 * for files and for a moved Hasher. File tests run in a fixture that gives each test its own
 * temporary directory.
 */
#include "base/hash.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/uuid.h"

namespace zarvo::base {
namespace {

namespace fs = std::filesystem;

TEST(Sha, KnownVectors) {
  struct Case {
    std::string input;
    const char* sha256;
    const char* sha384;
  };
  const Case cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "3391fdddfc8dc7393707a65b1b4709397cf8b1d162af05abfe8f450de5f36bc6b0455a8520bc4e6f5fe95b1fe3c8452b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sha256_hex(c.input), c.sha256) << c.input;
    EXPECT_EQ(sha384_hex(c.input), c.sha384) << c.input;
    // The same content as a byte vector must give the same digest as the string.
    const std::vector<uint8_t> bytes(c.input.begin(), c.input.end());
    EXPECT_EQ(sha256_hex(bytes), c.sha256);
    EXPECT_EQ(sha384_hex(bytes), c.sha384);
  }
}

TEST(Sha, BinaryInputWithNulBytes) {
  // The explicit length keeps the NUL and the "b" after it; a plain literal would stop at "a".
  const std::string with_nul("a\0b", 3);
  EXPECT_NE(sha256_hex(with_nul), sha256_hex("a"));
  EXPECT_EQ(sha256_hex(with_nul), sha256_hex(std::vector<uint8_t>{'a', 0, 'b'}));
}

TEST(Hasher, PiecewiseUpdatesMatchOneShot) {
  Hasher hasher(HashAlgorithm::kSha256);
  const std::string thousand(1000, 'a');
  // A thousand updates of a thousand letters make the well-known test message of one million "a".
  for (int i = 0; i < 1000; ++i) hasher.update(thousand);
  EXPECT_EQ(hasher.finish_hex(),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  Hasher split(HashAlgorithm::kSha384);
  split.update("ab");
  // An empty update between two others must be accepted.
  split.update("");
  split.update(std::vector<uint8_t>{'c'});
  EXPECT_EQ(split.finish_bytes().size(), 48u);

  Hasher moved_from(HashAlgorithm::kSha384);
  moved_from.update("a");
  // The move takes the running state along: "a" was hashed before it and "bc" after, so the digest
  // is that of "abc".
  Hasher moved = std::move(moved_from);
  moved.update("bc");
  EXPECT_EQ(moved.finish_hex(), sha384_hex("abc"));
}

class HashFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part of the name keeps tests that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("zarvo-hash-" + uuid_v4_simple());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& content) {
    const fs::path path = dir_ / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller hashes it.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path dir_;
};

TEST_F(HashFileTest, MatchesInMemoryDigestAcrossChunkBoundaries) {
  // Sizes around the 1 MiB read chunk: below, exactly two chunks, between.
  for (std::size_t size : {std::size_t{0}, std::size_t{1000000}, std::size_t{2} << 20,
                           (std::size_t{5} << 20) / 2}) {
    std::string content(size, '\0');
    // The pattern repeats after 251 bytes, which does not divide 1 MiB. Successive chunks
    // therefore differ, and a chunk that was repeated or swapped would change the digest.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 31 % 251);
    const fs::path path = write("f" + std::to_string(size), content);
    EXPECT_EQ(hash_file_hex(path, HashAlgorithm::kSha256).value(), sha256_hex(content)) << size;
    EXPECT_EQ(hash_file_hex(path, HashAlgorithm::kSha384).value(), sha384_hex(content)) << size;
  }
}

TEST_F(HashFileTest, MissingFileAndDirectoryAreIoErrors) {
  Result<std::string> missing = hash_file_hex(dir_ / "absent", HashAlgorithm::kSha256);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ErrorKind::kIo));
  EXPECT_NE(missing.error().message().find("absent"), std::string::npos);

  // On POSIX a directory can be opened for reading and fails just when it is read, so this reaches
  // a different failure from the absent file.
  Result<std::string> directory = hash_file_hex(dir_, HashAlgorithm::kSha256);
  ASSERT_FALSE(directory.has_value());
  EXPECT_TRUE(directory.error().is(ErrorKind::kIo));
}

}  // namespace
}  // namespace zarvo::base
