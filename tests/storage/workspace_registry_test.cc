/*
 * Checks the life of the registry file: creating it, reading it back, repairing its content,
 * replacing it when damaged, and moving older data into the default workspace. A typical test puts
 * files in place, calls ensure_initialized, and then judges the result by read_registry and by
 * what is on disk. Damage falls into two groups: some parse errors lead to a backup and a default
 * registry, while others are returned and the file stays byte for byte as it was. Each table case
 * builds its own TestApp, so no case sees the files of another.
 */
#include "storage/workspace_registry.h"

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/app_fixture.h"
#include "storage/workspace_paths.h"

namespace zarvo::storage {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::TestApp;
using testing::entries;
using testing::read_text;
using testing::write_text;

// Some damage cases are cut from this text by position, so its key order and its closing "}]}"
// matter: changing either moves the cuts.
constexpr const char* kValid =
    "{\"version\":2,\"migrationVersion\":2,\"activeWorkspaceId\":\"w1\",\"workspaces\":["
    "{\"id\":\"w1\",\"name\":\"One\",\"createdAt\":\"2024-01-01T00:00:00+00:00\","
    "\"updatedAt\":\"2024-01-01T00:00:00+00:00\"}]}";

// The backups set aside next to the registry.
std::vector<fs::path> backups(const fs::path& workspaces) {
  // Matches the whole file name, so registry.json itself is not counted. Directory order is
  // unspecified, which is harmless as long as callers expect at most one backup.
  std::vector<fs::path> out;
  static const std::regex kName(R"(registry\.corrupt-\d+\.json)");
  for (const auto& e : fs::directory_iterator(workspaces)) {
    if (std::regex_match(e.path().filename().string(), kName)) out.push_back(e.path());
  }
  return out;
}

TEST(WorkspaceRegistryTest, FreshDataDirectoryGetsTheDefaultRegistry) {
  TestApp t;
  ASSERT_TRUE(ensure_initialized(t.app()));
  auto registry = read_registry(t.app());
  ASSERT_TRUE(registry) << registry.error().message();
  EXPECT_EQ(registry->version, 2u);
  EXPECT_EQ(registry->migration_version, 2u);
  EXPECT_EQ(registry->active_workspace_id, "default");
  ASSERT_EQ(registry->workspaces.size(), 1u);
  const WorkspaceSummary& w = registry->workspaces[0];
  EXPECT_EQ(w.id, "default");
  EXPECT_EQ(w.name, "Default");
  EXPECT_EQ(w.color, "#4F46E5");
  EXPECT_EQ(w.storage_kind, WorkspaceStorageKind::Local);
  EXPECT_EQ(w.storage_root, std::nullopt);
  // All three times are equal, so a new workspace is stamped from a single reading of the clock.
  EXPECT_EQ(w.created_at, w.updated_at);
  EXPECT_EQ(w.last_opened_at, w.created_at);
  // The fraction of a second may be absent or have 3, 6 or 9 digits, and the offset is written as
  // +00:00, not as Z.
  EXPECT_THAT(w.created_at, ::testing::MatchesRegex(
                                "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                                "(\\.[0-9]{3}|\\.[0-9]{6}|\\.[0-9]{9})?\\+00:00"));
  EXPECT_EQ(entries(t.workspaces() / "default"),
            (std::vector<std::string>{"cache", "faces", "lancedb", "originals", "temp"}));
  // The exact listing also rules out a leftover temporary file or a backup from a first start.
  EXPECT_EQ(entries(t.workspaces()), (std::vector<std::string>{"default", "registry.json"}));
}

TEST(WorkspaceRegistryTest, FileIsPrettyPrintedWithoutTrailingNewline) {
  WorkspaceRegistry r;
  r.version = 2;
  r.migration_version = 3;
  r.active_workspace_id = "a\"b";
  // Values are given in member order. The id needs escaping, the name has non-ASCII letters that
  // must come out unchanged, and the missing color must appear as null instead of being left out.
  r.workspaces.push_back({"a\"b", "Ünï", std::nullopt, "c", "u", "o", WorkspaceStorageKind::External,
                          "/mnt/x"});
  EXPECT_EQ(registry_to_json(r),
            "{\n"
            "  \"version\": 2,\n"
            "  \"migrationVersion\": 3,\n"
            "  \"activeWorkspaceId\": \"a\\\"b\",\n"
            "  \"workspaces\": [\n"
            "    {\n"
            "      \"id\": \"a\\\"b\",\n"
            "      \"name\": \"Ünï\",\n"
            "      \"color\": null,\n"
            "      \"createdAt\": \"c\",\n"
            "      \"updatedAt\": \"u\",\n"
            "      \"lastOpenedAt\": \"o\",\n"
            "      \"storageKind\": \"external\",\n"
            "      \"storageRoot\": \"/mnt/x\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // Reading the text back must give an equal value, including migration level 3: parsing alone
  // does not restamp numbers, which is left to ensure_initialized.
  auto back = registry_from_json(registry_to_json(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
  // An empty list is written as [] on one line, not spread over two like a filled one.
  r.workspaces.clear();
  EXPECT_THAT(registry_to_json(r), HasSubstr("\"workspaces\": []\n}"));
}

// One damaged file and the outcome it must lead to. error_part is null when recovered is true and
// must be set otherwise, since HasSubstr receives it in that branch.
struct DamageCase {
  const char* label;
  std::string content;
  bool recovered;           // replaced by the default registry after a backup
  const char* error_part;   // otherwise: the read error returned
};

TEST(WorkspaceRegistryTest, RecoveryFromEachKindOfDamage) {
  const std::string valid = kValid;
  // Ends just after the "[" of the workspaces list, so the parser runs out of input where a first
  // element or "]" should come.
  const std::string cut_in_list = valid.substr(0, valid.find('[') + 1);
  // Drops the final "]}", which leaves the list open after one complete workspace.
  const std::string cut_after_object = valid.substr(0, valid.size() - 2);
  const DamageCase cases[] = {
      {"empty file", "", true, nullptr},
      {"blank only", " \n\t\n", true, nullptr},
      {"byte-order mark", "\xEF\xBB\xBF" + valid, true, nullptr},
      {"cut after a colon", "{\"version\":", true, nullptr},
      {"cut after a comma", cut_after_object + ",", true, nullptr},
      {"cut right after the list opens", cut_in_list, true, nullptr},
      {"cut after a complete element", cut_after_object, true, nullptr},
      {"cut inside null", "{\"version\":nu", true, nullptr},
      {"bad first byte", "x", true, nullptr},
      {"bad ident", "nope", true, nullptr},
      {"cut inside a string", valid.substr(0, 60), false, "EOF while parsing a string"},
      {"cut after the brace", "{", false, "EOF while parsing an object"},
      {"cut after a member", "{\"version\":2", false, "EOF while parsing an object"},
      {"cut inside a workspace", cut_in_list + "{\"id\":\"a\"", false,
       "EOF while parsing an object"},
      {"blank line, then junk", "\nx", false, "expected value at line 2 column 1"},
      {"version as text", "{\"version\":\"2\"}", false, "invalid type: string \"2\", expected u32"},
      {"negative version", "{\"version\":-1}", false, "expected u32"},
      {"fractional version", "{\"version\":2.5}", false, "expected u32"},
      {"version too large", "{\"version\":4294967296}", false, "expected u32"},
      {"not an object", "[]", false, "invalid length 0, expected struct WorkspaceRegistry with 4 elements"},
      {"missing workspaces",
       "{\"version\":2,\"migrationVersion\":2,\"activeWorkspaceId\":\"a\"}", false,
       "missing field `workspaces`"},
      {"repeated key", "{\"version\":2,\"version\":2}", false, "duplicate field `version`"},
      {"unknown storage kind",
       "{\"version\":2,\"migrationVersion\":2,\"activeWorkspaceId\":\"a\",\"workspaces\":[{\"id\":"
       "\"a\",\"name\":\"A\",\"createdAt\":\"c\",\"updatedAt\":\"u\",\"storageKind\":\"cloud\"}]}",
       false, "unknown variant `cloud`"},
      {"workspace without name", cut_in_list + "{\"id\":\"a\",\"createdAt\":\"c\"}]}", false,
       "missing field `name`"},
      {"text after the object", valid + "x", false, "trailing characters"},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.label);
    TestApp t;
    write_text(t.registry(), c.content);
    Status status = ensure_initialized(t.app());
    // A failed ASSERT leaves the whole test, so later cases do not run; SCOPED_TRACE names the
    // case that stopped it.
    if (c.recovered) {
      ASSERT_TRUE(status) << status.error().message();
      auto registry = read_registry(t.app());
      ASSERT_TRUE(registry);
      EXPECT_EQ(registry->active_workspace_id, "default");
      auto saved = backups(t.workspaces());
      ASSERT_EQ(saved.size(), 1u);
      EXPECT_EQ(read_text(saved[0]), c.content);  // nothing of the old file is lost
    } else {
      // A returned error must have no side effects: same file content, no backup and no default
      // workspace folder.
      ASSERT_FALSE(status);
      EXPECT_THAT(status.error().message(), HasSubstr(c.error_part));
      EXPECT_EQ(read_text(t.registry()), c.content);
      EXPECT_TRUE(backups(t.workspaces()).empty());
      EXPECT_FALSE(fs::exists(t.workspaces() / "default"));
    }
  }
}

TEST(WorkspaceRegistryTest, LeadingBlankLineBeforeTheObjectParses) {
  TestApp t;
  // Blank space before the object is plain JSON whitespace. The active id "w1" shows that the file
  // was used and not replaced, as the default registry would say "default".
  write_text(t.registry(), std::string("\n") + kValid);
  ASSERT_TRUE(ensure_initialized(t.app()));
  EXPECT_EQ(read_registry(t.app())->active_workspace_id, "w1");
}

// A registry that parses but may need repair. check receives the registry as read back from disk
// after initialisation, not the value held in memory.
struct RepairCase {
  const char* label;
  std::string json;
  std::function<void(const WorkspaceRegistry&)> check;
};

std::string registry_with(const std::string& head, const std::string& workspaces) {
  // head is inserted raw and must not end in a comma, because the comma before "workspaces" is
  // added here.
  return "{" + head + ",\"workspaces\":[" + workspaces + "]}";
}

std::string workspace(const std::string& id, const std::string& extra = "") {
  // extra is appended right after the last member, so it must start with its own comma, as in
  // ",\"future\":true".
  return "{\"id\":\"" + id + "\",\"name\":\"N\",\"createdAt\":\"c\",\"updatedAt\":\"u\"" + extra +
         "}";
}

TEST(WorkspaceRegistryTest, InitialisationRepairsAndRestamps) {
  const std::string head = "\"version\":2,\"migrationVersion\":2,\"activeWorkspaceId\":\"w1\"";
  // Input that parses is repaired in place rather than set aside. The format version is stamped
  // back to 2, while the migration level is raised but not lowered: 0 becomes 2 and 5 stays 5. An
  // active id that names no workspace falls back to the first in the list, so "zz" with w1 and w2
  // gives "w1".
  const RepairCase cases[] = {
      {"newer numbers", registry_with(
           "\"version\":7,\"migrationVersion\":5,\"activeWorkspaceId\":\"w1\"", workspace("w1")),
       [](const WorkspaceRegistry& r) {
         EXPECT_EQ(r.version, 2u);
         EXPECT_EQ(r.migration_version, 5u);
       }},
      {"migration level zero", registry_with(
           "\"version\":2,\"migrationVersion\":0,\"activeWorkspaceId\":\"w1\"", workspace("w1")),
       [](const WorkspaceRegistry& r) { EXPECT_EQ(r.migration_version, 2u); }},
      {"active id names nothing", registry_with(
           "\"version\":2,\"migrationVersion\":2,\"activeWorkspaceId\":\"zz\"",
           workspace("w1") + "," + workspace("w2")),
       [](const WorkspaceRegistry& r) { EXPECT_EQ(r.active_workspace_id, "w1"); }},
      {"no workspaces", registry_with(head, ""),
       [](const WorkspaceRegistry& r) {
         // An empty list gets the default workspace, and the active id has to follow it, since
         // "w1" no longer names anything.
         ASSERT_EQ(r.workspaces.size(), 1u);
         EXPECT_EQ(r.workspaces[0].id, "default");
         EXPECT_EQ(r.active_workspace_id, "default");
       }},
      {"external with blank root",
       registry_with(head, workspace("w1", ",\"storageKind\":\"external\",\"storageRoot\":\"  \"")),
       [](const WorkspaceRegistry& r) {
         // Without a usable folder an external workspace turns local, and its blank root is
         // cleared too, so no stale value stays in the file.
         EXPECT_EQ(r.workspaces[0].storage_kind, WorkspaceStorageKind::Local);
         EXPECT_EQ(r.workspaces[0].storage_root, std::nullopt);
       }},
      {"external without root",
       registry_with(head, workspace("w1", ",\"storageKind\":{\"external\":null}")),
       [](const WorkspaceRegistry& r) {
         // The kind is given here as an object with one key, {"external":null}, and is accepted
         // like the plain string.
         EXPECT_EQ(r.workspaces[0].storage_kind, WorkspaceStorageKind::Local);
       }},
      {"unknown keys are dropped, absent values written as null",
       "{\"extra\":[1,{\"a\":2}]," + head.substr(0) + ",\"workspaces\":[" +
           workspace("w1", ",\"future\":true") + "]}",
       [](const WorkspaceRegistry& r) { EXPECT_EQ(r.workspaces[0].color, std::nullopt); }},
  };
  for (const RepairCase& c : cases) {
    SCOPED_TRACE(c.label);
    TestApp t;
    write_text(t.registry(), c.json);
    Status status = ensure_initialized(t.app());
    ASSERT_TRUE(status) << status.error().message();
    auto registry = read_registry(t.app());
    ASSERT_TRUE(registry) << registry.error().message();
    c.check(*registry);
    // The raw text is checked as well, because a parsed registry cannot show keys that were
    // ignored on reading. Each case ends with at least one local workspace, so the "local" line
    // must be present even where the input had no storageKind.
    const std::string text = read_text(t.registry());
    EXPECT_THAT(text, HasSubstr("\"storageKind\": \"local\""));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("extra")));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("future")));
    // Folders are made for all listed workspaces, not just the active one; the case with w1 and w2
    // covers that.
    for (const WorkspaceSummary& w : registry->workspaces) {
      EXPECT_TRUE(fs::is_directory(t.workspaces() / w.id / "faces")) << w.id;
    }
  }
}

TEST(WorkspaceRegistryTest, LegacyItemsMoveIntoTheDefaultWorkspace) {
  TestApp t;
  // Database, cache folder and both face_clusters files are known items and move. notes.txt is not
  // one of them and has to stay.
  write_text(t.data() / "zarvo.db", "db");
  write_text(t.data() / "cache" / "entry.json", "{}");
  write_text(t.data() / "face_clusters.rkyv", "archive");
  write_text(t.data() / "face_clusters.json", "[]");
  write_text(t.data() / "notes.txt", "stays");
  ASSERT_TRUE(ensure_initialized(t.app()));
  const fs::path root = t.workspaces() / "default";
  EXPECT_EQ(read_text(root / "zarvo.db"), "db");
  EXPECT_EQ(read_text(root / "cache" / "entry.json"), "{}");
  EXPECT_EQ(read_text(root / "face_clusters.rkyv"), "archive");
  EXPECT_EQ(read_text(root / "face_clusters.json"), "[]");
  // The listing of the data directory shows that the items were moved and not copied.
  EXPECT_EQ(entries(t.data()), (std::vector<std::string>{"notes.txt", "workspaces"}));
}

TEST(WorkspaceRegistryTest, LegacyItemNeverReplacesAnExistingOne) {
  TestApp t;
  // Both places have a cache folder, so the older one is left whole where it is and the two are
  // not merged. The choice is made per item: zarvo.db has no counterpart and still moves.
  write_text(t.data() / "cache" / "old.json", "legacy");
  write_text(t.workspaces() / "default" / "cache" / "new.json", "current");
  write_text(t.data() / "zarvo.db", "db");
  ASSERT_TRUE(ensure_initialized(t.app()));
  EXPECT_EQ(read_text(t.data() / "cache" / "old.json"), "legacy");
  EXPECT_FALSE(fs::exists(t.workspaces() / "default" / "cache" / "old.json"));
  EXPECT_EQ(read_text(t.workspaces() / "default" / "zarvo.db"), "db");
}

TEST(WorkspaceRegistryTest, LegacyItemsMoveAgainWhenADamagedRegistryIsReplaced) {
  TestApp t;
  // An empty registry file counts as recoverable damage, so this checks that the recovery path
  // moves older items too, not just a first start.
  write_text(t.registry(), "");
  write_text(t.data() / "lancedb" / "t.bin", "v");
  ASSERT_TRUE(ensure_initialized(t.app()));
  EXPECT_EQ(read_text(t.workspaces() / "default" / "lancedb" / "t.bin"), "v");
}

TEST(WorkspaceRegistryTest, AppDataDirectorySetting) {
  TestApp t;
  const fs::path other = t.scratch() / "elsewhere";
  {
    // The variable overrides the directory of the app handle, after blanks and the newline around
    // it are trimmed.
    testing::ScopedEnv env("ZARVO_APP_DATA_DIR", "  " + other.string() + " \n");
    EXPECT_EQ(*app_data_dir(t.app()), other);
    EXPECT_EQ(*registry_path(t.app()), other / "workspaces" / "registry.json");
  }
  {
    // A value of blanks alone counts as not set, so the handle's own directory is used.
    testing::ScopedEnv env("ZARVO_APP_DATA_DIR", "   ");
    EXPECT_EQ(*app_data_dir(t.app()), t.data());
  }
  // With a handle that cannot name a directory the call must fail with an error, not fall back to
  // some other path.
  auto failing = platform::shell::AppHandle::for_test({.failure_message = "no home"});
  auto missing = app_data_dir(failing);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("failed to resolve app data dir"));
}

