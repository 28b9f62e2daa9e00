// The README's program examples, run as written: every `sh` block of its
// "Programs" and "Your own video" sections runs with bash from a folder laid
// out like a checkout after scripts/demo.sh (build/bundle, build/programs and
// build/demo), and every `json` block there that shows a file the demo makes
// equals that file. The home folder of the examples is a scratch folder that
// must stay empty.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process/command.h"
#include "support/files.h"

namespace zarvo::engine {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::minutes kChildLimit{20};

struct Block {
  std::string info;     // the fence's info string: "sh", "json", ...
  std::string text;
  std::string before;   // the last non-blank line before the fence
};

// The fenced blocks of the section headed `heading` (up to the next "## ").
std::vector<Block> section_blocks(const std::string& markdown, const std::string& heading) {
  std::vector<Block> blocks;
  std::istringstream in(markdown);
  std::string line, last_text;
  bool inside_section = false;
  std::optional<Block> open;
  while (std::getline(in, line)) {
    if (open) {
      if (line == "```") {
        blocks.push_back(std::move(*open));
        open.reset();
      } else {
        open->text += line + "\n";
      }
      continue;
    }
    if (line.starts_with("## ")) inside_section = line == heading;
    if (!inside_section) continue;
    if (line.starts_with("```")) {
      open = Block{line.substr(3), "", last_text};
      continue;
    }
    if (!line.empty()) last_text = line;
  }
  return blocks;
}

struct ChildRun {
  int code = -1;
  std::string out;
  std::string err;
};

ChildRun run_child(platform::process::Command command) {
  command.timeout(kChildLimit);
  auto output = command.run();
  EXPECT_TRUE(output.has_value()) << (output ? "" : output.error().message());
  ChildRun run;
  if (!output) return run;
  run.code = output->status.code().value_or(-1);
  run.out = output->stdout_data;
  run.err = output->stderr_data;
  return run;
}

TEST(ReadmeExamples, ProgramsSectionRunsOnTheDemoFiles) {
  const std::string readme = testing::read_file(fs::path(ZARVO_SOURCE_ROOT) / "README.md");
  ASSERT_FALSE(readme.empty());
  std::vector<Block> blocks = section_blocks(readme, "## Programs");
  const std::size_t own_video_start = blocks.size();
  const std::vector<Block> own_video = section_blocks(readme, "## Your own video");
  EXPECT_EQ(std::count_if(own_video.begin(), own_video.end(), [](const Block& b) { return b.info == "sh"; }), 1);
  blocks.insert(blocks.end(), own_video.begin(), own_video.end());

  testing::TempDir dir("readme-examples");
  const fs::path checkout = dir / "checkout";
  const fs::path home = dir / "home";
  const fs::path runtime = dir / "runtime";
  fs::create_directories(checkout / "build");
  fs::create_directories(home);
  fs::create_directories(runtime);
  fs::create_directory_symlink(ZARVO_BUNDLE_DIR, checkout / "build" / "bundle");
  fs::create_directory_symlink(fs::path(ZARVO_DEMO_SUMMARY).parent_path(), checkout / "build" / "programs");
  for (const char* script : {ZARVO_DEMO_LAYOUT_SCRIPT, ZARVO_DEMO_EXAMPLES_SCRIPT}) {
    platform::process::Command layout("bash");
    layout.args({script, (checkout / "build" / "demo").string()});
    layout.env_remove("ZARVO_DEMO_REAL_MODELS");
    // espeak-ng's sound library keeps its runtime folder under these.
    layout.env("HOME", home.string());
    layout.env("XDG_RUNTIME_DIR", runtime.string());
    const ChildRun laid = run_child(std::move(layout));
    ASSERT_EQ(laid.code, 0) << script << "\n" << laid.err;
  }

  // Every program has an example, and each shown file is the one the demo makes.
  std::size_t shells = 0;
  for (const char* program : {"ostrevane", "kalimbor", "tessavik", "rumbelow", "quorrel"}) {
    EXPECT_TRUE(std::any_of(blocks.begin(), blocks.end(), [&](const Block& b) {
      return b.info == "sh" && b.text.find(std::string("MacOS/") + program) != std::string::npos;
    })) << "no example runs " << program;
  }
  for (const Block& block : blocks) {
    if (block.info != "json") continue;
    const std::size_t open = block.before.find("`build/demo/");
    ASSERT_NE(open, std::string::npos) << "a json block that names no demo file: " << block.before;
    const std::string name = block.before.substr(open + 1, block.before.find('`', open + 1) - open - 1);
    const std::string file = testing::read_file(checkout / name);
    ASSERT_FALSE(file.empty()) << name;
    EXPECT_EQ(nlohmann::json::parse(block.text), nlohmann::json::parse(file)) << name;
  }

  fs::create_directories(dir / "tmp");
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Block& block = blocks[i];
    if (block.info != "sh") continue;
    ++shells;
    platform::process::Command command("bash");
    command.args({"-euo", "pipefail", "-c", block.text});
    command.current_dir(checkout);
    command.env("HOME", home.string());
    command.env("TMPDIR", (dir / "tmp").string());
    // Only what the example itself sets may move the shell's folders.
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME",
                             "ZARVO_APP_DATA_DIR", "ZARVO_EXTERNAL_INGESTION_WORKER", "ZARVO_WORKER_MODEL_CACHE",
                             "ZARVO_MODEL_DIGEST_OVERRIDES"}) {
      command.env_remove(name);
    }
    const ChildRun run = run_child(std::move(command));
    EXPECT_EQ(run.code, 0) << block.text << "\nstdout:\n" << run.out << "\nstderr:\n" << run.err;
    // A plain block right after it, introduced by "prints", is its output.
    if (i + 1 < blocks.size() && blocks[i + 1].info.empty() && blocks[i + 1].before == "prints") {
      EXPECT_EQ(run.out, blocks[i + 1].text);
    }
    if (block.text.find("MacOS/tessavik") != std::string::npos) {
      // The transcript in the report is the text that was heard: a
      // character the stand-in's last token cut off is no U+FFFD there, and
      // a clip that did not pass is named with that text.
      const nlohmann::json report = nlohmann::json::parse(
          testing::read_file(checkout / "build" / "demo" / "examples" / "tessavik-report.json"), nullptr, false);
      for (const auto& clip : report.value("clips", nlohmann::json::array())) {
        const std::string actual = clip.value("actualText", "");
        EXPECT_EQ(actual.find("\xEF\xBF\xBD"), std::string::npos) << clip.dump();
        EXPECT_EQ(actual, std::string(actual.substr(0, actual.find_last_not_of(' ') + 1))) << clip.dump();
        if (!clip.value("passed", true)) {
          EXPECT_THAT(run.err, ::testing::HasSubstr("(heard \"" + clip.value("normalizedActual", "") + "\")"))
              << run.err;
        }
      }
    }
    if (block.text.find("demo_summary") != std::string::npos) {
      EXPECT_THAT(run.out, ::testing::HasSubstr("scene boundaries: ")) << run.out;
    }
    if (i >= own_video_start && block.info == "sh") {
      // Another clip than the demo's: the summary leaves out the demo clip's
      // query window, which says nothing about this clip.
      EXPECT_THAT(block.text, ::testing::Not(::testing::HasSubstr("sample-5min")));
      EXPECT_THAT(run.out, ::testing::HasSubstr("transcript segments: 0")) << run.out;
      for (const char* ranking : {"ranks among", "hfResize: first at rank", "hfResize: not in the top"}) {
        EXPECT_THAT(run.out, ::testing::Not(::testing::HasSubstr(ranking))) << run.out;
      }
      EXPECT_THAT(run.out, ::testing::HasSubstr("for this video they say nothing")) << run.out;
    }
  }
  EXPECT_GE(shells, 5u);

  // The examples' programs wrote their reports, with every probe and clip
  // run (a model id or path gone stale would show here), and nothing into
  // the home folder.
  const fs::path examples = checkout / "build" / "demo" / "examples";
  auto report = [&](const char* name) {
    const std::string text = testing::read_file(examples / name);
    EXPECT_FALSE(text.empty()) << name;
    return nlohmann::json::parse(text.empty() ? "{}" : text);
  };
  const nlohmann::json kalimbor = report("kalimbor-report.json");
  EXPECT_FALSE(kalimbor.value("probes", nlohmann::json::array()).empty());
  // With --verify-sha, every file of every probe, the speech stand-in's
  // among them, matches the digest the demo wrote for it.
  EXPECT_EQ(kalimbor.value("verifySha", false), true);
  for (const auto& probe : kalimbor.value("probes", nlohmann::json::array())) {
    EXPECT_EQ(probe.at("status"), "ok") << probe.dump(2);
    const auto& bundle = probe.at("bundle");
    EXPECT_EQ(bundle.at("main").at("sha256Matches"), true) << probe.dump(2);
    for (const auto& file : bundle.at("additional")) {
      if (!file.at("expectedSha256").is_null()) {
        EXPECT_EQ(file.at("sha256Matches"), true) << file.dump(2);
      }
    }
  }
  const nlohmann::json tessavik = report("tessavik-report.json");
  EXPECT_EQ(tessavik.value("clips", nlohmann::json::array()).size(), 2u);
  for (const auto& clip : tessavik.value("clips", nlohmann::json::array())) {
    EXPECT_EQ(clip.at("status"), "ok") << clip.dump(2);
    EXPECT_GT(clip.at("audioSeconds").get<double>(), 0.5) << clip.dump(2);
  }
  const nlohmann::json rumbelow = report("rumbelow-report.json");
  EXPECT_EQ(rumbelow.value("modelId", ""), "minilm-l6-v2");
  EXPECT_EQ(rumbelow.at("baseline").at("queryCount"), 3);
  std::vector<std::string> in_home;
  for (const auto& entry : fs::recursive_directory_iterator(home)) in_home.push_back(entry.path().string());
  EXPECT_THAT(in_home, ::testing::IsEmpty());
}

}  // namespace
}  // namespace zarvo::engine
