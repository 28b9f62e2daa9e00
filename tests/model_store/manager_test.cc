// The models directory, the digest-free file check, the two user switches,
// checksum verification and digest overrides.
#include "base/log.h"
#include "model_store/checksum.h"
#include "model_store/digest_overrides.h"
#include "storage/workspace_paths.h"
#include "storage/workspace_registry.h"
#include "test_support.h"

namespace zarvo::model_store::testing {
namespace {

using Env = std::map<std::string, std::string>;

// The manager sees a map in place of the process environment, so a test controls exactly which
// variables exist. The catalog argument is passed as null, and a clock or file system left null is
// handed on as null in the options.
ModelManager manager_with_env(const platform::shell::AppHandle& app, Env env,
                              std::shared_ptr<const concurrency::Clock> clock = nullptr,
                              std::shared_ptr<ModelFileSystem> fs = nullptr) {
  ModelManagerOptions options;
  options.clock = std::move(clock);
  options.file_system = std::move(fs);
  // The closure owns its map, so the returned manager can go on looking up names after this
  // function has ended. An absent name gives nullopt while a name mapped to "" gives an empty
  // string; the folder rules below depend on that difference.
  options.env = [env = std::move(env)](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return ModelManager(app, nullptr, std::move(options));
}

TEST(ModelsDir, RulesInOrder) {
  TempDir dir("models-dir");
  auto app = platform::shell::AppHandle::for_test({.app_data = dir / "data"});
  const fs::path app_models = dir / "data" / "models";
  struct Case {
    Env env;
    fs::path expected;
  };
  // The worker variable counts by being present, even when empty: the first row has it as "" and
  // gets /cache/m. The cache path alone changes nothing in the second row, and an empty cache path
  // in the third falls back to the application folder although the worker variable is "1".
  const std::vector<Case> cases = {
      {{{"ZARVO_EXTERNAL_INGESTION_WORKER", ""}, {"ZARVO_WORKER_MODEL_CACHE", "/cache/m"}},
       "/cache/m"},
      {{{"ZARVO_WORKER_MODEL_CACHE", "/cache/m"}}, app_models},
      {{{"ZARVO_EXTERNAL_INGESTION_WORKER", "1"}, {"ZARVO_WORKER_MODEL_CACHE", ""}}, app_models},
      {{}, app_models},
  };
  for (const Case& c : cases) {
    auto got = manager_with_env(app, c.env).get_models_dir();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.expected);
  }
  // Without an application handle there is no data folder to build on, so the call returns an
  // error instead of guessing a path.
  auto no_handle = ModelManager(std::nullopt).get_models_dir();
  ASSERT_FALSE(no_handle);
  EXPECT_EQ(no_handle.error().message(),
            "ModelManager requires an application handle in release builds");
  // The empty environment rules out the cache variable, so the lookup has to reach the application
  // data folder. The reason the handle gives for failing is appended after the colon.
  auto no_data = manager_with_env(
      platform::shell::AppHandle::for_test({.failure_message = "no home"}), {});
  auto failed = no_data.get_models_dir();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "ModelManager requires app_data_dir in release builds: no home");
  // A record-less type has no path even though the folder resolves.
  EXPECT_EQ(manager_with_env(app, {}).get_model_path(ai::ModelType::kWhisper),
            app_models / "whisper-tiny/model.safetensors");
}

TEST(ModelsDir, WorkspaceScopeFollowsTheSettingAndFallsBack) {
  RecordedLibrary library;
  auto manager = manager_with_env(library.app(), {});
  EXPECT_FALSE(manager.refresh_models_workspace_scope_setting());
  // Case and surrounding blanks are ignored, so " Yes " and "ON" switch the scope on. Other text
  // counts as off, including "2" and "enabled", which a looser test for truth might let through.
  for (const auto& [value, expected] : std::vector<std::pair<std::string, bool>>{
           {" Yes ", true}, {"ON", true}, {"1", true}, {"2", false}, {"enabled", false}, {"", false}}) {
    library.set("models_workspace_scoped", value);
    EXPECT_EQ(manager.refresh_models_workspace_scope_setting(), expected) << value;
  }
  // Scope on, but no workspace registry can be read: the application folder.
  library.set("models_workspace_scoped", "true");
  // The setting is refreshed after it is stored and before the folder is asked for, so the
  // fallback below is tested with the scope known to be on.
  ASSERT_TRUE(manager.refresh_models_workspace_scope_setting());
  auto dir = manager.get_models_dir();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(dir->filename(), "models");
  // With no handle there is no setting to read, and the answer is plain false, not an error.
  EXPECT_FALSE(ModelManager(std::nullopt).read_models_workspace_scope_setting());

  // With a registry, the active workspace's own "models" folder.
  ASSERT_TRUE(storage::ensure_initialized(library.app()));
  auto root = storage::active_workspace_root(library.app());
  ASSERT_TRUE(root) << root.error().message();
  // The same manager fell back to the application folder a moment ago and has not been refreshed
  // since. Getting the workspace folder now shows that the fallback was not remembered: the
  // registry is consulted when the folder is asked for.
  auto scoped = manager.get_models_dir();
  ASSERT_TRUE(scoped) << scoped.error().message();
  EXPECT_EQ(*scoped, *root / "models");
  library.set("models_workspace_scoped", "off");
  ASSERT_FALSE(manager.refresh_models_workspace_scope_setting());
  EXPECT_NE(*manager.get_models_dir(), *root / "models");
}

TEST(FileCheck, JudgesByExtensionAndSize) {
  TempDir dir("file-check");
  // Judging a file needs neither an application handle nor a catalog, only the path.
  auto manager = ModelManager(std::nullopt);
  struct Case {
    std::string name;
    std::string content;
    bool valid;
  };
  // For .safetensors the smallest accepted size is 65536 bytes: one byte less fails. JSON is
  // judged by content instead, so the 10-byte object passes, while blanks alone or a bare word
  // fail. The extension is compared with its case, so i.JSON escapes the JSON rule and passes like
  // j.bin, for which one byte is enough.
  const std::vector<Case> cases = {
      {"a.safetensors", std::string(65535, 'x'), false},
      {"b.safetensors", std::string(65536, 'x'), true},
      {"c.onnx", std::string(65536, 'x'), true},
      {"d.gguf", std::string(100, 'x'), false},
      {"e.json", "   {\"a\": 1}", true},
      {"f.json", "\n\t[1]", true},
      {"g.json", " \n\t ", false},
      {"h.json", "abc", false},
      {"i.JSON", "abc", true},
      {"j.bin", "x", true},
      {"noext", "x", true},
      {"empty.bin", "", false},
  };
  for (const Case& c : cases) {
    write_file(dir / c.name, c.content);
    EXPECT_EQ(manager.is_existing_file_valid(dir / c.name), c.valid) << c.name;
  }
  EXPECT_FALSE(manager.is_existing_file_valid(dir / "missing.bin"));
}

TEST(FileCheck, PermissionDeniedIsRetriedOnTheClock) {
  TempDir dir("file-denied");
  auto clock = std::make_shared<concurrency::ManualClock>();
  auto fs = std::make_shared<DenyingFileSystem>();
  // The waits between attempts run on the manual clock, which this driver moves on in steps of 100
  // ms, so the test does not depend on real delays.
  ClockDriver driver(clock, std::chrono::milliseconds(100));
  auto manager = manager_with_env(platform::shell::AppHandle::for_test({}), {}, clock, fs);
  // Both files fail the ordinary check, one by size and one by content. A verdict of true below
  // can therefore come only from the handling of denied access.
  write_file(dir / "small.onnx", "x");
  write_file(dir / "bad.json", "x");
  struct Case {
    DenyingFileSystem::Op op;
    std::string name;
    int denials;
    bool valid;
    int warnings;
  };
  const auto started = clock->now();
  // A count of -1 denies every attempt, and 4 lets the fifth through. With 4 denials the real file
  // is finally judged, and its single "x" makes it invalid. Lasting denial gives true for both
  // operations, but only the metadata case logs the warning.
  const std::vector<Case> cases = {
      {DenyingFileSystem::Op::kMetadata, "small.onnx", -1, true, 1},  // persistent: assumed in use
      {DenyingFileSystem::Op::kMetadata, "small.onnx", 4, false, 0},  // fifth read succeeds
      {DenyingFileSystem::Op::kOpen, "bad.json", -1, true, 0},        // fifth open denied
      {DenyingFileSystem::Op::kOpen, "bad.json", 4, false, 0},
  };
  for (const Case& c : cases) {
    base::ScopedLogCapture logs;
    fs->deny(c.op, dir / c.name, c.denials);
    // Two cases share each file, so the calls made by the earlier one are subtracted. Both kinds
    // of case come to five: five denials, or four denials and one success.
    const int before = fs->calls(c.op, dir / c.name);
    EXPECT_EQ(manager.is_existing_file_valid(dir / c.name), c.valid) << c.name << c.denials;
    EXPECT_EQ(fs->calls(c.op, dir / c.name) - before, 5);
    int warnings = 0;
    for (const auto& m : logs.sink().messages()) warnings += m.find("Persistent Access Denied") != std::string::npos;
    EXPECT_EQ(warnings, c.warnings);
    // Zero denials lifts the rule, so that it does not carry over into the next case.
    fs->deny(c.op, dir / c.name, 0);
  }
  // Four sleeps of 100 ms per case.
  EXPECT_GE(clock->now() - started, std::chrono::milliseconds(4 * 400));
}

TEST(AutoDownload, PreferenceFileTable) {
  TempDir dir("auto-download");
  auto app = platform::shell::AppHandle::for_test({.app_data = dir.path()});
  auto manager = manager_with_env(app, {});
  EXPECT_TRUE(manager.get_auto_download_enabled());  // no file
  // Once the file exists, only a readable boolean true keeps downloads on. A string value, a
  // missing key, broken JSON and even a repeated key whose two values are both true turn them off,
  // while an unknown extra key is tolerated.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"enabled": false})", false},
      {R"({"enabled": true, "other": 3})", true},
      {R"({"enabled": "no"})", false},
      {R"({"enabled": true, "enabled": true})", false},
      {R"({})", false},
      {"not json", false},
  };
  for (const auto& [text, expected] : cases) {
    write_file(dir / "auto_download_preference.json", text);
    EXPECT_EQ(manager.get_auto_download_enabled(), expected) << text;
  }
  // A manager without a handle answers true, but one whose handle was given no data folder answers
  // false. The two must not be merged into one default.
  EXPECT_TRUE(ModelManager(std::nullopt).get_auto_download_enabled());
  EXPECT_FALSE(manager_with_env(platform::shell::AppHandle::for_test({}), {})
                   .get_auto_download_enabled());
}

