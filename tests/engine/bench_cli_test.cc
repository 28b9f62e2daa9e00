/*
 * Feeds argument lists to parse_args and checks either the exact error text or the parsed fields.
 * The walk goes left to right: a bad argument fails at once, --help or --version ends it, and
 * missing options are reported only when it reaches the end.
 */
#include "engine/bench_cli.h"

#include <gtest/gtest.h>

namespace zarvo::engine {
namespace {

using Args = std::vector<std::string>;

// The smallest list that parses. The paths are only text here; nothing creates them.
const Args kRequired = {"--video-path", "/v.mp4", "--app-data-dir", "/d", "--output-json", "o.json"};

// Extras go after the required options, so they are met last and an error or a help request among
// them is not hidden by a missing option.
Args with(Args extra) {
  Args all = kRequired;
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

TEST(BenchCliTest, ErrorsReadAsTheUserSeesThem) {
  struct Case {
    Args args;
    std::string error;
  };
  // Missing options are reported in a fixed order: video path, data directory, output. An empty
  // data directory counts as given and fails as not absolute, and mode names are case-sensitive.
  const Case cases[] = {
      {{}, "Missing --video-path"},
      {{"--video-path", "/v"}, "Missing --app-data-dir"},
      {{"--video-path", "/v", "--app-data-dir", "/d"}, "Missing --output-json"},
      {{"--video-path"}, "Missing value for --video-path"},
      {with({"--mode", "Warm"}), "Unsupported --mode value 'Warm'; expected 'cold' or 'warm'"},
      {{"stray"}, "Unknown argument 'stray'"},
      {{"--video-path", "/v", "--app-data-dir", "d", "--output-json", "o"}, "Benchmark app data dir must be absolute: d"},
      {{"--video-path", "/v", "--app-data-dir", "", "--output-json", "o"}, "Benchmark app data dir must be absolute: "},
      // Raised at once, before the missing options are looked at.
      {{"--mode", "hot", "stray"}, "Unsupported --mode value 'hot'; expected 'cold' or 'warm'"},
  };
  for (const Case& c : cases) {
    auto r = parse_args(c.args);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(BenchCliTest, ValuesAreTakenVerbatimAndLaterOptionsWin) {
  // An option consumes the next argument whatever it looks like: --help becomes the video path and
  // the first --mode the output name, so the pairs after it are warm, then cold, and cold wins.
  auto r = parse_args({"--video-path", "/a", "--video-path", "--help", "--app-data-dir", "/d",
                       "--output-json", "--mode", "--mode", "warm", "--mode", "cold",
                       "--candidate-json", "c.json"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->help);
  EXPECT_EQ(r->args.video_path, "--help");
  EXPECT_EQ(r->args.output_json, "--mode");
  EXPECT_EQ(r->args.mode, BenchMode::Cold);
  EXPECT_EQ(r->args.candidate_json, "c.json");
}

// "--name=value" stands for "--name value", and takes the rest of the
// argument verbatim (an empty value, another "=").
TEST(BenchCliTest, EqualsFormsAreTheSpacedForms) {
  // The split is at the first equals sign, which leaves "/a=b.mp4" whole.
  auto r = parse_args({"--video-path=/a=b.mp4", "--app-data-dir=/d", "--output-json=", "--mode=warm",
                       "--candidate-json=c.json"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->args.video_path, "/a=b.mp4");
  EXPECT_EQ(r->args.app_data_dir, "/d");
  // An empty value still counts as given, so no missing-option error is raised.
  EXPECT_EQ(r->args.output_json, "");
  EXPECT_EQ(r->args.mode, BenchMode::Warm);
  EXPECT_EQ(r->args.candidate_json, "c.json");
  // --help takes no value, so its equals form is unknown and is quoted whole in the error.
  auto unknown = parse_args(with({"--help=1"}));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "Unknown argument '--help=1'");
}

// The usage names the variables every run reads its models through, and
// --version asks for the version alone.
TEST(BenchCliTest, UsageNamesTheModelVariablesAndVersionStopsTheWalk) {
  const std::string usage = kOstrevaneUsage;
  for (const char* variable :
       {"ZARVO_EXTERNAL_INGESTION_WORKER", "ZARVO_WORKER_MODEL_CACHE", "ZARVO_MODEL_DIGEST_OVERRIDES"}) {
    EXPECT_NE(usage.find(variable), std::string::npos) << variable;
  }
  // Neither the stray argument nor the absent required options cause an error, because the walk
  // ends at --version.
  auto r = parse_args({"--version", "stray"});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->version);
  EXPECT_FALSE(r->help);
}

TEST(BenchCliTest, HelpInOptionPositionWinsEvenAfterOtherOptions) {
  auto r = parse_args(with({"--help", "stray"}));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->help);
  // Without --mode, the run is cold.
  auto d = parse_args(kRequired);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->args.mode, BenchMode::Cold);
  EXPECT_STREQ(bench_mode_name(d->args.mode), "cold");
}

}  // namespace
}  // namespace zarvo::engine
