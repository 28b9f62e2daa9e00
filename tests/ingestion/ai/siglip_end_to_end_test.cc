// End to end with tiny generated image-text graphs: the manager makes the
// real image-text engine ready, frames of two videos are encoded and stored,
// the index upkeep runs against the real store, and a search with one of
// video A's frame vectors finds video A first.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/siglip_engine.h"
#include "base/console.h"
#include "image/image.h"
#include "indexing_test_support.h"
#include "ingestion/ai/ai_adapters.h"
#include "ingestion/ai/ai_model_manager.h"
#include "platform/system/command_runner.h"
#include "vector/search/score.h"
#include "vector/search/vector_search.h"

namespace zarvo::ingestion::ai {
namespace {

namespace fs = std::filesystem;

const std::string kScript = std::string(ZARVO_TEST_SOURCE_DIR) + "/ai/make_siglip_fixture.py";
const fs::path kGemma = fs::path(ZARVO_TEST_SOURCE_DIR) / "ai/tokenizer/fixtures/gemma.json";

// Returns void because the fatal assertion below requires it. A failure ends only this helper, so
// callers wrap it in ASSERT_NO_FATAL_FAILURE to stop before they use a graph that was never
// written.
void make_graph(const std::vector<std::string>& args) {
  std::vector<std::string> argv{ZARVO_FIXTURE_PYTHON, kScript};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::system::SystemCommandRunner runner;
  auto run = runner.run(argv, std::chrono::seconds(120));
  // Two failures are told apart: a script that ran and failed shows its stderr, while a command
  // that could not be run shows the runner's error.
  ASSERT_TRUE(run && run->success()) << "fixture script failed (python3-onnx installed?): "
                                     << (run ? run->stderr_data : run.error().message());
}

// Hands out one path, for the image-text model, and answers each other request with an error or
// nullopt. A test that came to depend on another model would therefore get a failure instead of
// picking up a locally installed one.
class OneModelStore final : public ModelStore {
 public:
  explicit OneModelStore(fs::path siglip) : siglip_(std::move(siglip)) {}
  Result<fs::path> ensure_model_available(zarvo::ai::ModelType type) const override {
    if (type == zarvo::ai::ModelType::kSiglip) return siglip_;
    return make_error("not configured");
  }
  Result<fs::path> ensure_model_available_by_id(std::string_view) const override {
    return make_error("not configured");
  }
  std::optional<fs::path> get_model_path(zarvo::ai::ModelType) const override { return std::nullopt; }
  std::optional<fs::path> get_locally_available_model_path_by_id(std::string_view) const override {
    return std::nullopt;
  }

