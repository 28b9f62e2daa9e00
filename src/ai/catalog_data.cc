// The compiled-in model catalog. Changing the catalog means changing this
// file. The publication constants (hub endpoint, repository, pinned revision
// and the file digests) are those of the published model repository; the
// build that packages the models must keep them in step with it.
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "ai/model_catalog.h"

namespace zarvo::ai {
namespace {

// Publication of the model files. Until the repository is published these
// are stand-in values of the right form; replace them together.
constexpr char kHubEndpoint[] = "https://models.zarvo.invalid";
// Goes with the endpoint and revision into the one CatalogSource that make_built_in passes to
// every record builder, so a change here applies to the main file and the auxiliary files of all
// the records. The TransNet file is the exception, as it has its own repository below.
constexpr char kModelRepository[] = "zarvo/zarvo-models";
// The sha256 values in kRows and kAuxiliaryDigests describe the file contents at this revision.
// Moving to a revision where a file's bytes differ means changing that file's digest in the same
// edit.
constexpr char kPinnedRevision[] = "7ae67e93c4ca263c88adbf73c85a27a1a9cf6f14";

// The TransNet V2 weights, in a repository of their own on the same hub and
// followed at its main branch; fetched by the scene-cut step on first use.
constexpr char kTransnetRepository[] = "zarvo/transnetv2-weights";
// A branch name, while the digest below is a fixed value. When the file on this branch changes,
// the digest has to change with it.
constexpr char kTransnetRevision[] = "main";
constexpr char kTransnetFile[] = "transnetv2.onnx";
constexpr char kTransnetDigest[] = "5c1f0e1c3ad2b8f3a6a0bd7b0d2c34e0e8a1c0f9b6f2a7d4e3c5b8a9d0e1f2a3";

// One record as plain literals, without URLs, because those depend on the CatalogSource and are
// worked out in record_from_row. kRows fills the fields by position, so a field that is added or
// moved here shifts the meaning of the initializers in every row.
struct Row {
  const char* id;
  const char* name;
  ModelType type;
  // Local path in the form folder, slash, file name. The folder is taken from here and not from
  // the id, and the two can differ: the record siglip2-base-256 lives in siglip2-base-patch16-256.
  const char* filename;
  // Bare file names, kept in this order in the record. A name added here also needs an entry under
  // folder and name in kAuxiliaryDigests if the catalog is to hold a digest for it. Empty for
  // models made of a single file, such as yunet.
  std::vector<const char*> auxiliary;  // relative to the record's folder
  double size_mb;
  // Copied as it stands into profile_ranks, so the position of each number matters. The five
  // Whisper rows hold 1 to 5 once in each position, but the ranks are not unique for every type:
  // two chat rows have 1 in the first position.
  std::array<std::uint32_t, 3> ranks;
  std::optional<const char*> tier;
  // Empty for minilm-l6-v2, yunet and sface, whose records then keep the default of ModelConfig.
  std::optional<const char*> quantization;
  // Covers only the file named by filename. The digests of the auxiliary files are in
  // kAuxiliaryDigests.
  const char* sha256;
};

// Records 1 to 16: every repository path equals the local relative path.
const Row kRows[] = {
    {"qwen2-vl-2b", "Qwen2-VL 2B", ModelType::kVision,
     "qwen2-vl-2b/Qwen2-VL-2B-Instruct-Q4_K_M.gguf",
     {"mmproj-Qwen2-VL-2B-Instruct-f16.gguf"},
     1350.0, {2, 1, 1},
     "balanced", "q4_k_m",
     "bdfea4ba95a0b04cbf4f93ffc98bf19a7bef1ca15b875073d48a8f9bce227009"},
    {"qwen2-vl-2b-lowmem", "Qwen2-VL 2B (Low Memory)", ModelType::kVision,
     "qwen2-vl-2b-lowmem/Qwen2-VL-2B-Instruct-Q3_K_M.gguf",
     {"mmproj-Qwen2-VL-2B-Instruct-f16.gguf"},
     824.0, {1, 2, 2},
     "fast", "q3_k_m",
     "634a4dcf74c05ebd63932c237b7a5c327b64a05abdca8b8b800ba6be2058dcc1"},
    {"whisper-tiny", "Whisper Tiny", ModelType::kWhisper,
     "whisper-tiny/model.safetensors",
     {"tokenizer.json", "config.json", "vocab.json", "tokenizer_config.json", "preprocessor_config.json"},
     151.0, {1, 4, 5},
     "fast", "fp16",
     "113b0a5c33d3a6d5ec8efa51fdfdbc0fb871c59c8f3a651382b5f79856a571cd"},
    {"whisper-base", "Whisper Base", ModelType::kWhisper,
     "whisper-base/model.safetensors",
     {"tokenizer.json", "config.json", "vocab.json", "tokenizer_config.json", "preprocessor_config.json"},
     290.0, {2, 3, 4},
     "fast", "fp16",
     "0b3da2fae4baea9971566ee07e50c512d92a38a95b8f8546fdc97409d06cb198"},
    {"whisper-small", "Whisper Small", ModelType::kWhisper,
     "whisper-small/model.safetensors",
     {"tokenizer.json", "config.json", "vocab.json", "tokenizer_config.json", "preprocessor_config.json"},
     488.0, {3, 2, 2},
     "fast", "fp16",
     "b981dd814a578bef4aed7679567c1b5ace8564ff451cfaf066e11e3946f540f8"},
    {"whisper-large-v3-turbo", "Whisper Large v3 Turbo", ModelType::kWhisper,
     "whisper-large-v3-turbo/model.safetensors",
     {"tokenizer.json", "config.json", "vocab.json", "tokenizer_config.json", "preprocessor_config.json"},
     1600.0, {4, 1, 1},
     "balanced", "fp16",
     "b5c59f83438231b2bc5613a8a0f006c84969876d714303e41e74c9556e78e78e"},
    {"whisper-large-v3", "Whisper Large v3", ModelType::kWhisper,
     "whisper-large-v3/model.safetensors",
     {"tokenizer.json", "config.json", "vocab.json", "tokenizer_config.json", "preprocessor_config.json"},
     3000.0, {5, 5, 3},
     "accuracy", "fp16",
     "bd3649ff6c115cfa8cbe69bee798df4bc7f2d7583cf28de06ef2e3b20159eb51"},
    {"siglip2-base-256", "SigLIP 2 Base 256", ModelType::kSiglip,
     "siglip2-base-patch16-256/vision_model.onnx",
     {"text_model_fp16.onnx", "tokenizer.json", "tokenizer_config.json", "preprocessor_config.json"},
     372.0, {1, 1, 1},
     "balanced", "fp16",
     "55c85ea94813a2c3926d4268a31dcd0188074cb329f078ee1f2ef8c1fddef094"},
    {"clap-larger-general", "CLAP Large General", ModelType::kClap,
     "clap-larger-general/audio_model.onnx",
     {"text_model_fp16.onnx", "tokenizer.json", "tokenizer_config.json", "preprocessor_config.json", "config.json"},
     820.0, {1, 1, 1},
     "balanced", "fp16",
     "c7fee845f30df35270284d9014235aa798d9365f23736984c987df3ee577e469"},
    {"minilm-l6-v2", "MiniLM-L6-v2", ModelType::kEmbedding,
     "minilm-l6-v2/model.safetensors",
     {"tokenizer.json", "config.json"},
     90.0, {1, 1, 1},
     "fast", std::nullopt,
     "100c3fb5c52170978839a4f2abd9a1d64982ea6121a29dc07da4d7b21c5154fc"},
    {"yunet", "YuNet Face Detection", ModelType::kFaceDetection,
     "yunet/face_detection_yunet_2023mar.onnx",
     {},
     0.22, {1, 1, 1},
     "fast", std::nullopt,
     "6e4ee100cefcdca00ccf80987c0ba05462f0ae6bfe7a68d3d3b4970ab4eab907"},
    {"sface", "SFace (OpenCV Zoo)", ModelType::kFaceRecognition,
     "sface/face_recognition_sface_2021dec.onnx",
     {},
     38.7, {1, 1, 1},
     "balanced", std::nullopt,
     "8b5ebdfa22ee6f2569acdc8011f655e8610ca037a19802ad872f7cb436f34b04"},
    {"qwen3.5-2b-instruct", "Qwen 3.5 2B Instruct", ModelType::kChat,
     "qwen3.5-2b-instruct/qwen3.5-2b-instruct-q4_k_m.gguf",
     {},
     1400.0, {1, 3, 4},
     "fast", "q4_k_m",
     "d0c3acf6e00a6ecb79f4115c6295e6eb2dbed215ceb8f1d59e4edb45aa9e70cb"},
    {"qwen3.5-4b-instruct", "Qwen 3.5 4B Instruct", ModelType::kChat,
     "qwen3.5-4b-instruct/qwen3.5-4b-instruct-q4_k_m.gguf",
     {},
     2600.0, {3, 2, 2},
     "balanced", "q4_k_m",
     "34bbdbd83aa3885a176c31c3ab6cc70f1a0e72377e3b4a96d65ff6aa66dda436"},
    {"qwen3-4b-instruct", "Qwen 3 4B Instruct", ModelType::kChat,
     "qwen3-4b-instruct/qwen3-4b-instruct-q4_k_m.gguf",
     {},
     2500.0, {2, 1, 1},
     "balanced", "q4_k_m",
     "b085578896ebc58b8c011824e27e64aad19911bb8e71d40a7d8ff2f5f3d75b1a"},
    {"qwen2.5-3b-instruct", "Qwen 2.5 3B Instruct", ModelType::kChat,
     "qwen2.5-3b-instruct/qwen2.5-3b-instruct-q4_k_m.gguf",
     {},
     2007.41, {1, 2, 2},
     "fast", "q4_k_m",
     "637ccef91b2c336b64aea6e8d19ba42c4844acb3ab06713ac021284f43ec89aa"},
};

// Keyed by folder and name because bare names such as config.json occur in many folders, with
// different contents. A key must match, character for character, the path that record_from_row
// builds, so the tokenizer of siglip2-base-256 is listed under
// "siglip2-base-patch16-256/tokenizer.json". The two Qwen2-VL folders hold a projector file of the
// same name with different digests, so neither entry can stand for the other.
const std::pair<const char*, const char*> kAuxiliaryDigests[] = {
    {"qwen2-vl-2b/mmproj-Qwen2-VL-2B-Instruct-f16.gguf", "9a6b2005c0508e1dc58b6a3fb068af03bea294cf346786c1b2319429a19d53c6"},
    {"qwen2-vl-2b-lowmem/mmproj-Qwen2-VL-2B-Instruct-f16.gguf", "e3283fa78ddf61f8fadef7860a555d8dd46d9843416dd364479b3348e5415cda"},
    {"whisper-tiny/tokenizer.json", "07ef4d247957e343ecc1778e71b0ecdfcc3fa3752e0417898fa1436c6c63db15"},
    {"whisper-tiny/config.json", "8b8ccbc9ecfe5c69c1b143cc15be11b1489e9d51d536eaab9070b8afe0fa1474"},
    {"whisper-tiny/vocab.json", "dacc7bd2e5ba8583bed3c7f1ddf4bd0a026006ced3c1998021c8093f759add9d"},
    {"whisper-tiny/tokenizer_config.json", "39b54030be7b5ace9050ae235afa881e88a16722fa330b891d49b1f1ebb56e7e"},
    {"whisper-tiny/preprocessor_config.json", "937b75876d1e7917830d3031c08488d02168c096674334430750a97aaa66a922"},
    {"whisper-base/tokenizer.json", "904e151a8aee9dd58fd85742930477b1b1d06d0eb8024384c38fd6e629c067a4"},
    {"whisper-base/config.json", "526614055a96b1945dc653da65d65612dd5ca6b4e3cf2efb83ef98f1d5f779ab"},
    {"whisper-base/vocab.json", "4a123b3c1d54066895e8359502ef1c00cc092045e6282c398f80c87d15839916"},
    {"whisper-base/tokenizer_config.json", "5722e4f6e4ebc614c6811e226acbfc91238e7f18696fec9ff4bc5c612c4cde1a"},
    {"whisper-base/preprocessor_config.json", "ed4fc6039dbc4c12e31c753e55a083ef6db07a7f5de05483986812524efe4f97"},
    {"whisper-small/tokenizer.json", "f8fcdd9350d1e535758545ee5bc17ab5591c3eed553ce41d54fbfea72571eaaf"},
    {"whisper-small/config.json", "d071cfaaaf03496f140c3e3013dc9a209d855092723f38a35cb24f9ea1173cc3"},
    {"whisper-small/vocab.json", "9233d747ffdcf160f3297a0172822c471b6c9f99a0a0c3a676a128595671d3a9"},
    {"whisper-small/tokenizer_config.json", "d5f5e26ae834f5f75758f850398c61969ef793df6be45f9253c67fe027f0c9be"},
    {"whisper-small/preprocessor_config.json", "290817d0ff23c4a65effec2c5ab2589f10940b1f7d0f5b36d46b1fe3622abe9e"},
    {"whisper-large-v3-turbo/tokenizer.json", "bd887e5f1d409ddca405736347585843bce366feec34a54d9ddb1dc72ddc31f0"},
    {"whisper-large-v3-turbo/config.json", "90a0e8a9967dc9f86c49f7a98616106ec664c9aca6350d465fcfa1feaff126fb"},
    {"whisper-large-v3-turbo/vocab.json", "ed5983e18a6488a699d6686c88b4490f60a18cfcbce728d60a207b46232cf661"},
    {"whisper-large-v3-turbo/tokenizer_config.json", "c4a55345a2c3e6f3629eee5e26f7e62512441a039e497bcc42f1d741e2baf99b"},
    {"whisper-large-v3-turbo/preprocessor_config.json", "a5a842249ca33e0f1fe5f965a7f49d9a8fef445ea1278f83c13a01d3561ebd64"},
    {"whisper-large-v3/tokenizer.json", "bce9d9cfe3cfbe752ed16b7ab8c4d6842572c1a4ef3303facce51ac2d169a1e5"},
    {"whisper-large-v3/config.json", "93619605fd5111a16203a1cc1776d509818267a396746c92040cae086579a5fc"},
    {"whisper-large-v3/vocab.json", "f0812558f887eca97c708272de34969e1d2179815c91194748af2f40964156d5"},
    {"whisper-large-v3/tokenizer_config.json", "49d6a3b05c1cd493cd431014b9224973c62959f9dcec68f2ee3b9f6bf71496d2"},
    {"whisper-large-v3/preprocessor_config.json", "e5e40ff19941f09b1cb27f715122cb9c9c0c85899d36a305c2663b16a54c58e3"},
    {"siglip2-base-patch16-256/text_model_fp16.onnx", "ae6e1e4c2a8e47cbe0e55cfb01470658962437235ccba122a4e74178ed216ede"},
    {"siglip2-base-patch16-256/tokenizer.json", "f22008e90cfef1b4ffa012a7dcce60ae221ec53871230254fa78de606869f5f4"},
    {"siglip2-base-patch16-256/tokenizer_config.json", "bed1e9d59b761638b110e316e84eef755cbb70acd719408c1b514bf3720f2009"},
    {"siglip2-base-patch16-256/preprocessor_config.json", "b45a5772026f35339aaa90c7c67001aa10acc9c309ebcc2dc85347005cb15ee5"},
    {"clap-larger-general/text_model_fp16.onnx", "9a3dff4da683ec8b586e28ee0d0f38ebf20ce98cdda66d31582c86e43cac2663"},
    {"clap-larger-general/tokenizer.json", "38e3f421e1e6f5f66b839410d0b9035e048adb1147dbc98ef4a2d05808cf2cf2"},
    {"clap-larger-general/tokenizer_config.json", "9c577002bc81124231ceb3363c1a4426ebea2be12de30238ae5ff446535dca60"},
    {"clap-larger-general/preprocessor_config.json", "5d26ba4c1cb1595fa2a1af398316ce915c57290a78f8e003e43c29647e7ad0f4"},
    {"clap-larger-general/config.json", "c2eaf3bbda52a4b401c34808e6cd4ea30e011f7d1f0d1930db7fd1ace1c85565"},
    {"minilm-l6-v2/tokenizer.json", "b678c061e20f74140b6b6b20a2e6902eaab28ad202d4c041979b8bda75c31dd3"},
    {"minilm-l6-v2/config.json", "1782ba92cf4e5e544e6fb4f4f958659cf56e1eaa06d8e76a91cac9429d248469"},
};

// "ffmpeg/ffprobe" names a different binary per platform record; only the
// arm64 record's copy has a published digest.
constexpr char kArm64FfprobeDigest[] = "2dc6067d431710f26bc36fcdc93f23408a6858a91ba4b9d2cb491199931362fe";

// Returns the text before the first slash: "yunet/face_detection_yunet_2023mar.onnx" gives
// "yunet". Without a slash, find returns npos and the whole name comes back, so a row whose
// filename has no folder would get its auxiliary files placed under a folder named after the file.
std::string folder_of(std::string_view filename) {
  return std::string(filename.substr(0, filename.find('/')));
}

// Copies the literals of the row and derives the paths and URLs. For minilm-l6-v2 the folder is
// "minilm-l6-v2", so its two auxiliary names become "minilm-l6-v2/tokenizer.json" and
// "minilm-l6-v2/config.json", each with its own URL.
ModelConfig record_from_row(const CatalogSource& source, const Row& row) {
  ModelConfig m;
  m.id = row.id;
  m.name = row.name;
  m.model_type = row.type;
  m.filename = row.filename;
  m.url = catalog_url(source, m.filename);
  const std::string folder = folder_of(m.filename);
  for (const char* name : row.auxiliary) {
    std::string path = folder + "/" + name;
    // The URL has to be made before the path is moved into the record. Written inside the braces
    // below, after std::move(path), the call could read a string already emptied, since braced
    // initializers are evaluated from left to right.
    std::string url = catalog_url(source, path);
    m.additional_files.push_back({std::move(path), std::move(url)});
  }
  m.size_mb = row.size_mb;
  m.profile_ranks = row.ranks;
  // Assigned only when present, so a missing value leaves the field as ModelConfig initializes it
  // and not as an empty string.
  if (row.tier) m.tier = *row.tier;
  if (row.quantization) m.quantization = *row.quantization;
  m.sha256 = row.sha256;
  return m;
}

// Record 17: the FFmpeg executables, stored locally under "ffmpeg/" but
// published under "binaries/"; no tier, quantization or digest.
ModelConfig ffmpeg_record(const CatalogSource& source) {
  ModelConfig m;
  m.id = "ffmpeg-macos-x64";
  m.name = "FFmpeg (macOS x64)";
  m.model_type = ModelType::kFFmpeg;
  // The local path and the published path differ here, which is why this record is built by hand:
  // record_from_row uses one path for both.
  m.filename = "ffmpeg/ffmpeg";
  m.url = catalog_url(source, "binaries/ffmpeg-macos-x64");
  // The local name carries no platform, although the published one does. A table keyed by path
  // alone could not tell the copies of different platforms apart, so this path is absent from
  // kAuxiliaryDigests.
  m.additional_files.push_back({"ffmpeg/ffprobe", catalog_url(source, "binaries/ffprobe-macos-x64")});
  m.size_mb = 40.0;
  m.profile_ranks = {1, 1, 1};
  return m;
}

// Puts the catalog together: the table rows in their written order, the FFmpeg record last, then
// the two kinds of digest and the TransNet source. Its only caller is built_in(), which runs it
// once.
ModelCatalog make_built_in() {
  CatalogSource source{kHubEndpoint, kModelRepository, kPinnedRevision};
  std::vector<ModelConfig> models;
  for (const Row& row : kRows) models.push_back(record_from_row(source, row));
  models.push_back(ffmpeg_record(source));
  // The transparent comparator std::less<> lets the map be searched with a string_view or a
  // literal without first building a std::string.
  std::map<std::string, std::string, std::less<>> digests;
  // emplace keeps the first entry for a key, so a path listed twice in kAuxiliaryDigests would
  // silently lose its second digest.
  for (const auto& [path, digest] : kAuxiliaryDigests) digests.emplace(path, digest);
  // Each entry names a path, a record id and a digest, for paths whose contents depend on the
  // record they belong to.
  std::vector<ModelCatalog::RecordDigest> record_digests = {
      {"ffmpeg/ffprobe", "ffmpeg-macos-arm64", kArm64FfprobeDigest}};
  // Passed separately and not as a ModelConfig, because it has its own repository and revision and
  // so cannot use the source shared by the records.
  HubFileSource transnet{kTransnetRepository, kTransnetRevision, kTransnetFile, kTransnetDigest};
  // source is moved from here, so every record that needs a URL must be built before this
  // statement.
  return ModelCatalog(std::move(source), std::move(models), std::move(digests),
                      std::move(record_digests), std::move(transnet));
}

}  // namespace

// Returns the same catalog on every call. It lives until the program ends, so the reference may be
// kept.
const ModelCatalog& ModelCatalog::built_in() {
  // The first call builds the catalog, and threads arriving meanwhile wait, as the language
  // guarantees for local statics. kRows holds vectors and is itself filled at program start, so a
  // static initializer in another source file must not call this: it could run before the rows
  // exist.
  static const ModelCatalog catalog = make_built_in();
  return catalog;
}

}  // namespace zarvo::ai