TEST(Checksum, MatchMismatchAndUnreadable) {
  TempDir dir("checksum");
  // This variable shares its name with the fs namespace. Calls such as fs::exists still compile,
  // because a name before :: is looked up without considering variables.
  auto fs = real_file_system();
  const std::string content = pattern(300000);
  const std::string digest = base::sha256_hex(content);
  write_file(dir / "ok.bin", content);
  EXPECT_TRUE(verify_checksum_blocking(*fs, dir / "ok.bin", digest, MismatchAction::kDelete));

  std::string changed = content;
  // Flipping one bit keeps the size the same, so only the digest can tell the two files apart.
  changed[1000] ^= 1;
  write_file(dir / "bad.bin", changed);
  Status bad = verify_checksum_blocking(*fs, dir / "bad.bin", digest, MismatchAction::kDelete);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            fmt::format("checksum_mismatch:{}:expected={},actual={}", (dir / "bad.bin").string(),
                        digest, base::sha256_hex(changed)));
  EXPECT_FALSE(fs::exists(dir / "bad.bin"));

  // Upper-case expectations never match; found files are set aside.
  write_file(dir / "upper.bin", content);
  std::string upper = digest;
  // std::toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Status shouted =
      verify_checksum_async(fs, dir / "upper.bin", upper, MismatchAction::kMoveAside);
  ASSERT_FALSE(shouted);
  EXPECT_TRUE(is_checksum_mismatch_error(shouted.error().message()));
  EXPECT_FALSE(fs::exists(dir / "upper.bin"));
  EXPECT_TRUE(fs::exists(dir / "upper.bin.mismatch"));

  auto denying = std::make_shared<DenyingFileSystem>();
  write_file(dir / "locked.bin", content);
  denying->deny(DenyingFileSystem::Op::kOpen, dir / "locked.bin", -1);
  // A file that cannot be opened has not been shown to be wrong. It gets a different error prefix
  // and stays on disk even though the action is kDelete.
  Status locked = verify_checksum_async(denying, dir / "locked.bin", digest, MismatchAction::kDelete);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().message().starts_with("checksum_open_failed:"));
  EXPECT_FALSE(is_checksum_mismatch_error(locked.error().message()));
  EXPECT_TRUE(fs::exists(dir / "locked.bin"));

  write_file(dir / "empty.bin", "");
  EXPECT_TRUE(verify_checksum_blocking(*fs, dir / "empty.bin", base::sha256_hex(""),
                                       MismatchAction::kDelete));
  auto manager = ModelManager(std::nullopt);
  // The free function accepts an empty file whose digest matches, but the manager refuses it.
  // Comparing with false, instead of testing the result itself, requires an actual verdict and not
  // just a missing value.
  EXPECT_EQ(manager.verify_existing_file_checksum(dir / "empty.bin", base::sha256_hex("")), false);
  EXPECT_EQ(manager.verify_existing_file_checksum(dir / "ok.bin", std::nullopt), true);

  // The colon belongs to the prefix that is looked for, so the bare word "checksum_mismatch" is
  // not recognised.
  for (const auto& [text, expected] : std::vector<std::pair<std::string, bool>>{
           {"checksum_mismatch:", true}, {"checksum_mismatch", false}, {"short", false},
           {"checksum_read_failed:x:y", false}}) {
    EXPECT_EQ(is_checksum_mismatch_error(text), expected) << text;
  }
}

