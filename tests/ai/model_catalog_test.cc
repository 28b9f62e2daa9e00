/*
 * Pins the built-in model catalog against a hand-written table and checks the lookups built on it.
 * Records are compared in order, because first-of-type lookups depend on that order and several
 * tests address records by index. Further tests check that download URLs share one revision, that
 * digests of auxiliary files are found by path, and that callers get independent copies. One test
 * builds its own small catalog to show that nothing leaks in from the built-in one.
 */
#include <algorithm>
#include <regex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/model_catalog.h"
#include "ai/model_config.h"

namespace zarvo::ai {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

// Accepts exactly 64 lower-case hex digits; regex_match must cover the whole string. An absent
// digest gives false, so callers can pass the optional straight in.
bool is_digest(const std::optional<std::string>& d) {
  return d && std::regex_match(*d, std::regex("[0-9a-f]{64}"));
}

struct Expected {
  const char* id;
  ModelType type;
  const char* filename;
  double size_mb;
  // Ordered efficient, balanced, maximum, the order that rank_for uses to pick one.
  std::array<std::uint32_t, 3> ranks;
  std::optional<std::string> tier;
  std::optional<std::string> quantization;
  std::size_t auxiliary_count;
};

// Row order is part of what is tested. Moving a row also breaks the indices used further down: 2
// for whisper-tiny, 9 for minilm-l6-v2, 16 for ffmpeg and 0 to 9 for the records whose auxiliary
// files have digests.
const Expected kTable[] = {
    {"qwen2-vl-2b", ModelType::kVision, "qwen2-vl-2b/Qwen2-VL-2B-Instruct-Q4_K_M.gguf", 1350, {2, 1, 1}, "balanced", "q4_k_m", 1},
    {"qwen2-vl-2b-lowmem", ModelType::kVision, "qwen2-vl-2b-lowmem/Qwen2-VL-2B-Instruct-Q3_K_M.gguf", 824, {1, 2, 2}, "fast", "q3_k_m", 1},
    {"whisper-tiny", ModelType::kWhisper, "whisper-tiny/model.safetensors", 151, {1, 4, 5}, "fast", "fp16", 5},
    {"whisper-base", ModelType::kWhisper, "whisper-base/model.safetensors", 290, {2, 3, 4}, "fast", "fp16", 5},
    {"whisper-small", ModelType::kWhisper, "whisper-small/model.safetensors", 488, {3, 2, 2}, "fast", "fp16", 5},
    {"whisper-large-v3-turbo", ModelType::kWhisper, "whisper-large-v3-turbo/model.safetensors", 1600, {4, 1, 1}, "balanced", "fp16", 5},
    {"whisper-large-v3", ModelType::kWhisper, "whisper-large-v3/model.safetensors", 3000, {5, 5, 3}, "accuracy", "fp16", 5},
    {"siglip2-base-256", ModelType::kSiglip, "siglip2-base-patch16-256/vision_model.onnx", 372, {1, 1, 1}, "balanced", "fp16", 4},
    {"clap-larger-general", ModelType::kClap, "clap-larger-general/audio_model.onnx", 820, {1, 1, 1}, "balanced", "fp16", 5},
    {"minilm-l6-v2", ModelType::kEmbedding, "minilm-l6-v2/model.safetensors", 90, {1, 1, 1}, "fast", std::nullopt, 2},
    {"yunet", ModelType::kFaceDetection, "yunet/face_detection_yunet_2023mar.onnx", 0.22, {1, 1, 1}, "fast", std::nullopt, 0},
    {"sface", ModelType::kFaceRecognition, "sface/face_recognition_sface_2021dec.onnx", 38.7, {1, 1, 1}, "balanced", std::nullopt, 0},
    {"qwen3.5-2b-instruct", ModelType::kChat, "qwen3.5-2b-instruct/qwen3.5-2b-instruct-q4_k_m.gguf", 1400, {1, 3, 4}, "fast", "q4_k_m", 0},
    {"qwen3.5-4b-instruct", ModelType::kChat, "qwen3.5-4b-instruct/qwen3.5-4b-instruct-q4_k_m.gguf", 2600, {3, 2, 2}, "balanced", "q4_k_m", 0},
    {"qwen3-4b-instruct", ModelType::kChat, "qwen3-4b-instruct/qwen3-4b-instruct-q4_k_m.gguf", 2500, {2, 1, 1}, "balanced", "q4_k_m", 0},
    {"qwen2.5-3b-instruct", ModelType::kChat, "qwen2.5-3b-instruct/qwen2.5-3b-instruct-q4_k_m.gguf", 2007.41, {1, 2, 2}, "fast", "q4_k_m", 0},
    {"ffmpeg-macos-x64", ModelType::kFFmpeg, "ffmpeg/ffmpeg", 40, {1, 1, 1}, std::nullopt, std::nullopt, 1},
};

TEST(ModelCatalogTest, HoldsTheSeventeenRecordsInCatalogOrder) {
  const std::vector<ModelConfig> models = ModelConfig::default_models();
  // Must stop the test on a mismatch, since the loop uses one index for both the records and the
  // table.
  ASSERT_EQ(models.size(), std::size(kTable));
  // Building the list twice must give equal records, so no call may depend on or alter an earlier
  // one.
  EXPECT_EQ(models, ModelConfig::default_models());
  for (std::size_t i = 0; i < models.size(); ++i) {
    const ModelConfig& m = models[i];
    const Expected& e = kTable[i];
    SCOPED_TRACE(e.id);
    EXPECT_EQ(m.id, e.id);
    EXPECT_EQ(m.model_type, e.type);
    EXPECT_EQ(m.filename, e.filename);
    EXPECT_EQ(m.size_mb, e.size_mb);  // exact catalog values, 2007.41 and 0.22 included
    EXPECT_EQ(m.profile_ranks, e.ranks);
    EXPECT_EQ(m.tier, e.tier);
    EXPECT_EQ(m.quantization, e.quantization);
    EXPECT_EQ(m.additional_files.size(), e.auxiliary_count);
    const bool is_last = i + 1 == models.size();
    // Checks both directions at once: the last record, ffmpeg, must have no digest for its main
    // file, and the others must have a well-formed one.
    EXPECT_EQ(is_digest(m.sha256), !is_last);
  }
  EXPECT_EQ(models[0].name, "Qwen2-VL 2B");
  EXPECT_EQ(models[9].name, "MiniLM-L6-v2");
  EXPECT_EQ(models[11].name, "SFace (OpenCV Zoo)");
}

TEST(ModelCatalogTest, RanksAreIndexedByProfile) {
  // Its ranks 1, 4 and 5 are all different, so a mixed-up index can't go unnoticed.
  const ModelConfig tiny = *ModelCatalog::built_in().find_by_id("whisper-tiny");
  EXPECT_EQ(tiny.rank_for(PerformanceProfile::kEfficient), 1u);
  EXPECT_EQ(tiny.rank_for(PerformanceProfile::kBalanced), 4u);
  EXPECT_EQ(tiny.rank_for(PerformanceProfile::kMaximum), 5u);
}

TEST(ModelCatalogTest, LookupsByTypeTakeTheFirstRecord) {
  const ModelCatalog& catalog = ModelCatalog::built_in();
  // For types with several records the catalog order decides: five Whisper records exist, and
  // whisper-tiny wins because it comes first.
  const std::pair<ModelType, const char*> cases[] = {
      {ModelType::kWhisper, "whisper-tiny"},
      {ModelType::kVision, "qwen2-vl-2b"},
      {ModelType::kChat, "qwen3.5-2b-instruct"},
      {ModelType::kEmbedding, "minilm-l6-v2"},
      {ModelType::kFFmpeg, "ffmpeg-macos-x64"},
  };
  for (const auto& [type, id] : cases) {
    EXPECT_THAT(catalog.first_of_type(type)->id, Optional(std::string(id))) << debug_name(type);
  }
  // An id must match in full; a prefix of a known one finds nothing.
  EXPECT_FALSE(catalog.find_by_id("whisper-tin").has_value());
}

TEST(ModelCatalogTest, AuxiliaryFilesSitInTheRecordFolderAndUrlsPinOneRevision) {
  const ModelCatalog& catalog = ModelCatalog::built_in();
  const CatalogSource& source = catalog.source();
  // Forty hex digits name one fixed revision. A branch name would fail here, and with it the files
  // behind the URLs could change while the stored digests stay the same.
  ASSERT_TRUE(std::regex_match(source.revision, std::regex("[0-9a-f]{40}")));
  ASSERT_TRUE(source.endpoint.starts_with("https://"));
  // URLs join the endpoint, the repository, "resolve", the revision and the file path. For records
  // other than ffmpeg that path equals the local filename, so
  // "yunet/face_detection_yunet_2023mar.onnx" is simply appended.
  const std::string prefix = source.endpoint + "/" + source.repository + "/resolve/" +
                             source.revision + "/";

  const ModelConfig turbo = *catalog.find_by_id("whisper-large-v3-turbo");
  std::vector<std::string> paths;
  for (const auto& f : turbo.additional_files) paths.push_back(f.path);
  EXPECT_THAT(paths, ElementsAre("whisper-large-v3-turbo/tokenizer.json",
                                 "whisper-large-v3-turbo/config.json",
                                 "whisper-large-v3-turbo/vocab.json",
                                 "whisper-large-v3-turbo/tokenizer_config.json",
                                 "whisper-large-v3-turbo/preprocessor_config.json"));
  EXPECT_EQ(catalog.find_by_id("qwen2-vl-2b-lowmem")->additional_files[0].path,
            "qwen2-vl-2b-lowmem/mmproj-Qwen2-VL-2B-Instruct-f16.gguf");

  for (const ModelConfig& m : catalog.records()) {
    // Left out because its URLs can't be derived from its local names; it is checked by itself
    // below.
    if (m.model_type == ModelType::kFFmpeg) continue;
    EXPECT_EQ(m.url, prefix + m.filename);
    for (const auto& f : m.additional_files) EXPECT_EQ(f.url, prefix + f.path);
  }

  // The one record whose local names differ from its repository paths.
  const ModelConfig ffmpeg = catalog.records().back();
  EXPECT_EQ(ffmpeg.filename, "ffmpeg/ffmpeg");
  // The local name has no platform in it, while the repository path does, so the local path stays
  // "ffmpeg/ffmpeg" whichever binary is fetched.
  EXPECT_EQ(ffmpeg.url, prefix + "binaries/ffmpeg-macos-x64");
  ASSERT_EQ(ffmpeg.additional_files.size(), 1u);
  EXPECT_EQ(ffmpeg.additional_files[0].path, "ffmpeg/ffprobe");
  EXPECT_EQ(ffmpeg.additional_files[0].url, prefix + "binaries/ffprobe-macos-x64");
  EXPECT_FALSE(ffmpeg.tier || ffmpeg.quantization || ffmpeg.sha256);
}

TEST(ModelCatalogTest, AuxiliaryDigestLookup) {
  const std::vector<ModelConfig> models = ModelConfig::default_models();
  const ModelConfig& tiny = models[2];
  const ModelConfig& ffmpeg = models[16];
  // Both copies keep the files of the ffmpeg record and differ only in the id, so differing
  // answers for the same ffprobe path must come from the id.
  ModelConfig arm64 = ffmpeg;
  arm64.id = "ffmpeg-macos-arm64";
  ModelConfig anonymous = ffmpeg;
  anonymous.id.reset();

  // The answer depends on the path, not on the record asked.
  EXPECT_TRUE(is_digest(ModelConfig::additional_file_sha256(tiny, "whisper-base/vocab.json")));
  // The previous line shows that a digest exists; without it two empty results would pass as
  // equal.
  EXPECT_EQ(ModelConfig::additional_file_sha256(tiny, "whisper-base/vocab.json"),
            ModelConfig::additional_file_sha256(ffmpeg, "whisper-base/vocab.json"));
  // Main files and unknown or re-foldered paths have none.
  EXPECT_FALSE(ModelConfig::additional_file_sha256(tiny, "whisper-base/model.safetensors"));
  // Paths are compared with their case.
  EXPECT_FALSE(ModelConfig::additional_file_sha256(tiny, "whisper-base/Vocab.json"));
  EXPECT_FALSE(ModelConfig::additional_file_sha256(
      tiny, "qwen3-4b-instruct/mmproj-Qwen2-VL-2B-Instruct-f16.gguf"));
  // ffprobe's digest belongs to the arm64 record only.
  EXPECT_FALSE(ModelConfig::additional_file_sha256(ffmpeg, "ffmpeg/ffprobe"));
  // The one lookup here where the record matters: the same path gives nothing for the x64 id or
  // for a record without an id.
  EXPECT_TRUE(is_digest(ModelConfig::additional_file_sha256(arm64, "ffmpeg/ffprobe")));
  EXPECT_FALSE(ModelConfig::additional_file_sha256(anonymous, "ffmpeg/ffprobe"));

  // Every auxiliary file of records 1 to 10 has one: 38 distinct paths.
  std::set<std::string> paths;
  // The counts in the table add up as 1 + 1 for the two vision records, 5 x 5 for Whisper, then 4,
  // 5 and 2, which makes 38. The set drops repeats, so a path shared by two records would lower
  // the total and fail the final check.
  for (std::size_t i = 0; i < 10; ++i) {
    for (const auto& f : models[i].additional_files) {
      EXPECT_TRUE(is_digest(ModelConfig::additional_file_sha256(models[i], f.path))) << f.path;
      paths.insert(f.path);
    }
  }
  EXPECT_EQ(paths.size(), 38u);
}

TEST(ModelCatalogTest, CopiesAreDeepAndKeepAbsentFields) {
  std::vector<ModelConfig> models = ModelConfig::default_models();
  // A copy taken before the changes below, so the last comparison is against the original values.
  // A list that shared its storage with the catalog would show "changed" there.
  const ModelConfig minilm = models[9];
  EXPECT_FALSE(minilm.quantization.has_value());
  models[9].additional_files.clear();
  models[9].name = "changed";
  EXPECT_EQ(ModelConfig::default_models()[9], minilm);
}

TEST(ModelCatalogTest, AGivenCatalogServesItsOwnRecordsAndDigests) {
  CatalogSource source{"http://127.0.0.1:8123", "test/models", std::string(40, 'a')};
  ModelConfig m;
  m.id = "tiny";
  m.name = "Tiny";
  m.model_type = ModelType::kEmbedding;
  m.filename = "tiny/model.onnx";
  // The URL is built from the same source that the catalog receives, so the expected text below
  // also checks how catalog_url joins the parts.
  m.url = catalog_url(source, m.filename);
  m.additional_files.push_back({"tiny/config.json", catalog_url(source, "tiny/config.json")});
  // Digests are given as a separate table from path to digest, not as part of the auxiliary file
  // entries.
  ModelCatalog catalog(source, {m}, {{"tiny/config.json", std::string(64, 'b')}});
  EXPECT_EQ(catalog.models().size(), 1u);
  EXPECT_EQ(catalog.first_of_type(ModelType::kEmbedding)->url,
            "http://127.0.0.1:8123/test/models/resolve/" + std::string(40, 'a') +
                "/tiny/model.onnx");
  EXPECT_EQ(catalog.additional_file_sha256(m, "tiny/config.json"), std::string(64, 'b'));
  // The built-in catalog has a digest for this path, so an empty answer shows that only the given
  // table is consulted.
  EXPECT_FALSE(catalog.additional_file_sha256(m, "whisper-base/vocab.json"));
  EXPECT_FALSE(catalog.first_of_type(ModelType::kWhisper));
}

TEST(ModelTypeTest, DebugNamesAreTheVariantNames) {
  const char* names[] = {"Chat",           "Vision",          "Embedding",
                         "Whisper",        "FaceDetection",   "FaceRecognition",
                         "Siglip",         "Clap",            "FFmpeg"};
  // The cast ties each name to its numeric value, from Chat at 0 to FFmpeg at 8. Reordering the
  // enumerators or inserting one in the middle fails here, while one added at the end needs a new
  // name and a higher bound to be covered.
  for (std::uint8_t i = 0; i < 9; ++i) {
    EXPECT_EQ(debug_name(static_cast<ModelType>(i)), names[i]);
  }
}

}  // namespace
}  // namespace zarvo::ai
