// The derived visual and indexing steps with the real sentence-embedding,
// image-text and audio-text engines on tiny generated models, wired the way
// the application wires them, then the final vector save and searches that
// find each video's own rows.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "ai/bert_fixture.h"
#include "ai/embedding_engine.h"
#include "ai/siglip_engine.h"
#include "base/console.h"
#include "image/jpeg.h"
#include "indexing_step_test_support.h"
#include "ingestion/ai/ai_adapters.h"
#include "ingestion/ai/indexing_test_support.h"
#include "ingestion/steps/derived_visual_search_step.h"
#include "perception/clap_fixture.h"
#include "platform/system/command_runner.h"
#include "support/files.h"
#include "vector/search/vector_search.h"

namespace zarvo::ingestion::steps {
namespace {

namespace fs = std::filesystem;

// Serves model paths from a map that the test fills by type. Lookups by id never succeed, so a
// model can only be found through its type.
class PathStore final : public ai::ModelStore {
 public:
  std::map<zarvo::ai::ModelType, fs::path> paths;
  Result<fs::path> ensure_model_available(zarvo::ai::ModelType type) const override {
    auto it = paths.find(type);
    // A type with no entry is an error here, while get_model_path answers the same case with an
    // empty optional.
    if (it == paths.end()) return make_error("not configured");
    return it->second;
  }
  Result<fs::path> ensure_model_available_by_id(std::string_view) const override {
    return make_error("not configured");
  }
  std::optional<fs::path> get_model_path(zarvo::ai::ModelType type) const override {
    auto it = paths.find(type);
    if (it == paths.end()) return std::nullopt;
    return it->second;
  }
  std::optional<fs::path> get_locally_available_model_path_by_id(std::string_view) const override {
    return std::nullopt;
  }
};

// Refuses every task lookup, which leaves the configured store as the source of model paths in
// this test.
class NoResolver final : public ai::TaskModelResolver {
 public:
  Result<model_store::ModelResolution> resolve_model(model_store::TaskType) const override { return make_error("no catalog"); }
};

// Runs the Python generator with the given arguments and waits at most 120 seconds. It returns
// void because ASSERT_TRUE can only leave a void function. That leaves just this helper, so
// callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
void make_siglip_graph(const std::vector<std::string>& args) {
  std::vector<std::string> argv{ZARVO_FIXTURE_PYTHON, std::string(ZARVO_TEST_SOURCE_DIR) + "/ai/make_siglip_fixture.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::system::SystemCommandRunner runner;
  auto run = runner.run(argv, std::chrono::seconds(120));
  // An empty result means the command gave no outcome, so its error is printed. A run that
  // finished badly prints the script's stderr instead.
  ASSERT_TRUE(run && run->success()) << "fixture script failed (python3-onnx installed?): "
                                     << (run ? run->stderr_data : run.error().message());
}

// Writes five small JPEG frames under dir and lists them in a package manifest. Red and blue stay
// fixed for the whole video so that its frames resemble each other more than those of the other
// video.
std::shared_ptr<records::ResolvedDerivedIngestionPackage> colour_frames(const fs::path& dir, std::uint8_t r,
                                                                      std::uint8_t b) {
  auto package = std::make_shared<records::ResolvedDerivedIngestionPackage>();
  package->artifact_root = dir;
  for (int i = 0; i < 5; ++i) {
    image::Image picture(16, 16, image::PixelFormat::kRgb8);
    auto data = picture.mutable_data();
    // Each pixel takes three bytes in the order red, green, blue, hence the step of 3.
    for (std::size_t p = 0; p < data.size(); p += 3) {
      data[p] = r;
      // Green goes 0, 20, 40, 60, 80, so the five frames of one video differ from each other.
      data[p + 1] = static_cast<std::uint8_t>(20 * i);
      data[p + 2] = b;
    }
    auto bytes = image::encode_jpeg(picture, 95);
    EXPECT_TRUE(bytes);
    const std::string relative = "f" + std::to_string(i) + ".jpg";
    zarvo::testing::write_file(dir / relative, std::string(bytes->begin(), bytes->end()));
    records::DerivedArtifact artifact;
    artifact.role = "visual_frame";
    artifact.relative_path = relative;
    artifact.task_families = {"visualSearch"};
    // Frames start at 0, 2, 4, 6 and 8 seconds, inside the 12 seconds that the test's metadata
    // declares.
    artifact.start_seconds = 2.0 * i;
    artifact.size_bytes = static_cast<std::int64_t>(bytes->size());
    package->manifest.artifacts.push_back(artifact);
  }
  return package;
}

TEST(IndexingRealEngines, VectorsOfTwoVideosAreStoredAndFound) {
  ai::testing::Workspace ws;
  zarvo::testing::TempDir models;
  const fs::path bert = models / "bert";
  fs::create_directories(bert);
  zarvo::ai::testing::make_bert_fixture(bert);
  const fs::path siglip_dir = models / "siglip";
  fs::create_directories(siglip_dir);
  ASSERT_NO_FATAL_FAILURE(make_siglip_graph({"vision", (siglip_dir / "vision_model.onnx").string()}));
  ASSERT_NO_FATAL_FAILURE(
      make_siglip_graph({"text", (siglip_dir / "text_model_fp16.onnx").string(), "--outputs", "text_embeds", "--width", "3"}));
  // The store is given only the path of the vision graph, so the text graph, tokenizer and
  // preprocessor settings are placed in the same folder beside it.
  fs::copy_file(fs::path(ZARVO_TEST_SOURCE_DIR) / "ai/tokenizer/fixtures/gemma.json", siglip_dir / "tokenizer.json");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before an engine can read it.
  std::ofstream(siglip_dir / "preprocessor_config.json") << R"({"size": {"height": 16, "width": 16}})";

  auto store = std::make_shared<PathStore>();
  store->paths[zarvo::ai::ModelType::kEmbedding] = bert / "model.safetensors";
  store->paths[zarvo::ai::ModelType::kSiglip] = siglip_dir / "vision_model.onnx";
  store->paths[zarvo::ai::ModelType::kClap] = perception::testing::clap_model_dir("default") / "audio_model.onnx";

  zarvo::ai::EmbeddingEngineOptions embedding_options;
  embedding_options.device = zarvo::ai::hardware::ComputeDevice::kCpu;
  auto embedding = std::make_shared<zarvo::ai::EmbeddingEngine>(zarvo::ai::ModelLock(), embedding_options);
  // The engine options keep a pointer to this stream, so it is declared before the engine and is
  // destroyed after it.
  std::ostringstream siglip_log;
  zarvo::ai::SiglipEngineOptions siglip_options;
  siglip_options.out = &siglip_log;
  auto siglip = std::make_shared<zarvo::ai::SiglipEngine>(std::move(siglip_options));
  auto clap = std::make_shared<perception::ClapEngine>();
  ai::AiEngines engines;
  // The adapters wrap the same engine objects that later encode the queries, so stored and query
  // vectors come from the same models.
  engines.embedding = ai::adapt_embedding_engine(embedding);
  engines.siglip = ai::adapt_siglip_engine(siglip);
  engines.clap = ai::adapt_clap_engine(clap);
  auto services = ai::AiServices::create(ws.app(), ws.write_pool(), store, std::make_shared<NoResolver>(), engines);
  base::ScopedConsoleCapture console;
  ASSERT_TRUE(services.model_manager->prepare_siglip_for_ingestion());

  IndexingServices indexing = indexing_services_from(services, store, clap);
  // Generated sound instead of a decoded file: a different tone per video.
  std::map<std::string, float> pitch{{"A", 0.05f}, {"B", 0.3f}};
  zarvo::testing::TempDir frames;
  for (const std::string video : {"A", "B"}) {
    ws.add_video(video);
    // The services object is shared by both passes and its decoder is replaced in each. The video
    // name is captured by value, so the decoder keeps its own copy of the name used to look up the
    // pitch.
    indexing.decode_audio = [&, video](std::string_view) -> Result<DecodedAudio> {
      // 16000 samples a second for 12 seconds, which matches the duration in the metadata below.
      std::vector<float> samples(16000 * 12);
      for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.4f * std::sin(pitch[video] * i);
      return DecodedAudio{samples, 16000};
    };
    testing::StepRig rig;
    rig.context->video_id = video;
    rig.context->options.transcription = true;
    rig.context->options.siglip = true;
    rig.context->options.audio_search = true;
    records::VideoMetadata metadata;
    metadata.duration = 12;
    metadata.has_audio = true;
    rig.context->outputs->metadata.set(metadata);
    records::TranscriptionResult transcript;
    // Four segments of 3 seconds each cover 0 to 12 without gaps. The wording differs by video, so
    // a text query can tell the two apart.
    for (int i = 0; i < 4; ++i) {
      transcript.segments.push_back(
          {video == "A" ? "the red kite flies " + std::to_string(i) : "blue water waves " + std::to_string(i), {},
           3.0 * i, 3.0 * i + 3});
    }
    rig.context->outputs->transcription.set(transcript);
    const fs::path dir = frames / video;
    fs::create_directories(dir);
    auto package = video == "A" ? colour_frames(dir, 230, 10) : colour_frames(dir, 10, 230);
    // The visual step runs first on the same context, so its results are in the outputs before the
    // indexing step and the final save work on them.
    ASSERT_TRUE(DerivedVisualSearchStep(derived_visual_encoder_from(siglip), package, true).process(*rig.context));
    auto indexed = IndexingStep(indexing, package, true).process(*rig.context);
    ASSERT_TRUE(indexed) << indexed.error().message();
    auto saved = services.indexing_integration->persist_video_vectors(video, rig.context->options,
                                                                      *rig.context->outputs);
    ASSERT_TRUE(saved) << saved.error().message();
    // The first two counts are exact: one row per transcript segment and one per frame, so a
    // duplicate row would fail them. The audio rows are only required to exist.
    EXPECT_EQ(ws.rows("video_embeddings", video).size(), 4u);
    EXPECT_EQ(ws.rows("video_embeddings_siglip_hf_resize", video).size(), 5u);
    EXPECT_FALSE(ws.rows("video_embeddings_clap", video).empty());
  }

  // Searches one table without naming a video, so rows of A and B compete. A failed or empty
  // search returns an empty string, which makes the caller's comparison fail instead of reading a
  // missing front element.
  auto search = [&](const std::string& table, std::vector<float> query, vector::SearchVectorKind kind) {
    vector::VectorSearchRequest request;
    request.lancedb_path = ws.lancedb();
    request.tables = {table};
    request.query_vector = std::move(query);
    request.limit = 3;
    request.kind = kind;
    auto matches = vector::query_search_tables(request);
    EXPECT_TRUE(matches) << matches.error().message();
    if (!matches || matches->empty()) return std::string();
    // Sorts the highest score to the front, so the check doesn't depend on the order in which the
    // search returns its matches.
    std::sort(matches->begin(), matches->end(), [](const auto& a, const auto& b) { return a.score > b.score; });
    return matches->front().video_id;
  };
  // This is word for word B's segment for i = 2, so its stored vector should be the closest one.
  auto text_query = embedding->generate_embedding("blue water waves 2");
  ASSERT_TRUE(text_query);
  EXPECT_EQ(search("video_embeddings", *text_query, vector::SearchVectorKind::L2Linear), "B");
  image::Image red(16, 16, image::PixelFormat::kRgb8);
  // Sets red to 230, the value in A's frames, where B's frames have 10.
  for (std::size_t p = 0; p < red.mutable_data().size(); p += 3) red.mutable_data()[p] = 230;
  auto frame_query = siglip->encode_image(red);
  ASSERT_TRUE(frame_query);
  EXPECT_EQ(search("video_embeddings_siglip_hf_resize", *frame_query, vector::SearchVectorKind::DotNarrow), "A");
}

}  // namespace
}  // namespace zarvo::ingestion::steps
