/*
 * Checks where a workspace keeps its files and which folders are made for it. The calls for the
 * active workspace set up the registry and the folders on the way, so they work on an empty data
 * directory, and one folder that cannot be made fails them. ensure_workspace_dirs instead needs a
 * registry that is already there. Several tests write the registry as raw JSON before the first
 * call, so parsing and trimming are covered too.
 */
#include "storage/workspace_paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/app_fixture.h"
#include "storage/workspace_registry.h"

namespace zarvo::storage {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::TestApp;
using testing::entries;
using testing::read_text;
using testing::write_text;

// Kept in sorted order, because entries() returns sorted names and vectors compare by position.
const std::vector<std::string> kFolders = {"cache", "faces", "lancedb", "originals", "temp"};

std::string two_workspaces(const std::string& active, const std::string& external_root_json) {
  // external_root_json goes in as it is, so the caller brings the quotes and escapes. active
  // should be "local" or "ext" to name one of the two entries.
  return "{\"version\":2,\"migrationVersion\":2,\"activeWorkspaceId\":\"" + active +
         "\",\"workspaces\":["
         "{\"id\":\"local\",\"name\":\"L\",\"createdAt\":\"c\",\"updatedAt\":\"u\"},"
         "{\"id\":\"ext\",\"name\":\"E\",\"createdAt\":\"c\",\"updatedAt\":\"u\","
         "\"storageKind\":\"external\",\"storageRoot\":" +
         external_root_json + "}]}";
}

TEST(WorkspacePathsTest, EmptyDataDirectoryGivesTheDefaultWorkspacePaths) {
  TestApp t;
  const fs::path root = t.workspaces() / "default";
  EXPECT_EQ(*active_workspace_db_path(t.app()), root / "zarvo.db");
  EXPECT_EQ(*active_workspace_lancedb_dir(t.app()), root / "lancedb");
  EXPECT_EQ(*active_workspace_cache_dir(t.app()), root / "cache");
  EXPECT_EQ(*active_workspace_root(t.app()), root);
  EXPECT_EQ(*get_active_workspace_id(t.app()), "default");
  EXPECT_EQ(entries(root), kFolders);  // no database file is created
  EXPECT_TRUE(fs::exists(t.registry()));
}

TEST(WorkspacePathsTest, RepeatedCallsLeaveTheLayoutUnchanged) {
  TestApp t;
  auto first = active_workspace_cache_dir(t.app());
  // The file must survive the second call, which shows that an existing folder is kept and not
  // made anew.
  write_text(*first / "entry.json", "{}");
  EXPECT_EQ(active_workspace_cache_dir(t.app()), first);
  EXPECT_EQ(read_text(*first / "entry.json"), "{}");
  EXPECT_EQ(entries(t.workspaces() / "default"), kFolders);
}

TEST(WorkspacePathsTest, ExternalRootIsTrimmedAndCreated) {
  TestApp t;
  const fs::path ext = t.scratch() / "volume" / "library";
  // The backslash and n are a JSON escape here, so the stored root decodes to two blanks, the path
  // and a newline.
  write_text(t.registry(), two_workspaces("ext", "\"  " + ext.string() + "\\n\""));
  auto root = active_workspace_root(t.app());
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(*root, ext);
  EXPECT_EQ(entries(ext), kFolders);
  EXPECT_EQ(entries(t.workspaces() / "local"), kFolders);
}

TEST(WorkspacePathsTest, UncreatableExternalFolderFailsEveryActiveOperation) {
  TestApp t;
  write_text(t.scratch() / "blocker", "a file, not a folder");
  const fs::path ext = t.scratch() / "blocker" / "library";
  // The active workspace is the healthy local one; the other one's folder cannot be made, and that
  // alone fails all three calls.
  write_text(t.registry(), two_workspaces("local", "\"" + ext.string() + "\""));
  auto root = active_workspace_root(t.app());
  ASSERT_FALSE(root);
  EXPECT_THAT(root.error().message(), HasSubstr("Not a directory"));
  EXPECT_FALSE(active_workspace_db_path(t.app()));
  EXPECT_FALSE(get_active_workspace_id(t.app()));
}

TEST(WorkspacePathsTest, WorkspaceRootRules) {
  TestApp t;
  WorkspaceSummary w;
  w.id = "My Library";
  EXPECT_EQ(*workspace_root_from_summary(t.app(), w), t.workspaces() / "My Library");
  // From here on the root comes from storage_root and the id plays no part. An absent value and a
  // blank one give different errors; a relative path is accepted after trimming.
  w.storage_kind = WorkspaceStorageKind::External;
  EXPECT_EQ(workspace_root_from_summary(t.app(), w).error().message(),
            "external workspace missing storage_root");
  w.storage_root = " \t";
  EXPECT_EQ(workspace_root_from_summary(t.app(), w).error().message(),
            "external workspace storage_root cannot be empty");
  w.storage_root = " relative/dir ";
  EXPECT_EQ(*workspace_root_from_summary(t.app(), w), fs::path("relative/dir"));
  // An external root may be anywhere: it is the user's choice of folder.
  w.id = "../not-a-folder-name";
  // The path is expected as written: fs::path compares element by element, so a root resolved to
  // /srv/library would not match.
  w.storage_root = "/srv/media/../library";
  EXPECT_EQ(*workspace_root_from_summary(t.app(), w), fs::path("/srv/media/../library"));
}

TEST(WorkspacePathsTest, EnsureWorkspaceDirsReadsStrictlyAndFindsById) {
  TestApp t;
  auto missing_registry = ensure_workspace_dirs(t.app(), "default");
  ASSERT_FALSE(missing_registry);
  EXPECT_THAT(missing_registry.error().message(), HasSubstr("No such file or directory"));
  ASSERT_TRUE(ensure_initialized(t.app()));
  auto unknown = ensure_workspace_dirs(t.app(), "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "workspace not found");
  EXPECT_FALSE(fs::exists(t.workspaces() / "nope"));
  // Asking again after one folder is removed shows that gaps in an existing layout are filled.
  fs::remove_all(t.workspaces() / "default" / "temp");
  EXPECT_EQ(*ensure_workspace_dirs(t.app(), "default"), t.workspaces() / "default");
  EXPECT_TRUE(fs::is_directory(t.workspaces() / "default" / "temp"));
}

TEST(WorkspacePathsTest, FirstOfEqualIdsCounts) {
  WorkspaceSummary first, second;
  first.id = second.id = "a";
  first.name = "first";
  second.name = "second";
  WorkspaceRegistry r;
  r.workspaces = {first, second};
  EXPECT_EQ((*workspace_from_registry(r, "a"))->name, "first");
  EXPECT_FALSE(workspace_from_registry(r, "A"));
}

TEST(WorkspacePathsTest, SingleComponentRule) {
  // "..x" begins with two dots but is an ordinary name; just the exact names "." and ".." are
  // special.
  for (const char* good : {"default", "My Library", "a.b", "..x", "ünï"}) {
    EXPECT_TRUE(is_single_path_component(good)) << good;
  }
  for (const char* bad : {"", ".", "..", "a/b", "/a", "a/"}) {
    EXPECT_FALSE(is_single_path_component(bad)) << bad;
  }
  // The explicit length 3 keeps the NUL inside the view. Built from the bare literal, the view
  // would end after "a", which is a valid name.
  EXPECT_FALSE(is_single_path_component(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace zarvo::storage