TEST(WorkspaceRegistryTest, WorkspaceIdsThatAreNotOneFolderNameAreRefused) {
  // One bad id refuses the whole registry, although the first and active workspace "ok" is fine.
  // Joined to the workspaces folder, "../escape" would lead to an escape folder in the data
  // directory, and "" or "." to the workspaces folder itself, where lancedb would then appear. The
  // last two checks look for exactly these traces.
  for (const char* id : {"../escape", "..", ".", "", "a/b", "/abs"}) {
    SCOPED_TRACE(id);
    TestApp t;
    const std::string json = registry_with(
        "\"version\":2,\"migrationVersion\":2,\"activeWorkspaceId\":\"ok\"",
        workspace("ok") + ",{\"id\":\"" + std::string(id) +
            "\",\"name\":\"N\",\"createdAt\":\"c\",\"updatedAt\":\"u\"}");
    write_text(t.registry(), json);
    Status status = ensure_initialized(t.app());
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error().message(), HasSubstr("invalid workspace id"));
    EXPECT_EQ(read_text(t.registry()), json);
    EXPECT_FALSE(fs::exists(t.data() / "escape"));
    EXPECT_FALSE(fs::exists(t.workspaces() / "lancedb"));
  }
}

TEST(WorkspaceRegistryTest, FailedWriteLeavesTheOldRegistryIntact) {
  TestApp t;
  ASSERT_TRUE(ensure_initialized(t.app()));
  const std::string before = read_text(t.registry());
  WorkspaceRegistry bigger = *read_registry(t.app());
  // push_back may be given an element of the same vector; the copy is correct even if the storage
  // has to grow.
  bigger.workspaces.push_back(bigger.workspaces[0]);
  bigger.workspaces.back().id = "second";
  Status status;
  {
    // The limit equals the size of the current file. The new text has one more workspace and is
    // therefore longer, so its write must fail. Writing straight over the old file would damage
    // it, which the final comparison would reveal.
    testing::ScopedFileSizeLimit limit(before.size());
    status = write_registry(t.app(), bigger);
  }
  // Checked after the block, because the limit covers the whole process and could also hit the
  // test's own output if that goes to a file.
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "File too large (os error 27)");
  EXPECT_EQ(read_text(t.registry()), before);
}

