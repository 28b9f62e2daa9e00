// The embedded web interface: lookup, decompression, the request fallbacks
// and the content-security hashes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <algorithm>
#include <string>
#include <vector>

#include "shell/asset_request.h"
#include "shell/embedded_assets.h"
#include "shell/generated.h"
#include "support/files.h"

namespace zarvo::shell {
namespace {

using ::testing::ElementsAre;

std::string text_of(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The path must come without a leading slash. Joining an absolute path onto the folder would
// replace the folder on POSIX systems, which is why callers cut the first character off a key.
std::string dist_file(const std::string& relative) {
  return zarvo::testing::read_file(std::filesystem::path(ZARVO_SHELL_DIST_DIR) / relative);
}

class EmbeddedAssetsTest : public ::testing::Test {
 protected:
  const EmbeddedAssetTable table{generated::asset_table_data()};
};

TEST_F(EmbeddedAssetsTest, KeysNeedTheirLeadingSlash) {
  auto page = table.get("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(text_of(*page), dist_file("index.html"));
  // get() is an exact lookup: it neither adds the slash nor falls back to the entry page. That is
  // left to serve_asset_request.
  EXPECT_FALSE(table.get("index.html").has_value());
  EXPECT_FALSE(table.get("/missing.html").has_value());
}

TEST_F(EmbeddedAssetsTest, EveryEntryIsTheCompressedFileOfTheFrontEndFolder) {
  std::vector<std::string> expected_keys;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(ZARVO_SHELL_DIST_DIR)) {
    if (entry.is_regular_file()) {
      // generic_string() gives forward slashes on every platform, as the keys have.
      expected_keys.push_back(
          "/" + std::filesystem::relative(entry.path(), ZARVO_SHELL_DIST_DIR).generic_string());
    }
  }
  std::sort(expected_keys.begin(), expected_keys.end());
  std::vector<std::string> keys;
  for (const AssetEntry& entry : table.iter()) {
    SCOPED_TRACE(entry.key);
    keys.emplace_back(entry.key);
    EXPECT_TRUE(entry.key.starts_with("/"));
    auto body = brotli_decompress(entry.compressed);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(text_of(*body), dist_file(std::string(entry.key.substr(1))));
  }
  // Only the expected list was sorted, so this also requires the table itself to be in byte order,
  // with no file missing, extra or listed twice.
  EXPECT_EQ(keys, expected_keys);
  // Matches the entry script by its eight-character suffix, as in "index-B7x2kQ9a.js". Exactly one
  // match means that no script of an earlier build was left in the folder.
  const std::regex script(R"(/assets/index-[A-Za-z0-9_-]{8}\.js)");
  EXPECT_EQ(std::count_if(keys.begin(), keys.end(), [&](auto& k) { return std::regex_match(k, script); }), 1);
}

TEST_F(EmbeddedAssetsTest, RequestsFallBackToTheEntryPage) {
  const std::string page = dist_file("index.html");
  // These cover the root, an empty path, two page routes without a file, and the entry page
  // itself. The type is that of the page served, not one guessed from the requested path.
  for (const char* path : {"/", "", "/assets/MainApp", "/library/videos/42", "/index.html"}) {
    SCOPED_TRACE(path);
    auto served = serve_asset_request(table, path);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, "/index.html");
    EXPECT_EQ(text_of(served->body), page);
    EXPECT_EQ(served->content_type, "text/html");
  }
  // Shows that the route above was answered by the root entry page, as neither an .html file nor
  // an index.html exists under its name.
  EXPECT_FALSE(table.get("/assets/MainApp").has_value());
  EXPECT_FALSE(table.get("/assets/MainApp.html").has_value());
  EXPECT_FALSE(table.get("/assets/MainApp/index.html").has_value());
}

TEST_F(EmbeddedAssetsTest, AssetsAreServedAsStoredWithTheirTypes) {
  struct Case {
    const char* path;
    const char* key;
    const char* type;
  } cases[] = {
      {"/assets/index-B7x2kQ9a.js", "/assets/index-B7x2kQ9a.js", "text/javascript"},
      {"/assets/index%2DB7x2kQ9a.js/", "/assets/index-B7x2kQ9a.js", "text/javascript"},
      {"icon.png", "/icon.png", "image/png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto served = serve_asset_request(table, c.path);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(text_of(served->body), dist_file(std::string(c.key).substr(1)));
    EXPECT_EQ(served->content_type, c.type);
  }
}

// One trailing slash is dropped, a leading one is ensured, and percent escapes are decoded. So
// "/a//" keeps one slash and becomes "/a/", while broken escapes such as "%zz" and "%4" stay as
// written. The byte FF is not valid UTF-8 and becomes the three bytes EF BF BD of the replacement
// character.
TEST(AssetRequest, KeysFromRequestPaths) {
  struct Case {
    std::string_view path;
    std::string key;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"index.html", "/index.html"},
      {"/a%20b/", "/a b"},
      {"/a//", "/a/"},
      {"/%zz%4", "/%zz%4"},
      {"/%FF.js", "/\xEF\xBF\xBD.js"},
  };
  for (const Case& c : cases) EXPECT_EQ(asset_key_for_request(c.path), c.key) << c.path;
}

// The PNG signature outweighs the .bin extension, but .svg outweighs even PNG bytes. The extension
// is matched without regard to case, and a name without one gets the generic binary type.
TEST(AssetRequest, ContentTypeFromBytesThenExtension) {
  const std::vector<uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0};
  const std::vector<uint8_t> text{'<', 's', 'v', 'g', '>'};
  EXPECT_EQ(asset_content_type("/a.bin", png), "image/png");
  EXPECT_EQ(asset_content_type("/a.svg", png), "image/svg+xml");
  EXPECT_EQ(asset_content_type("/a.svg", text), "image/svg+xml");
  EXPECT_EQ(asset_content_type("/a.CSS", text), "text/css");
  EXPECT_EQ(asset_content_type("/a", text), "application/octet-stream");
}

// A table made here: one good stream and three damaged ones.
class DamagedAssetsTest : public ::testing::Test {
 protected:
  static std::vector<uint8_t> good_stream() {
    // The generated table's own stream of the entry page.
    for (const AssetEntry& e : EmbeddedAssetTable(generated::asset_table_data()).iter()) {
      if (e.key == "/index.html") return {e.compressed.begin(), e.compressed.end()};
    }
    // An empty result stands for a missing entry page; the size check in SetUp() turns it into a
    // failure.
    return {};
  }

