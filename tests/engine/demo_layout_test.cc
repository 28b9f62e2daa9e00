// The demo's layout and example steps run again over a demo folder the user
// has worked in: a real model file of another revision, once its digest is
// added to the override file as a refused run advises, is used on the next
// run (the layout keeps the entry); the reports the README's examples wrote
// stay. The scripts run from the checkout; ostrevane is the built program.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process/command.h"
#include "support/ffmpeg_fixture.h"
#include "support/files.h"
#include "support/tool_home.h"

namespace zarvo::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

const fs::path kScripts = fs::path(ZARVO_SOURCE_ROOT) / "scripts";

platform::process::Output run(platform::process::Command command) {
  command.timeout(std::chrono::minutes(10));
  auto output = command.run();
  EXPECT_TRUE(output) << output.error().message();
  return output ? *output : platform::process::Output{};
}

class DemoLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The layout keeps a clip that is there: a short one stands for the
    // 5-minute clip, so that a run is quick.
    fs::create_directories(demo());
    testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=2:size=160x90:rate=10", "-c:v", "libx264",
                         "-pix_fmt", "yuv420p", (demo() / "sample-5min.mp4").string()});
  }

  fs::path demo() const { return dir_ / "demo"; }
  fs::path real() const { return dir_ / "real"; }

  platform::process::Output script(const char* name, bool with_real_models) {
    platform::process::Command command("bash");
    command.args({(kScripts / name).string(), demo().string()});
    testing::give_own_home(command, dir_ / "tools");
    if (with_real_models) {
      command.env("ZARVO_DEMO_REAL_MODELS", real().string());
    } else {
      command.env_remove("ZARVO_DEMO_REAL_MODELS");
    }
    return run(std::move(command));
  }

  // ostrevane as the demo runs it, on the demo folder's models and digests.
  platform::process::Output ostrevane(const std::string& name) {
    const fs::path run_dir = dir_ / name;
    fs::create_directories(run_dir / "tmp");
    platform::process::Command command(ZARVO_OSTREVANE);
    command.args({"--video-path", (demo() / "sample-5min.mp4").string(), "--app-data-dir",
                  (run_dir / "app-data").string(), "--output-json", (run_dir / "report.json").string()});
    command.env("XDG_DATA_HOME", (run_dir / "shell-data").string());
    command.env("XDG_CACHE_HOME", (run_dir / "shell-cache").string());
    command.env("TMPDIR", (run_dir / "tmp").string());
    command.env("ZARVO_EXTERNAL_INGESTION_WORKER", "");
    command.env("ZARVO_WORKER_MODEL_CACHE", (demo() / "models").string());
    command.env("ZARVO_MODEL_DIGEST_OVERRIDES", (demo() / "digest-overrides.json").string());
    return run(std::move(command));
  }

  json overrides() const { return json::parse(testing::read_file(demo() / "digest-overrides.json")); }

  testing::TempDir dir_{"demo-layout"};
};