 private:
  fs::path siglip_;
};

// Task lookups fail here, so the services get no model choice from a catalog and the image-text
// path has to work through the model store alone.
class NoResolver final : public TaskModelResolver {
 public:
  Result<model_store::ModelResolution> resolve_model(model_store::TaskType) const override {
    return make_error("no catalog");
  }
};

// Fills packed three-byte pixels: 16 x 16 x 3 gives 768 bytes, written in 256 steps. The loop
// writes `i + 1` and `i + 2` unchecked, so it relies on the buffer length being a multiple of
// three.
image::Image solid(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  image::Image picture(16, 16, image::PixelFormat::kRgb8);
  auto data = picture.mutable_data();
  for (std::size_t i = 0; i < data.size(); i += 3) {
    data[i] = r;
    data[i + 1] = g;
    data[i + 2] = b;
  }
  return picture;
}

TEST(SiglipEndToEnd, FramesOfTwoVideosAreStoredIndexedAndFound) {
  testing::Workspace ws;
  queue::testing::ScratchDir models;
  const fs::path folder = models / "siglip";
  // The folder must exist before the script writes its graphs and before the files below are
  // placed in it.
  fs::create_directories(folder);
  ASSERT_NO_FATAL_FAILURE(make_graph({"vision", (folder / "vision_model.onnx").string()}));
  ASSERT_NO_FATAL_FAILURE(
      make_graph({"text", (folder / "text_model_fp16.onnx").string(), "--outputs", "text_embeds", "--width", "3"}));
  // The model store returns only the path of the vision graph, so the tokenizer and the
  // preprocessor settings are put in that same folder.
  fs::copy_file(kGemma, folder / "tokenizer.json");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the engine is made ready. The 16 x 16 size equals that of the pictures from
  // `solid`.
  std::ofstream(folder / "preprocessor_config.json") << R"({"size": {"height": 16, "width": 16}})";

  std::ostringstream engine_log;
  zarvo::ai::SiglipEngineOptions engine_options;
  // The engine keeps a raw pointer to this stream, so `engine_log` is declared before the engine
  // and thereby outlives it.
  engine_options.out = &engine_log;
  auto engine = std::make_shared<zarvo::ai::SiglipEngine>(std::move(engine_options));
  AiEngines engines;
  // The adapter wraps the same shared engine the test holds, so the test can check that the
  // manager loaded it and then encode frames with that very instance.
  engines.siglip = adapt_siglip_engine(engine);
  auto services = AiServices::create(ws.app(), ws.write_pool(),
                                     std::make_shared<OneModelStore>(folder / "vision_model.onnx"),
                                     std::make_shared<NoResolver>(), engines);
  base::ScopedConsoleCapture console;
  // Loading goes through the manager, and the check on `engine` afterwards shows that the request
  // reached the real engine. The frames below can be encoded only once this has succeeded.
  ASSERT_TRUE(services.model_manager->prepare_siglip_for_ingestion());
  ASSERT_TRUE(engine->is_loaded());

  // Video A is red, video B blue; each frame a little different.
  std::map<std::string, std::vector<records::SiglipEmbedding>> frames;
  for (const std::string video : {"A", "B"}) {
    ws.add_video(video);
    for (int i = 0; i < 8; ++i) {
      // The shade runs from 0 to 70 in the green channel. Frame 3 of A is (220, 30, 20) and frame
      // 3 of B is (20, 30, 220), so red against blue separates the videos while green separates
      // the frames.
      const auto shade = static_cast<std::uint8_t>(10 * i);
      auto picture = video == "A" ? solid(220, shade, 20) : solid(20, shade, 220);
      auto vector = engine->encode_image(picture);
      ASSERT_TRUE(vector) << vector.error().message();
      records::SiglipEmbedding frame;
      frame.text = video + "-frame-" + std::to_string(i);
      frame.start_time = i;
      frame.embedding = *vector;
      frame.embedding_generation = "gen-1";
      frames[video].push_back(frame);
    }
    records::IngestionOutputs outputs;
    records::VideoMetadata metadata;
    metadata.duration = 8;
    outputs.metadata.set(metadata);
    outputs.siglip_embeddings.replace(frames[video]);
    records::IngestionOptions options;
    options.siglip = true;
    // Each video is saved on its own, so the table holds eight rows after A and sixteen after B.
    auto persisted = services.indexing_integration->persist_video_vectors(video, options, outputs);
    ASSERT_TRUE(persisted) << persisted.error().message();
    // The reader filters by video, so B also counts eight although the shared table then holds
    // sixteen.
    EXPECT_EQ(ws.rows("video_embeddings_siglip_hf_resize", video).size(), 8u);
  }
  // The index upkeep asked the real store after each save; eight and sixteen
  // rows are too few to train a quantised index, so each save left a
  // deferral row for a later rebuild.
  for (const std::string video : {"A", "B"}) {
    EXPECT_EQ(ws.scalar<std::string>("SELECT message FROM processing_steps WHERE video_id = ? AND phase = 'indexing'",
                                     video),
              "IndexDeferred(table=video_embeddings_siglip_hf_resize, policy=SkipTooFewRows)");
  }

  vector::VectorSearchRequest request;
  request.lancedb_path = ws.lancedb();
  request.tables = {"video_embeddings_siglip_hf_resize"};
  // The query is exactly the vector stored for A's frame 3, so no text encoding takes part in this
  // search.
  request.query_vector = frames["A"][3].embedding;
  request.limit = 4;
  request.kind = vector::SearchVectorKind::DotNarrow;
  auto matches = vector::query_search_tables(request);
  ASSERT_TRUE(matches) << matches.error().message();
  ASSERT_FALSE(matches->empty());
  // Sorting by descending score makes the front the best match, whatever order the search
  // returned.
  std::sort(matches->begin(), matches->end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  EXPECT_EQ(matches->front().video_id, "A");
  // The returned score must agree with the one recomputed from the returned distance for the same
  // vector kind; a mismatched kind would give a ranking that does not fit the distances.
  EXPECT_FLOAT_EQ(matches->front().score,
                  vector::score_from_distance(vector::SearchVectorKind::DotNarrow, matches->front().distance));
  EXPECT_EQ(matches->front().embedding_generation, "gen-1");
}

// Enough text rows to train the text table's quantised index: the real
// store builds it, so no deferral row is written and nothing is printed.
TEST(SiglipEndToEnd, EnoughRowsBuildTheTextIndex) {
  testing::Workspace ws;
  ws.add_video("A");
  // No engine or model is needed here: the integration is built directly and the segments bring
  // their own vectors.
  IndexingIntegration integration(ws.app(), ws.write_pool());
  records::IngestionOutputs outputs;
  std::vector<records::TranscriptionSegment> segments;
  for (int i = 0; i < 300; ++i) {
    std::vector<float> v(8);
    // Values repeat with a period of 17 and lie between 0 and 16/17. For i = 1 and d = 2 the sum
    // is 7 + 26 = 33, and 33 % 17 = 16 gives 16/17. The 300 rows thus hold 17 distinct vectors,
    // none of them all zero, and are the same in each run.
    for (int d = 0; d < 8; ++d) v[d] = static_cast<float>((i * 7 + d * 13) % 17) / 17.0f;
    segments.push_back(records::TranscriptionSegment{"s" + std::to_string(i), v, double(i), double(i + 1)});
  }
  outputs.transcription.set(records::TranscriptionResult{"", segments});
  records::IngestionOptions options;
  options.transcription = true;
  base::ScopedConsoleCapture console;
  ASSERT_TRUE(integration.persist_video_vectors("A", options, outputs));
  // A zero count shows that no deferral row was left, unlike the small tables of the test above,
  // which store one per video.
  EXPECT_EQ(ws.scalar<std::int64_t>("SELECT COUNT(*) FROM processing_steps WHERE video_id = ?", "A"), 0);
  EXPECT_EQ(console.err(), "");
  EXPECT_EQ(console.out().find("ANN index"), std::string::npos);
}

}  // namespace
}  // namespace zarvo::ingestion::ai