TEST(DigestOverrides, ReplaceDigestsOrFailLoudly) {
  TempDir dir("overrides");
  const auto& base = ai::ModelCatalog::built_in();
  const std::string digest(64, 'a');
  // The three keys cover a model's main file, an additional file and the shot-boundary file. The
  // first digest is written as 64 capital A's and is expected back in lower case, which matters
  // because verification compares digests with their case.
  write_file(dir / "ok.json",
             R"({"whisper-tiny/model.safetensors": ")" + std::string(64, 'A') +
                 R"(", "ffmpeg/ffprobe": ")" + digest + R"(", "transnetv2.onnx": ")" + digest + R"("})");
  base::ScopedLogCapture logs;
  // The lookup ignores the variable name it is asked for and answers with the path of the override
  // file.
  auto catalog = model_store_catalog(base, [&](const char*) {
    return std::optional<std::string>((dir / "ok.json").string());
  });
  ASSERT_TRUE(catalog) << catalog.error().message();
  EXPECT_EQ((*catalog)->find_by_id("whisper-tiny")->sha256, digest);
  auto ffmpeg = *(*catalog)->find_by_id("ffmpeg-macos-x64");
  EXPECT_EQ((*catalog)->additional_file_sha256(ffmpeg, "ffmpeg/ffprobe"), digest);
  // The shot-boundary file published beside the catalog takes its override
  // like the catalog's own files; its place on the hub stays.
  ASSERT_TRUE((*catalog)->shot_boundary_model());
  EXPECT_EQ((*catalog)->shot_boundary_model()->sha256, digest);
  EXPECT_EQ((*catalog)->shot_boundary_model()->repository, base.shot_boundary_model()->repository);
  EXPECT_NE(base.shot_boundary_model()->sha256, digest);
  // Reading the file checks no model file: the warning waits for a check
  // against one of its digests.
  int warnings = 0;
  for (const auto& m : logs.sink().messages()) warnings += m.find("overriding digest") != std::string::npos;
  EXPECT_EQ(warnings, 0);
  // The built-in catalog itself is untouched.
  EXPECT_NE(base.find_by_id("whisper-tiny")->sha256, digest);

  // One bad entry fails the whole catalog. A number in place of a digest is reported as malformed,
  // like text that is not JSON, whereas a string of the wrong length gets its own message. The
  // last row has a well-formed digest, so only its unknown path can be the cause.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"not json", "Malformed model digest overrides"},
      {R"({"whisper-tiny/model.safetensors": "abc"})", "is not a SHA-256 digest"},
      {R"({"whisper-tiny/model.safetensors": 5})", "Malformed model digest overrides"},
      {R"({"nowhere/file.bin": ")" + digest + "\"}", "names no file of the model catalog"},
  };
  for (const auto& [text, expected] : bad) {
    write_file(dir / "bad.json", text);
    auto failed = model_store_catalog(base, [&](const char*) {
      return std::optional<std::string>((dir / "bad.json").string());
    });
    ASSERT_FALSE(failed) << text;
    EXPECT_NE(failed.error().message().find(expected), std::string::npos)
        << failed.error().message();
  }
  // A variable that names an absent file is an error, so a mistyped path does not quietly leave
  // the built-in digests in force. Only an unset variable, tried next, yields the built-in
  // records.
  auto missing = model_store_catalog(base, [&](const char*) {
    return std::optional<std::string>((dir / "absent.json").string());
  });
  EXPECT_FALSE(missing);
  auto unset = model_store_catalog(base, [](const char*) { return std::optional<std::string>(); });
  ASSERT_TRUE(unset);
  EXPECT_EQ((*unset)->records(), base.records());
}

}  // namespace
}  // namespace zarvo::model_store::testing
