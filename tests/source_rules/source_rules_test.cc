// Rules every module of src/ keeps, checked on the source text: the log
// targets follow the module-path rule of base/log.h, and logic that has one
// home is not written a second time.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zarvo {
namespace {

namespace fs = std::filesystem;

// The parent of ZARVO_TEST_SOURCE_DIR is expected to hold src/ beside the test directory. If the
// tests move to another depth, this path has to follow, or the directory walk in sources() throws
// on a missing directory.
const fs::path& src_root() {
  static const fs::path root = fs::path(ZARVO_TEST_SOURCE_DIR).parent_path() / "src";
  return root;
}

struct SourceFile {
  std::string path;  // relative to src/, with '/'
  std::string text;
};

// Reads the tree on the first call and keeps the texts until the program ends, so the tests of
// this file share one scan and may hold references into it.
const std::vector<SourceFile>& sources() {
  static const std::vector<SourceFile> files = [] {
    std::vector<SourceFile> out;
    for (const auto& entry : fs::recursive_directory_iterator(src_root())) {
      const auto ext = entry.path().extension();
      // Other extensions are skipped without notice, so a .cpp or .hpp file under src/ would
      // escape the rules below.
      if (!entry.is_regular_file() || (ext != ".cc" && ext != ".h")) continue;
      std::ifstream in(entry.path());
      std::ostringstream text;
      text << in.rdbuf();
      // generic_string() writes '/' on each platform, which the prefix comparisons against the
      // rule table rely on.
      out.push_back({fs::relative(entry.path(), src_root()).generic_string(), text.str()});
    }
    // Directory iteration has no defined order. Sorting by path keeps failure output stable and
    // puts the homes list of the checkpoint test in a fixed order.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return out;
  }();
  return files;
}

struct TargetUse {
  std::string path;
  std::string target;
};

// Every target written in the code: the log-target constants and the
// literal first arguments of the logging calls.
std::vector<TargetUse> target_uses() {
  // Matches a declaration such as constexpr std::string_view kWriterLog = "db.writer" and captures
  // the quoted text. The class [^=;(] may cross line breaks but stops at '=', ';' or '(', so a
  // match cannot run on from one declaration into the next. The name must be followed by '='
  // directly, so an array form with [] is not found.
  static const std::regex constant(R"re(constexpr[^=;(]*\bk\w*Log(?:Target)?\s*=\s*"([^"]*)")re");
  // Matches when the first argument is itself a literal. A call that passes a constant does not
  // match here; its target is picked up where the constant is declared.
  static const std::regex call(
      R"re((?:ZARVO_(?:TRACE|DEBUG|INFO|WARN|ERROR)|logger|log_fatal_and_abort)\(\s*"([^"]*)")re");
  std::vector<TargetUse> uses;
  for (const auto& file : sources()) {
    if (file.path.starts_with("base/log.")) continue;  // the facility itself
    // Constants come first and calls second within a file. Repeats are kept, so the size of the
    // result counts uses, not distinct targets.
    for (const std::regex* re : {&constant, &call}) {
      for (std::sregex_iterator it(file.text.begin(), file.text.end(), *re), end; it != end; ++it) {
        uses.push_back({file.path, (*it)[1].str()});
      }
    }
  }
  return uses;
}

// Module paths of the product's naming that our code logs under, and the
// fixed names; anything else must be our own namespace path.
const std::set<std::string>& product_targets() {
  // Names are compared whole. Those starting with zarvo_ need an entry too, because the namespace
  // pattern demands "::" straight after "zarvo". A target added to the rule table further down
  // must also be listed here unless it is a zarvo:: path.
  static const std::set<std::string> names = {
      "db.writer",
      "derived_staging",
      "app_lib::ai_runtime::host::chat_sidecar",
      "app_lib::ai_runtime::host::face",
      "app_lib::ai_runtime::host::llm",
      "app_lib::ai_runtime::host::model_selection",
      "app_lib::ai_runtime::host::vision",
      "app_lib::db::face_embeddings",
      "app_lib::db::face_identity",
      "app_lib::db::search::vector",
      "app_lib::ingestion::runtime::context",
      "app_lib::ingestion::runtime::db::persist",
      "app_lib::ingestion::runtime::long_video_enrichment",
      "app_lib::ingestion::runtime::optimized_pipeline",
      "app_lib::ingestion::runtime::pipeline_lifecycle",
      "app_lib::ingestion::runtime::pipeline_safety",
      "app_lib::ingestion::runtime::polic_engine",
      "app_lib::ingestion::runtime::scheduler",
      "app_lib::ingestion::runtime::steps",
      "app_lib::ingestion::runtime::visual_search_bench",
      "app_lib::ingestion::runtime::visual_search_refinement",
      "app_lib::media::audio_stream_selection",
      "app_lib::media::extract",
      "app_lib::media::static_camera_scan",
      "app_lib::storage::proxy_policy",
      "app_lib::zarvo_engine::clustering",
      "app_lib::zarvo_engine::server",
      "zarvo_ai_runtime::embeddings",
      "zarvo_db::db",
      "zarvo_storage::artifact_store",
  };
  return names;
}

TEST(SourceRulesTest, EveryLogTargetIsAModulePath) {
  // regex_match has to cover the whole target: "zarvo::static_scan" passes, while plain "zarvo" or
  // a segment with a capital letter does not.
  static const std::regex own_namespace(R"(zarvo(::[a-z0-9_]+)+)");
  const auto uses = target_uses();
  // Guards against a vacuous pass: with a wrong root or a pattern that stopped matching, the loop
  // below would have nothing to reject.
  ASSERT_GT(uses.size(), 50u) << "the scan found too few targets to be reading the sources";
  for (const auto& use : uses) {
    EXPECT_TRUE(product_targets().contains(use.target) || std::regex_match(use.target, own_namespace))
        << use.path << ": target \"" << use.target << "\" is neither a product module path nor a namespace path";
  }
}

// Code whose module has a fixed target logs only under it, so a filter by
// that target finds every event of the module. The longest matching prefix
// decides.
TEST(SourceRulesTest, ModulesLogUnderTheirOwnTarget) {
  // Keys are plain string prefixes of the path relative to src/. One ending in '/' covers a
  // directory, one without an extension covers all files whose names begin that way, and a full
  // name covers one file.
  const std::map<std::string, std::set<std::string>> rules = {
      {"db/writer.cc", {"db.writer"}},
      {"db/write_watchdog.cc", {"db.writer"}},
      {"ingestion/jobs/ingestion_pipeline.cc", {"app_lib::ingestion::runtime::pipeline_lifecycle", "derived_staging"}},
      {"ingestion/persist/face_mirror.cc", {"app_lib::ingestion::runtime::db::persist"}},
      {"ingestion/persist/import_result_bundle.cc", {"app_lib::ingestion::runtime::db::persist"}},
      {"ingestion/persist/long_video_enrichment.cc", {"app_lib::ingestion::runtime::long_video_enrichment"}},
      {"ingestion/persist/visual_moment_rows.cc", {"app_lib::ingestion::runtime::db::persist"}},
      {"ingestion/prescan/compressed_cuts.cc", {"app_lib::ingestion::runtime::polic_engine"}},
      {"ingestion/prescan/moment_prescan", {"app_lib::ingestion::runtime::optimized_pipeline"}},
      {"ingestion/scheduler/context.cc", {"app_lib::ingestion::runtime::context"}},
      {"ingestion/scheduler/scheduler.cc", {"app_lib::ingestion::runtime::scheduler"}},
      {"ingestion/steps/audio_source.cc", {"app_lib::ingestion::runtime::steps"}},
      {"ingestion/steps/indexing", {"app_lib::ingestion::runtime::steps"}},
      {"ingestion/steps/scene_signals_step.cc", {"app_lib::ingestion::runtime::steps"}},
      {"ingestion/steps/transcription", {"app_lib::ingestion::runtime::steps"}},
      {"ingestion/visual/", {"app_lib::ingestion::runtime::optimized_pipeline"}},
      {"ingestion/visual/pipeline_safety.cc", {"app_lib::ingestion::runtime::pipeline_safety"}},
      {"ingestion/worker/derived_staging.cc", {"derived_staging"}},
      {"media/audio_stream_selection.cc", {"app_lib::media::audio_stream_selection"}},
      {"media/frame_extract.cc", {"app_lib::media::extract"}},
      {"media/tool_paths.cc", {"app_lib::media::extract"}},
      {"static_scan/", {"app_lib::media::static_camera_scan"}},
      {"vector/faces/open_set.cc", {"app_lib::db::face_identity"}},
      {"vector/search/vector_search.cc", {"app_lib::db::search::vector"}},
  };
  std::set<std::string> matched;
  for (const auto& use : target_uses()) {
    const std::set<std::string>* allowed = nullptr;
    std::string prefix;
    for (const auto& [p, targets] : rules) {
      // The strict length comparison makes the result independent of map order. For
      // "ingestion/visual/pipeline_safety.cc" the 17-character directory prefix matches first and
      // the 35-character file name then replaces it.
      if (use.path.starts_with(p) && p.size() > prefix.size()) {
        prefix = p;
        // The binding refers to the set inside the map, so the pointer stays valid for as long as
        // the table does.
        allowed = &targets;
      }
    }
    // Files under no prefix are left to the general target rule of the test above.
    if (!allowed) continue;
    // Just the winning prefix is recorded. A directory rule whose files are all claimed by longer
    // entries would therefore be reported below as unmatched.
    matched.insert(prefix);
    EXPECT_TRUE(allowed->contains(use.target)) << use.path << " logs under \"" << use.target << "\"";
  }
  for (const auto& [p, targets] : rules) {
    // One use per prefix is enough; where a rule allows two targets, this does not demand that
    // both appear.
    EXPECT_TRUE(matched.contains(p)) << "no target found under " << p << "; is the table out of date?";
  }
}

// The checkpoint reset has one home (the scheduler's checkpoint rows); the
// job lifecycle calls it rather than carrying its own copy.
TEST(SourceRulesTest, CheckpointResetIsWrittenOnce) {
  std::vector<std::string> homes;
  for (const auto& file : sources()) {
    // The search needs this exact text on one line, so a copy with other spacing or split over
    // several literals is not seen. Two copies inside one file still count as one home.
    if (file.text.find("DELETE FROM ingestion_step_checkpoints WHERE video_id = ? AND step_name IN") !=
        std::string::npos) {
      homes.push_back(file.path);
    }
  }
  // Comparing the whole list fails on a second home and also on none, so rewording the statement
  // in src/ means changing the search text here as well.
  EXPECT_EQ(homes, std::vector<std::string>{"ingestion/scheduler/step_checkpoints.cc"});
}

}  // namespace
}  // namespace zarvo
