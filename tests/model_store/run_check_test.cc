// The check of a run's model files before its work: what its refusals say
// about the folder and the files, what a failed download leaves behind and
// which digest overrides it warns of.
#include <gmock/gmock.h>

#include "base/log.h"
#include "model_store/digest_overrides.h"
#include "test_support.h"

namespace zarvo::model_store::testing {
namespace {

using ::testing::HasSubstr;

constexpr char kMain[] = "whisper-test/model.onnx";
constexpr char kConfig[] = "whisper-test/config.json";
constexpr char kVocab[] = "whisper-test/vocab.json";

constexpr ai::ModelType kWhisperOnly[] = {ai::ModelType::kWhisper};

using Env = std::map<std::string, std::string>;

ModelManager manager_with(StoreFixture& f, Env env, std::shared_ptr<const ai::ModelCatalog> catalog = nullptr) {
  ModelManagerOptions options;
  options.clock = f.clock;
  options.file_system = f.fs;
  options.env = [env = std::move(env)](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return ModelManager(f.app, catalog ? std::move(catalog) : f.files.catalog, std::move(options));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> tree_of(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(entry.path(), root));
  std::sort(out.begin(), out.end());
  return out;
}

// A download that cannot succeed leaves the user's folders as they were:
// the models folder it made, the model's folders and the hub's cache are
// gone again; a folder that held a file before stays, with it.
TEST(RunCheck, AFailedDownloadLeavesNoFoldersItMade) {
  base::ScopedConsoleCapture quiet;
  for (const bool vocab_there : {false, true}) {
    SCOPED_TRACE(vocab_there ? "the vocabulary was there" : "an empty data folder");
    StoreFixture f;
    ClockDriver driver(f.clock);
    if (vocab_there) f.place(kVocab);
    const std::vector<std::string> before = tree_of(f.dir / "data");
    f.hub.plan({LoopbackHub::Mode::kFail, LoopbackHub::Mode::kFail, LoopbackHub::Mode::kFail});
    Status checked = manager_with(f, {}).check_models_for_run(kWhisperOnly);
    ASSERT_FALSE(checked);
    EXPECT_THAT(checked.error().message(), HasSubstr(" could not be downloaded ("));
    EXPECT_GE(f.hub.requests(), 1);
    EXPECT_EQ(tree_of(f.dir / "data"), before);
  }
}

// A variable that names a file, not a folder, is told as such, not as a
// folder that does not exist, and one that names a relative path is told
// that only absolute paths are taken; nothing is created.
TEST(RunCheck, AModelsFolderThatIsAFileOrRelativeIsSaidSo) {
  StoreFixture f;
  write_file(f.dir / "a-file", "x");
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {f.dir / "a-file", " is not a folder (ZARVO_WORKER_MODEL_CACHE names it; the run does not create it)."},
      {f.dir / "nowhere", " does not exist (ZARVO_WORKER_MODEL_CACHE names it; the run does not create it)."},
  };
  for (const auto& [folder, words] : cases) {
    Status checked = manager_with(f, {{"ZARVO_EXTERNAL_INGESTION_WORKER", ""}, {"ZARVO_WORKER_MODEL_CACHE", folder}})
                         .check_models_for_run(kWhisperOnly);
    ASSERT_FALSE(checked);
    EXPECT_THAT(checked.error().message(), ::testing::StartsWith("The models folder " + folder.string() + words));
    EXPECT_EQ(f.hub.requests(), 0);
  }
  EXPECT_FALSE(fs::exists(f.dir / "nowhere"));
  EXPECT_EQ(read_file(f.dir / "a-file"), "x");
  // A relative path is refused whether or not it names a folder from where
  // the run starts ("." always does): only absolute paths are taken.
  const fs::path here = fs::current_path();
  const std::vector<std::pair<std::string, fs::path>> relatives = {{".", here},
                                                                    {"no-such-relative-models", here / "no-such-relative-models"}};
  for (const auto& [relative, whole] : relatives) {
    SCOPED_TRACE(relative);
    Status checked = manager_with(f, {{"ZARVO_EXTERNAL_INGESTION_WORKER", ""}, {"ZARVO_WORKER_MODEL_CACHE", relative}})
                         .check_models_for_run(kWhisperOnly);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(),
              "The models folder " + relative + " is a relative path (ZARVO_WORKER_MODEL_CACHE names it): only "
              "absolute paths are taken, as the run would otherwise read it from the folder it starts in (" +
                  here.string() + "). Point ZARVO_WORKER_MODEL_CACHE at the folder's whole path, such as " +
                  whole.string() + ".");
    EXPECT_EQ(f.hub.requests(), 0);
  }
  EXPECT_FALSE(fs::exists(here / "no-such-relative-models"));
}

// The mismatches the first line counts, and apart from them the missing
// files with a count of their own.
TEST(RunCheck, MissingFilesBesideAMismatchAreCountedApart) {
  StoreFixture f;
  const fs::path models = f.dir / "models";
  write_file(models / kConfig, R"({"layers": 3})");
  Status checked = manager_with(f, {{"ZARVO_EXTERNAL_INGESTION_WORKER", ""}, {"ZARVO_WORKER_MODEL_CACHE", models}})
                       .check_models_for_run(kWhisperOnly);
  ASSERT_FALSE(checked);
  const auto lines = lines_of(checked.error().message());
  ASSERT_EQ(lines.size(), 7u) << checked.error().message();
  EXPECT_EQ(lines[0], "1 model file in " + models.string() + " does not match the model catalog, so the run did not "
                      "start:");
  EXPECT_THAT(lines[1], ::testing::StartsWith("  whisper-test/config.json (whisper-test): SHA-256 "));
  EXPECT_EQ(lines[2], "2 other model files the run needs are not there:");
  EXPECT_EQ(lines[3], "  whisper-test/model.onnx (whisper-test): missing");
  EXPECT_EQ(lines[4], "  whisper-test/vocab.json (whisper-test): missing");
  EXPECT_THAT(lines[5], ::testing::StartsWith("The run looked in " + models.string()));
  EXPECT_THAT(lines[6], ::testing::StartsWith("To use this file as it is, set ZARVO_MODEL_DIGEST_OVERRIDES"));
  EXPECT_EQ(read_file(models / kConfig), R"({"layers": 3})");
}

// An override is warned of when a file is checked against it, once per
// file: not when the override file is read, and never for a file of a model
// the run does not use.
TEST(RunCheck, AnOverrideIsWarnedOfOncePerFileCheckedAgainstIt) {
  StoreFixture f;
  const std::string main_digest = base::sha256_hex(f.files.content[kMain]);
  write_file(f.dir / "overrides.json", "{\"" + std::string(kMain) + "\": \"" + main_digest +
                                           "\", \"vision-test/model.gguf\": \"" + std::string(64, 'b') + "\"}");
  base::ScopedLogCapture logs;
  auto catalog = model_store_catalog(*f.files.catalog, [&](const char*) {
    return std::optional<std::string>((f.dir / "overrides.json").string());
  });
  ASSERT_TRUE(catalog) << catalog.error().message();
  auto warnings = [&] {
    std::vector<std::string> out;
    for (const std::string& m : logs.sink().messages()) {
      if (m.find("overriding digest") != std::string::npos) out.push_back(m);
    }
    return out;
  };
  EXPECT_THAT(warnings(), ::testing::IsEmpty()) << "reading the file checks no model file";
  for (const char* file : {kMain, kConfig, kVocab}) f.place(file);
  const fs::path models = f.dir / "data" / "models";
  auto manager = manager_with(f, {}, *catalog);
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(manager.check_models_for_run(kWhisperOnly));
    ASSERT_TRUE(manager_with(f, {}, *catalog).verify_existing_file_checksum(models / kMain, main_digest).value_or(false));
  }
  EXPECT_THAT(warnings(), ::testing::ElementsAre("Model file whisper-test/model.onnx is verified against an "
                                                 "overriding digest " + main_digest));
  EXPECT_EQ(f.hub.requests(), 0);
  // The next catalog read without an override file keeps none.
  ASSERT_TRUE(model_store_catalog(*f.files.catalog, [](const char*) { return std::optional<std::string>(); }));
}

}  // namespace
}  // namespace zarvo::model_store::testing