TEST_F(DemoLayoutTest, AnOverrideAddedAsTheRefusalAdvisesIsKeptByTheNextLayout) {
  // A real file of another revision than the catalog's: the same settings,
  // other bytes.
  const std::string rel = "siglip2-base-patch16-256/preprocessor_config.json";
  testing::write_file(real() / rel, "{\"size\": {\"height\": 16,  \"width\": 16}}\n");
  auto laid = script("demo_layout.sh", true);
  ASSERT_EQ(laid.status.code(), 0) << laid.stderr_data;
  EXPECT_THAT(testing::read_file(demo() / "models-used.txt"), HasSubstr("real " + rel + "\n"));
  EXPECT_FALSE(overrides().contains(rel));

  const auto refused = ostrevane("refused");
  ASSERT_EQ(refused.status.code(), 1) << refused.stderr_data;
  const std::string tail = "to " + (demo() / "digest-overrides.json").string() + ".\n";
  ASSERT_THAT(refused.stderr_data, ::testing::EndsWith(tail));
  const std::size_t add = refused.stderr_data.rfind("add {");
  ASSERT_NE(add, std::string::npos) << refused.stderr_data;
  const std::string advised =
      refused.stderr_data.substr(add + 4, refused.stderr_data.size() - tail.size() - 1 - (add + 4));
  const json entry = json::parse(advised);
  ASSERT_TRUE(entry.contains(rel)) << advised;

  // Done as advised, then the same steps again.
  json edited = overrides();
  edited.update(entry);
  testing::write_file(demo() / "digest-overrides.json", edited.dump(2));
  laid = script("demo_layout.sh", true);
  ASSERT_EQ(laid.status.code(), 0) << laid.stderr_data;
  EXPECT_EQ(overrides().at(rel), entry.at(rel));
  const auto used = ostrevane("used");
  EXPECT_EQ(used.status.code(), 0) << used.stderr_data;
  EXPECT_TRUE(fs::exists(dir_ / "used" / "report.json"));

  // Laid out with a stand-in there again, the file's entry is the stand-in's;
  // with the real file back, that stand-in's entry goes (it would refuse the
  // real file) and the run names the real file's digest again.
  laid = script("demo_layout.sh", false);
  ASSERT_EQ(laid.status.code(), 0) << laid.stderr_data;
  EXPECT_NE(overrides().at(rel), entry.at(rel));
  laid = script("demo_layout.sh", true);
  ASSERT_EQ(laid.status.code(), 0) << laid.stderr_data;
  EXPECT_FALSE(overrides().contains(rel));
}

// An override file that is no JSON object is not replaced: the user's
// entries are in it.
TEST_F(DemoLayoutTest, AnOverrideFileThatCannotBeReadIsLeftForTheUser) {
  testing::write_file(demo() / "digest-overrides.json", "{\"a.onnx\": \"12\",}");
  const auto laid = script("demo_layout.sh", false);
  EXPECT_EQ(laid.status.code(), 1);
  EXPECT_THAT(laid.stderr_data, HasSubstr("[demo] " + (demo() / "digest-overrides.json").string() +
                                          " is not a JSON object of relative path to SHA-256"));
  EXPECT_EQ(testing::read_file(demo() / "digest-overrides.json"), "{\"a.onnx\": \"12\",}");
}

// The examples' step writes its inputs afresh and keeps the reports the
// README's examples wrote beside them, and the user's digest entries.
TEST_F(DemoLayoutTest, TheExamplesStepKeepsTheReportsOfTheExamples) {
  ASSERT_EQ(script("demo_layout.sh", false).status.code(), 0);
  json edited = overrides();
  edited["transnetv2.onnx"] = std::string(64, 'a');
  testing::write_file(demo() / "digest-overrides.json", edited.dump(2));
  for (const char* report : {"kalimbor-report.json", "tessavik-report.json", "rumbelow-report.json"}) {
    testing::write_file(demo() / "examples" / report, "{\"earlier\": true}");
  }
  testing::write_file(demo() / "examples" / "retrieval-set.json", "stale");
  const auto made = script("demo_examples.sh", false);
  ASSERT_EQ(made.status.code(), 0) << made.stderr_data;
  for (const char* report : {"kalimbor-report.json", "tessavik-report.json", "rumbelow-report.json"}) {
    EXPECT_EQ(testing::read_file(demo() / "examples" / report), "{\"earlier\": true}") << report;
  }
  EXPECT_THAT(testing::read_file(demo() / "examples" / "retrieval-set.json"), HasSubstr("\"schemaVersion\": 2"));
  EXPECT_TRUE(fs::exists(demo() / "examples" / "speech" / "set.json"));
  const json entries = overrides();
  EXPECT_EQ(entries.at("transnetv2.onnx"), std::string(64, 'a'));
  EXPECT_TRUE(entries.contains("whisper-tiny/model.safetensors"));
  EXPECT_TRUE(entries.contains("minilm-l6-v2/model.safetensors"));
}

}  // namespace
}  // namespace zarvo::engine
