// The image-text rows a run's Indexing step saves ahead of the import belong
// to the run until its import has saved the rest: a run that ends without
// that import (a full disk, a node failing after the save, a cancel) leaves
// no vector row of its video behind, and other videos' rows are never
// touched. A run that fails after its import (its vector save, or the
// visual search refinement after that save) ends `failed` with none of its
// vector rows either.
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/console.h"
#include "ingestion/ai/indexing_test_support.h"
#include "ingestion/jobs/ingestion_pipeline.h"
#include "ingestion/jobs/jobs_test_support.h"
#include "ingestion/persist/import_result_bundle.h"
#include "ingestion/steps/indexing_step.h"

namespace zarvo::ingestion::jobs {
namespace {

using testing::ScriptedStep;

constexpr const char* kSiglipTable = "video_embeddings_siglip_hf_resize";

// The one-hot embedding and the fixed generation are the same for each row, so rows differ only in
// text and start time. The tests count rows and do not compare vectors.
records::SiglipEmbedding frame(std::string text, double start) {
  records::SiglipEmbedding f;
  f.text = std::move(text);
  f.start_time = start;
  f.embedding = {1, 0, 0};
  f.embedding_generation = "gen-1";
  return f;
}

// rows() adds up these three tables, so a row left behind in one of them is enough to make a count
// wrong.
constexpr const char* kVectorTables[] = {"video_embeddings", kSiglipTable, "video_embeddings_clap"};

// Each ending is staged in its own place. The full disk is a trigger set in the test body, the two
// AfterSave endings are returned from the Indexing node, and the last two act in
// persist_video_vectors. kRefinementFails also switches on options.siglip. kImportSaved injects
// nothing.
enum class RunEnd {
  kImportSaved,
  kDiskFullAtImport,
  kNodeFailsAfterSave,
  kCancelledAfterSave,
  kVectorSaveFails,
  kRefinementFails,
};

// The name becomes the test's suffix, so it has to be unique and made of letters, digits or
// underscores, as GoogleTest demands.
struct Case {
  const char* name;
  RunEnd end;
  const char* error;  // part of the run's error; empty when it succeeds
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failure would print the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RunSearchVectorsTest : public ::testing::TestWithParam<Case> {
 protected:
  // An ASSERT that fails in SetUp keeps the test body from running, so the final count for v2 is
  // not checked against a row that was not there to begin with.
  void SetUp() override {
    ws_.add_video("v1");
    ws_.add_video("v2");
    // Both videos start as pending, so a "ready" read after the run was written after this point.
    ws_.exec("UPDATE videos SET status = 'pending'");
    // Another video's rows, saved by an earlier run.
    ASSERT_TRUE(integration_->persist_siglip_embeddings_with_progress_and_compression(
        "v2", {frame("other", 3)}, 0, std::nullopt));
  }

  // Builds the pipeline with its heavy nodes stubbed, while the Indexing step, the vector save and
  // the bundle import run for real against the workspace database. Only the injected ending
  // differs from case to case.
  PipelineServices services(RunEnd end) {
    PipelineServices s;
    s.app = ws_.app();
    s.pool = ws_.write_pool();
    s.resource_manager = scheduler::testing::resource_manager_for(16, 8);
    s.ai_services = ai::AiServices{nullptr, nullptr, integration_};
    auto nodes = std::make_shared<scheduler::NodeSeams>();
    nodes->proxy_task = [](scheduler::IngestionContext&, const std::string&) { return ok(); };
    nodes->ensure_model = [](scheduler::IngestionContext&, zarvo::ai::ModelType) { return ok(); };
    nodes->run_moment_prescan_inner = [](scheduler::IngestionContext&, const records::IngestionOptions&,
                                         const std::string&) { return ok(); };
    // Stands in for the analysis: one scene from 0 to 2 s and two frames at 0.5 and 1.5 s. The two
    // frames are the 2 rows a saved run must end with, so a change here changes the expected count
    // too.
    nodes->run_optimized_pipeline_inner = [](scheduler::IngestionContext& context,
                                             const records::IngestionOptions&) -> Status {
      records::Scene scene;
      scene.start_time = 0;
      scene.end_time = 2;
      context.outputs->scenes.push_back(scene);
      context.outputs->siglip_embeddings.replace({frame("a", 0.5), frame("b", 1.5)});
      return ok();
    };
    s.node_seams = nodes;

    auto& graph = s.seams.steps;
    graph.metadata = [](bool) { return std::make_shared<ScriptedStep>("Metadata", nullptr); };
    graph.thumbnail = [] { return std::make_shared<ScriptedStep>("Thumbnail", nullptr); };
    steps::IndexingServices indexing;
    indexing.ensure_embedding_model_available = [] { return Status(ok()); };
    indexing.ensure_embedding_ready = [] { return Result<bool>(true); };
    indexing.generate_text_embedding = [](const std::string&) { return Result<std::vector<float>>(std::vector<float>(4, 0.5F)); };
    // With no CLAP engine ready and a fixed text embedding, the step needs no model.
    indexing.ensure_clap_ready = [] { return false; };
    // The shared pointer is captured by value, so the integration stays alive as long as a step
    // may call it. Going through the real integration puts real rows in the database, which the
    // failing cases need: with a stub, zero rows would prove nothing.
    indexing.persist_siglip_embeddings = [integration = integration_](
                                             std::string_view id, const std::vector<records::SiglipEmbedding>& rows,
                                             std::int32_t progress, std::optional<vector::CompressionLevel> level,
                                             const std::optional<records::TimeRange>& range) {
      return integration->persist_siglip_embeddings_with_progress_and_compression(id, rows, progress, level, range);
    };
    // The real step, and then the run's end as the case wants it.
    graph.indexing = [indexing, end] {
      auto step = std::make_shared<steps::IndexingStep>(indexing, nullptr, true);
      return std::make_shared<ScriptedStep>(
          scheduler::node_names::kIndexing, [step, end](scheduler::IngestionContext& context) -> Status {
            // A failure of the real step is returned as it is. The injected endings are therefore
            // reached only after the step has succeeded, which is the moment when its rows are
            // already saved.
            if (Status saved = step->process(context); !saved) return saved;
            if (end == RunEnd::kNodeFailsAfterSave) return make_error("index upkeep crashed");
            // A cancel shows in two ways, the token on the context and an error of kind
            // kCancelled, and both are set here. The error text is what the CancelledAfterSave
            // case looks for.
            if (end == RunEnd::kCancelledAfterSave) {
              context.cancel.cancel();
              return make_error(scheduler::kCanceledByUser, ErrorKind::kCancelled);
            }
            return ok();
          });
    };

    // Passes the run's data on to the real import, so the disk-full trigger meets real inserts.
    // The progress callback is left unnamed and dropped.
    s.seams.save_result_bundle = [app = ws_.app(), pool = ws_.write_pool()](
                                     const std::string& id, const std::string& path,
                                     std::shared_ptr<records::IngestionOutputs> outputs,
                                     const records::IngestionOptions& options, JobSeams::SaveProgress) -> Status {
      persist::ImportRequest request;
      request.app = app;
      request.video_id = id;
      request.video_path = path;
      request.pool = pool;
      request.outputs = std::move(outputs);
      request.options = options;
      return persist::save_result_bundle(request);
    };
    // Finalizing's own vector save, real where the case's failure comes
    // after it.
    s.seams.persist_video_vectors = [end, integration = integration_](std::string_view id,
                                                                      const records::IngestionOptions& options,
                                                                      records::IngestionOutputs& outputs) -> Status {
      // The two late failures need different states. kVectorSaveFails stops before this save
      // writes, and kRefinementFails lets it write so that the next stage fails with rows in
      // place. In the other cases it does nothing, so the 2 rows of kImportSaved come from the
      // Indexing step alone.
      if (end == RunEnd::kVectorSaveFails) return make_error("database or disk is full");
      if (end == RunEnd::kRefinementFails) return integration->persist_video_vectors(id, options, outputs);
      return ok();
    };
    s.seams.prepare_siglip_for_ingestion = [] { return Status(ok()); };
    // It fails in each case, but that matters only where options.siglip is on, which is
    // kRefinementFails.
    s.seams.start_visual_search_refinement = [](scheduler::IngestionContext&, const records::IngestionOptions&) {
      return Status(make_error("Failed to collect SigLIP samples: ffmpeg ended with exit status 1"));
    };
    return s;
  }

  std::size_t rows(const std::string& video) {
    std::size_t n = 0;
    for (const char* table : kVectorTables) n += ws_.rows(table, video).size();
    return n;
  }

  // Must stay above integration_, whose initializer calls ws_.app() and ws_.write_pool(). Members
  // are built in order of declaration and destroyed in reverse.
  ai::testing::Workspace ws_;
  std::shared_ptr<ai::IndexingIntegration> integration_ =
      std::make_shared<ai::IndexingIntegration>(ws_.app(), ws_.write_pool());
};

TEST_P(RunSearchVectorsTest, OnlyASavedRunKeepsItsVectors) {
  const Case& c = GetParam();
  if (c.end == RunEnd::kDiskFullAtImport) {
    // RAISE(ABORT) makes the insert fail with the given text, which must reach the run's error.
    // The Indexing step's rows go to other tables, so its save still succeeds and there is
    // something to remove.
    ws_.exec("CREATE TRIGGER disk_full BEFORE INSERT ON video_scene_data "
             "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  }
  auto options = testing::model_free_options();
  options.use_proxy = false;
  options.scene_detection = true;
  // The refinement runs only for an image-text run.
  options.siglip = c.end == RunEnd::kRefinementFails;
  auto pipeline = IngestionPipeline::create(services(c.end));
  base::ScopedConsoleCapture console;
  auto result = pipeline->run_local_pipeline_with_bundle_import("/videos/v1.mp4", "v1", options, std::nullopt, false);

  const auto status = ws_.scalar<std::string>("SELECT status FROM videos WHERE id = ?", "v1");
  if (c.end == RunEnd::kImportSaved) {
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(rows("v1"), 2u);
  } else {
    ASSERT_FALSE(result);
    // Matching the injected text shows that the run ended for the case's reason and not through
    // some earlier failure, which would also leave zero rows.
    EXPECT_NE(result.error().message().find(c.error), std::string::npos) << result.error().message();
    EXPECT_NE(status, "ready");
    EXPECT_EQ(rows("v1"), 0u) << "vectors of a run whose results were never saved";
  }
  // Checked for each ending, success included: v2 keeps the single row from SetUp, so removal must
  // be limited to the video of the run.
  EXPECT_EQ(rows("v2"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, RunSearchVectorsTest,
    ::testing::Values(Case{"ImportSaved", RunEnd::kImportSaved, ""},
                      Case{"DiskFullAtImport", RunEnd::kDiskFullAtImport, "database or disk is full"},
                      Case{"NodeFailsAfterSave", RunEnd::kNodeFailsAfterSave, "index upkeep crashed"},
                      Case{"CancelledAfterSave", RunEnd::kCancelledAfterSave, "Canceled by user"},
                      Case{"VectorSaveFails", RunEnd::kVectorSaveFails, "database or disk is full"},
                      Case{"RefinementFailsAfterTheVectorSave", RunEnd::kRefinementFails,
                           "Failed to collect SigLIP samples"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zarvo::ingestion::jobs
