/*
 * Checks how paths to bundled files are built: each root is joined with each name, and a path
 * equal to an earlier one is dropped. Equality goes by path components and never looks at the
 * disk. Other tests derive the executable folder from the resource folder and take the roots from
 * an app handle.
 */
#include "storage/bundle_paths.h"

#include <gtest/gtest.h>

#include "platform/shell/app_handle.h"

namespace zarvo::storage {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

TEST(BundlePathsTest, CandidatesWithoutRepeats) {
  struct Case {
    const char* label;
    Paths roots;
    std::vector<std::string> names;
    Paths expected;
  };
  // Of several spellings of one path the first is kept: under /R, "a/./b", "a/b/" and "./a/b"
  // yield only /R/a/./b.
  const Case cases[] = {
      {"same name twice", {"/R"}, {"binaries/x", "binaries/x"}, {"/R/binaries/x"}},
      {"doubled separator", {"/R"}, {"a//b", "a/b"}, {"/R/a//b"}},
      // Joined under a root, a leading "./" is no longer first, so it drops.
      {"dot component and trailing slash", {"/R"}, {"a/./b", "a/b/", "./a/b"}, {"/R/a/./b"}},
      {"leading dot kept in a relative root", {"./R", "R"}, {"x"}, {"./R/x", "R/x"}},
      {"absolute name replaces roots", {"/R1", "/R2"}, {"/opt/x"}, {"/opt/x"}},
      {"roots outer, names inner", {"/R1", "/R2"}, {"a", "b"},
       {"/R1/a", "/R1/b", "/R2/a", "/R2/b"}},
      {"no roots", {}, {"a"}, {}},
      {"no names", {"/R"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(BundlePathRoots(c.roots).candidate_paths(c.names), c.expected);
  }
}

TEST(BundlePathsTest, PathEquality) {
  EXPECT_TRUE(paths_equal("a/b", "a//b"));
  EXPECT_TRUE(paths_equal("a/b", "a/./b"));
  // std::filesystem's own == tells these two apart, because a trailing slash adds an empty last
  // component.
  EXPECT_TRUE(paths_equal("a/b", "a/b/"));
  EXPECT_FALSE(paths_equal("./a/b", "a/b"));
  EXPECT_FALSE(paths_equal("/a/b", "a/b"));
  // ".." is not resolved: if a is a symbolic link, a/.. need not be the folder that holds it.
  EXPECT_FALSE(paths_equal("a/../b", "b"));
  EXPECT_FALSE(paths_equal("A/b", "a/b"));
}

TEST(BundlePathsTest, ExecutableFolderFromResourceFolder) {
  using Opt = std::optional<fs::path>;
  EXPECT_EQ(bundle_executable_dir_from_resource_dir("/Applications/App.app/Contents/Resources"),
            Opt("/Applications/App.app/Contents/MacOS"));
  // The trailing slash is ignored, so the component replaced by MacOS is still Resources.
  EXPECT_EQ(bundle_executable_dir_from_resource_dir("/build/bundle/Contents/Resources/"),
            Opt("/build/bundle/Contents/MacOS"));
  // Neither the root nor an empty path has a last component to replace, so there is no result.
  EXPECT_EQ(bundle_executable_dir_from_resource_dir("/"), std::nullopt);
  EXPECT_EQ(bundle_executable_dir_from_resource_dir(""), std::nullopt);
  EXPECT_EQ(bundle_executable_dir_from_resource_dir("Resources"), Opt("MacOS"));
  EXPECT_EQ(bundle_executable_dir_from_resource_dir("/Resources"), Opt("/MacOS"));
}

TEST(BundlePathsTest, RootsFromTheShell) {
  auto app = platform::shell::AppHandle::for_test({.resource = "/b/Contents/Resources"});
  // The resource folder is the only root here; its MacOS sibling is not added.
  EXPECT_EQ(BundlePathRoots::from_app(app).candidate_paths({"binaries/ffmpeg/ffmpeg"}),
            Paths{"/b/Contents/Resources/binaries/ffmpeg/ffmpeg"});
  // Without a resource folder the root list is empty, which is not an error.
  auto none = platform::shell::AppHandle::for_test({});
  EXPECT_TRUE(BundlePathRoots::from_app(none).roots().empty());
  EXPECT_TRUE(BundlePathRoots::from_app(none).candidate_paths({"a"}).empty());
}

}  // namespace
}  // namespace zarvo::storage