TEST(WorkspaceRegistryTest, AtomicWriteUsesAJsonTmpSibling) {
  TestApp t;
  const fs::path path = t.scratch() / "dir" / "registry.json";
  // The folder "dir" does not exist yet, so the first write has to create it; the second has to
  // replace a file that is already there.
  ASSERT_TRUE(write_registry_file_atomically(path, "one"));
  ASSERT_TRUE(write_registry_file_atomically(path, "two"));
  EXPECT_EQ(read_text(path), "two");
  // Only the final name may be left, so a temporary file must be gone once the call has succeeded.
  EXPECT_EQ(entries(path.parent_path()), std::vector<std::string>{"registry.json"});
  // A bare file name has an empty parent path and is refused, so nothing is written to the current
  // folder.
  auto no_parent = write_registry_file_atomically("registry.json", "x");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().message(), "path has no parent: registry.json");
}

TEST(WorkspaceRegistryTest, ErrorClassification) {
  EXPECT_TRUE(is_registry_not_found_error(Error("x", ErrorKind::kNotFound)));
  // This error is built without a kind, so the message text alone must be enough to recognise a
  // missing file.
  EXPECT_TRUE(is_registry_not_found_error(Error("No such file or directory (os error 2)")));
  EXPECT_FALSE(is_registry_not_found_error(Error("Permission denied (os error 13)", ErrorKind::kIo)));
  // Both errors have the kind kParse and differ only in the message: an unfinished list is
  // recovered, an unfinished object is not. Rewording the parser's messages would therefore change
  // which files are replaced.
  EXPECT_TRUE(should_recover_registry_read_error(
      Error("EOF while parsing a list at line 3 column 0", ErrorKind::kParse)));
  EXPECT_FALSE(should_recover_registry_read_error(
      Error("EOF while parsing an object at line 1 column 1", ErrorKind::kParse)));
}

TEST(WorkspaceRegistryTest, UnreadableRegistryIsReturnedNotReplaced) {
  TestApp t;
  // The path exists but cannot be read as a file. This is neither a missing registry nor damaged
  // JSON, so the error is returned and no default registry is written.
  fs::create_directories(t.registry());  // a folder where the file should be
  Status status = ensure_initialized(t.app());
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message(), HasSubstr("Is a directory"));
  EXPECT_TRUE(fs::is_directory(t.registry()));
}

}  // namespace
}  // namespace zarvo::storage
