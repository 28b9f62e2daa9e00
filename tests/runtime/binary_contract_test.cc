/*
 * Pins where bundled sidecar programs and the llama library are looked for, and in what order. One
 * test compares the plain candidate list; the others build a small app bundle in a scratch folder
 * and add files step by step, from the least preferred place to the most preferred. Each new file
 * must take over the result, so the order of the touch calls is part of the test.
 */
#include "runtime/binary_contract.h"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/host.h"
#include "test_support.h"

namespace zarvo::runtime {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using Paths = std::vector<fs::path>;

// Creates missing parent folders first, since opening an output stream does not create them.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

TEST(BinaryContractTest, ExpectedNameCarriesTheHostTriple) {
  EXPECT_EQ(expected_sidecar_binary_name("llama-server"),
            "llama-server-" + std::string(platform::host_triple()));
}

TEST(BinaryContractTest, CandidatesOfAResourcesRootAndAPlainRoot) {
  const fs::path r = "/app/Contents/Resources";
  const fs::path e = "/app/Contents/MacOS";
  const std::string name = "llama-server-T";
  // A Contents/Resources root also yields its sibling MacOS folder, with the plain name ahead of
  // the suffixed one. A root of another shape, such as /opt/x, gives just the three binaries
  // folders. Roots are finished one after the other.
  EXPECT_EQ(sidecar_search_candidates_from_roots(storage::BundlePathRoots({r, "/opt/x"}),
                                                 "llama-server", name),
            (Paths{e / "llama-server", e / name, r / "binaries/llama" / name,
                   r / "binaries/ffmpeg" / name, r / "binaries" / name,
                   "/opt/x/binaries/llama/" + name, "/opt/x/binaries/ffmpeg/" + name,
                   "/opt/x/binaries/" + name}));
}

class ResolveTest : public ::testing::Test {
 protected:
  // Must stay the first member: the paths and the app handle below are initialized from it in
  // declaration order.
  ScratchDir dir_;
  fs::path resources_ = dir_.path() / "Contents" / "Resources";
  fs::path data_ = dir_.path() / "data";
  platform::shell::AppHandle app_ = platform::shell::AppHandle::for_test(
      {.app_data = data_, .resource = resources_});
  std::string name_ = expected_sidecar_binary_name("llama-server");
};

TEST_F(ResolveTest, PlainNameInTheExecutableFolderWinsAndDirectoriesAreSkipped) {
  EXPECT_EQ(resolve_spawnable_sidecar_path(app_, "llama-server"), std::nullopt);
  // This path ranks above the file made next, so a check for mere existence would return the
  // folder.
  fs::create_directories(resources_ / "binaries" / "llama" / name_);  // a folder, skipped
  touch(resources_ / "binaries" / name_);
  EXPECT_EQ(resolve_spawnable_sidecar_path(app_, "llama-server"),
            resources_ / "binaries" / name_);
  touch(dir_.path() / "Contents" / "MacOS" / "llama-server");
  EXPECT_EQ(resolve_spawnable_sidecar_path(app_, "llama-server"),
            dir_.path() / "Contents" / "MacOS" / "llama-server");
}

TEST_F(ResolveTest, NoResourceFolderMeansNothingFound) {
  auto bare = platform::shell::AppHandle::for_test({});
  EXPECT_EQ(resolve_spawnable_sidecar_path(bare, "llama-server"), std::nullopt);
  EXPECT_EQ(resolve_llama_library_path(bare, true, "libllama.so"), std::nullopt);
}

TEST_F(ResolveTest, LibrarySearchesThePackageThenAppDataOutsideReleaseBuilds) {
  // The first argument to match is the release flag: with true the copy in app data is ignored,
  // with false it is a fallback. The result is the folder holding the library, not the library
  // file.
  touch(data_ / "binaries" / "libllama.so");
  EXPECT_EQ(resolve_llama_library_path(app_, true, "libllama.so"), std::nullopt);
  EXPECT_EQ(resolve_llama_library_path(app_, false, "libllama.so"), data_ / "binaries");
  touch(resources_ / "binaries" / "libllama.so");
  EXPECT_EQ(resolve_llama_library_path(app_, false, "libllama.so"), resources_ / "binaries");
  // The llama subfolder ranks above binaries itself, where a copy already lies.
  touch(resources_ / "binaries" / "llama" / "libllama.so");
  EXPECT_EQ(resolve_llama_library_path(app_, true, "libllama.so"),
            resources_ / "binaries" / "llama");
}

}  // namespace
}  // namespace zarvo::runtime