  void SetUp() override {
    good_ = good_stream();
    // Must come before the cut below: end() - 4 is undefined on a vector of fewer than four bytes.
    ASSERT_GT(good_.size(), 8u);
    truncated_.assign(good_.begin(), good_.end() - 4);
    // A complete stream with one byte after it, so the decoder has to check that it used up its
    // whole input.
    trailing_ = good_;
    trailing_.push_back(0x00);
    // Listed in key order, as the generated table is. Keep that order when adding an entry.
    entries_ = {
        AssetEntry{"/corrupt", garbage_},
        AssetEntry{"/good", good_},
        AssetEntry{"/trailing", trailing_},
        AssetEntry{"/truncated", truncated_},
    };
  }

  std::vector<uint8_t> good_;
  std::vector<uint8_t> garbage_{0xff, 0xff, 0xff, 0xff, 0x13, 0x37, 0x00, 0x42};
  std::vector<uint8_t> truncated_;
  std::vector<uint8_t> trailing_;
  std::vector<AssetEntry> entries_;
};

TEST_F(DamagedAssetsTest, DamagedStreamsGiveNothing) {
  EmbeddedAssetTable table(EmbeddedAssetTableData{entries_, {}, {}});
  EXPECT_TRUE(table.get("/good").has_value());
  for (const char* key : {"/corrupt", "/truncated", "/trailing"}) {
    EXPECT_FALSE(table.get(key).has_value()) << key;
  }
  // Without an entry page there is nothing to fall back to.
  auto served = serve_asset_request(table, "/corrupt");
  // The key exists but its stream doesn't decode, so the request goes on to the fallbacks like one
  // for a missing file and ends as not found.
  ASSERT_FALSE(served.has_value());
  EXPECT_TRUE(served.error().is(ErrorKind::kNotFound));
}

// Covers the entry page, the root, a script and an unknown path. An inline script or style that
// brings a hash into the generated table would show up here.
TEST(CspHashes, EmptyForEveryPageOfThisProgram) {
  EmbeddedAssetTable table(generated::asset_table_data());
  for (const char* page : {"/index.html", "/", "/assets/index-B7x2kQ9a.js", "/missing"}) {
    EXPECT_TRUE(table.csp_hashes(page).empty()) << page;
  }
}

TEST(CspHashes, GlobalHashesComeBeforeThePagesOwn) {
  const CspHash global[] = {{CspHash::Directive::kScript, "'sha256-g'"}};
  const CspHash page_a[] = {{CspHash::Directive::kStyle, "'sha256-a'"}};
  // The second page has an entry but no hashes of its own, while "/c.html" below has no entry at
  // all and still gets the global hash.
  const PageCspHashes pages[] = {{"/a.html", page_a}, {"/b.html", {}}};
  EmbeddedAssetTable table(EmbeddedAssetTableData{{}, global, pages});
  // ElementsAre fixes the order as well as the content, so the global hash has to come first.
  EXPECT_THAT(table.csp_hashes("/a.html"), ElementsAre(global[0], page_a[0]));
  EXPECT_THAT(table.csp_hashes("/c.html"), ElementsAre(global[0]));
}

}  // namespace
}  // namespace zarvo::shell
