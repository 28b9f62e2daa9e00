// ClapEngine on tiny graphs from make_clap_fixture.py (real ONNX Runtime
// sessions) and on scripted sessions where a graph cannot show the case.
#include "perception/clap_engine.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/onnx/fake_session.h"
#include "ai/tokenizer/tokenizer.h"
#include "clap_fixture.h"
#include "concurrency/thread.h"
#include "support/hang_guard.h"

namespace zarvo::perception {
namespace {

namespace fs = std::filesystem;
using ai::onnx::FakeOnnxSession;
using ai::onnx::FloatTensor;
using ai::onnx::InputTensor;
using ai::onnx::TensorInfo;
using testing::clap_model_dir;

// Checks how ClapEngine loads a model folder, encodes audio and text, and reports failures, and
// tests the free helpers for embeddings and audio windows. Engines built without arguments run the
// fixture graphs, which echo what they were fed, so decode_row and decode_echo can undo the
// normalisation and compare inputs. Engines given a RecordingFactory get scripted sessions, but
// still read the tokenizer and settings from a real folder. Tests that change a folder work on a
// copy and write settings before the load, because a loaded engine does not read the same folder
// again.
constexpr std::size_t kLimit = 480000;

std::string audio_path(const std::string& variant) {
  return (clap_model_dir(variant) / "audio_model.onnx").string();
}

// Replaces a file that is already there, which lets a test spoil a graph or tokenizer in a copied
// variant.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A scratch folder per test, removed afterwards.
class ClapScratch : public ::testing::Test {
 protected:
  // The folder name joins suite and test name, so tests running side by side do not share one.
  // Removing it first clears what an aborted run may have left.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = testing::clap_fixture_root() / "scratch" / (std::string(info->test_suite_name()) + "." + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A copy of a fixture variant in its own folder.
  fs::path copy_variant(const std::string& variant, const std::string& name) {
    const fs::path to = dir_ / name;
    // Each name can be used once per test: without an overwrite option the copy fails on files
    // that already exist. The result can be changed without touching the shared fixture.
    fs::copy(clap_model_dir(variant), to, fs::copy_options::recursive);
    return to;
  }

  fs::path dir_;
};

// Sessions that record what they are asked to open.
struct RecordingFactory {
  // Shared, because factory() captures a copy of this struct. The copy in the engine and the
  // test's own object must append to the same list.
  std::shared_ptr<std::vector<std::string>> opened = std::make_shared<std::vector<std::string>>();
  std::vector<TensorInfo> inputs{{"input_features", {}, {}}, {"is_longer", {}, {}}};
  std::vector<TensorInfo> outputs{{"audio_embeds", {}, {}}};
  // The batch size is taken from the first input, and the answer is one row of three ones per
  // clip.
  FakeOnnxSession::RunFn run = [](std::span<const InputTensor> in, std::span<const std::string>) {
    const std::int64_t n = in[0].shape[0];
    return Result<std::vector<FloatTensor>>(
        std::vector<FloatTensor>{{{n, 3}, std::vector<float>(static_cast<std::size_t>(n) * 3, 1.0f)}});
  };

  ClapSessionFactory factory() {
    // Copies the struct at the time of the call, so inputs, outputs and run must be set before
    // factory() is called; later changes do not reach the engine.
    return [*this](const fs::path& path, std::string_view label) -> Result<std::unique_ptr<ai::onnx::OnnxSession>> {
      opened->push_back(std::string(label) + ":" + path.filename().string());
      return std::unique_ptr<ai::onnx::OnnxSession>(std::make_unique<FakeOnnxSession>(inputs, outputs, run));
    };
  }
};

// The normalised [mean, flag, 1] rows of the fixture graph, read back.
struct AudioRow {
  float mean, flag;
};
// The third value was 1 before normalisation, so it now holds the scale and dividing by it
// restores the others. For a mean of -100 and flag 0 the row is about [-0.99995, 0, 0.01], and
// -0.99995 / 0.01 gives about -100 again.
AudioRow decode_row(const std::vector<float>& row) {
  EXPECT_EQ(row.size(), 3u);
  return {row[0] / row[2], row[1] / row[2]};
}

TEST_F(ClapScratch, LoadFailuresCarryTheirMessages) {
  const ClapEngine engine;
  const fs::path missing = dir_ / "nothing.onnx";
  auto result = engine.load_model(missing.string());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "CLAP audio model path does not exist: " + missing.string());
  // The root exists, so it gets past the path check and fails at the next one, the model
  // directory.
  result = engine.load_model("/");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "CLAP model directory not found");

  // Each of the next blocks breaks one thing in a fresh copy, so that the message can only come
  // from that file.
  const fs::path no_text = copy_variant("default", "no_text");
  fs::remove(no_text / "text_model.onnx");
  result = engine.load_model((no_text / "audio_model.onnx").string());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Required CLAP companion file missing from " + no_text.string() +
                                          ": expected one of text_model.onnx, text_model_fp16.onnx");
  const fs::path no_tokenizer = copy_variant("default", "no_tokenizer");
  fs::remove(no_tokenizer / "tokenizer.json");
  result = engine.load_model((no_tokenizer / "audio_model.onnx").string());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "CLAP tokenizer not found: " + (no_tokenizer / "tokenizer.json").string());

  const fs::path bad_tokenizer = copy_variant("default", "bad_tokenizer");
  write_file(bad_tokenizer / "tokenizer.json", "{ not json");
  EXPECT_FALSE(engine.load_model((bad_tokenizer / "audio_model.onnx").string()));
  // None of the failed loads above may leave the engine half loaded.
  EXPECT_FALSE(engine.is_loaded());
}

TEST_F(ClapScratch, TextGraphChoiceAndSameFolderReload) {
  RecordingFactory recording;
  const ClapEngine engine({recording.factory(), nullptr, nullptr});
  const fs::path both = copy_variant("default", "both");
  // The scripted sessions never read the graph, so the content does not matter. The file only has
  // to exist, to show that text_model.onnx is preferred over it.
  write_file(both / "text_model_fp16.onnx", "unused");
  ASSERT_TRUE(engine.load_model((both / "audio_model.onnx").string()));
  EXPECT_THAT(*recording.opened, ::testing::ElementsAre("CLAP Audio:audio_model.onnx", "CLAP Text:text_model.onnx"));
  // Same folder: nothing is opened again, whatever the file name.
  fs::copy_file(both / "audio_model.onnx", both / "other_name.onnx");
  // Written after the load on purpose. If the second call read the settings again, hop_length
  // would turn from 480 into 100.
  write_file(both / "preprocessor_config.json", R"({"hop_length": 100})");
  ASSERT_TRUE(engine.load_model((both / "other_name.onnx").string()));
  EXPECT_EQ(engine.config().hop_length, 480u);
  EXPECT_EQ(recording.opened->size(), 2u);

  // Another folder does cause a load, and the half precision text graph is taken.
  const fs::path half = copy_variant("fp16", "half");
  ASSERT_TRUE(engine.load_model((half / "audio_model.onnx").string()));
  EXPECT_EQ(recording.opened->back(), "CLAP Text:text_model_fp16.onnx");
}

TEST_F(ClapScratch, SettingsFilesTable) {
  struct Case {
    std::string tokenizer_config, preprocessor_config;
    // Edits a default ClapConfig into the expected one, so a row names only the fields that differ
    // from the defaults.
    std::function<void(ClapConfig&)> expect;
  };
  // The fixture tokenizer knows "<pad>" (id 1), which wins over the file.
  const std::vector<Case> cases = {
      {R"({"model_max_length": 512, "pad_token_id": 7})", "", [](ClapConfig& c) { c.text_max_length = 256; c.pad_token_id = 1; }},
      {R"({"model_max_length": 0})", "", [](ClapConfig& c) { c.text_max_length = 1; c.pad_token_id = 1; }},
      {R"({"model_max_length": 1e30, "pad_token_id": 7})", "", [](ClapConfig& c) { c.pad_token_id = 1; }},
      {R"({"model_max_length": null, "other": [1]})", "", [](ClapConfig& c) { c.pad_token_id = 1; }},
      {"", R"({"fft_window_size": 1, "frequency_min": 50, "frequency_max": 10, "feature_size": 0,
              "sampling_rate": 0, "hop_length": 0, "max_length_s": 0, "truncation": "rand_trunc", "padding": "pad"})",
       [](ClapConfig& c) {
         // Values that are too low are raised to the smallest usable one: a window of 1 becomes 2,
         // and each zero becomes 1. The upper frequency of 10 lies below the lower one of 50, so
         // it becomes 50 + 1 = 51.
         c.pad_token_id = 1;
         c.n_fft = 2; c.f_min = 50.0; c.f_max = 51.0; c.n_mels = 1; c.sample_rate = 1; c.hop_length = 1;
         c.max_length_s = 1; c.truncation = "rand_trunc"; c.padding = "pad";
       }},
      {"", R"({"frequency_min": -5})", [](ClapConfig& c) { c.pad_token_id = 1; c.f_min = 0.0; }},
      {"", R"({"hop_length": 100, "hop_length": 200})", [](ClapConfig& c) { c.pad_token_id = 1; }},
      {"", R"({"hop_length": 100.0})", [](ClapConfig& c) { c.pad_token_id = 1; }},
      {"", R"({"sampling_rate": 5000000000})", [](ClapConfig& c) { c.pad_token_id = 1; }},
  };
  // Text lengths are held between 1 and 256, so 512 gives 256 and 0 gives 1. Rows that expect only
  // the pad id show input that leaves the defaults in place: a length of 1e30 or null, a key given
  // twice, 100.0 where a whole number is wanted, and a sampling rate of 5000000000, which does not
  // fit in 32 bits.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    RecordingFactory recording;
    const ClapEngine engine({recording.factory(), nullptr, nullptr});
    const fs::path dir = copy_variant("default", "case" + std::to_string(i));
    // An empty string in a row means that the test does not write that file.
    if (!cases[i].tokenizer_config.empty()) write_file(dir / "tokenizer_config.json", cases[i].tokenizer_config);
    if (!cases[i].preprocessor_config.empty()) write_file(dir / "preprocessor_config.json", cases[i].preprocessor_config);
    ASSERT_TRUE(engine.load_model((dir / "audio_model.onnx").string()));
    ClapConfig expected;
    cases[i].expect(expected);
    EXPECT_EQ(engine.config(), expected);
  }
}

TEST_F(ClapScratch, HugeClipSettingsFailTheLoad) {
  // Both values are one above their limit. Unlike values that are too low, which are raised, these
  // make the load fail.
  for (const auto& [json, message] : std::vector<std::pair<std::string, std::string>>{
           {R"({"fft_window_size": 65537})", "CLAP fft_window_size 65537 in preprocessor_config.json is above the limit of 65536"},
           {R"({"max_length_s": 601})", "CLAP max_length_s 601 in preprocessor_config.json is above the limit of 600 s"}}) {
    RecordingFactory recording;
    const ClapEngine engine({recording.factory(), nullptr, nullptr});
    // The two messages differ in length, so each row gets its own folder. A new row with a message
    // of equal length would collide with an old one.
    const fs::path dir = copy_variant("default", "huge" + std::to_string(message.size()));
    write_file(dir / "preprocessor_config.json", json);
    auto result = engine.load_model((dir / "audio_model.onnx").string());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), message);
    // The limits are checked before any session is opened, so a refused folder costs no graph
    // load.
    EXPECT_TRUE(recording.opened->empty());
  }
}

// A settings file that is no file is ignored like an unreadable one: a FIFO
// would hold the read for ever, a link to /dev/zero feed it until the process
// aborts. Loaded in a child, so a regression fails the test instead.
TEST_F(ClapScratch, SettingsFilesThatAreNoFilesAreIgnored) {
  for (const std::string name : {"tokenizer_config.json", "preprocessor_config.json"}) {
    for (const bool fifo : {true, false}) {
      const fs::path dir = copy_variant("default", (fifo ? "fifo-" : "zero-") + name);
      if (fifo) {
        ASSERT_EQ(::mkfifo((dir / name).c_str(), 0600), 0);
      } else {
        fs::create_symlink("/dev/zero", dir / name);
      }
      // The engine lives in the child process, so only text comes back: an error message or a
      // verdict on the settings. No value at all means that the child hung or died.
      auto outcome = zarvo::testing::text_from_child([&]() -> std::string {
        RecordingFactory recording;
        const ClapEngine engine({recording.factory(), nullptr, nullptr});
        auto loaded = engine.load_model((dir / "audio_model.onnx").string());
        if (!loaded) return loaded.error().message();
        ClapConfig expected;
        expected.pad_token_id = 1;  // the fixture tokenizer's "<pad>"
        return engine.config() == expected ? "defaults" : "other settings";
      });
      ASSERT_TRUE(outcome.has_value()) << name << (fifo ? " fifo" : " /dev/zero") << ": the load hung or died";
      EXPECT_EQ(*outcome, "defaults") << name << (fifo ? " fifo" : " /dev/zero");
    }
  }
}

TEST_F(ClapScratch, FailingTextGraphKeepsTheLoadedModel) {
  const ClapEngine engine;
  ASSERT_TRUE(engine.load_model(audio_path("default")));
  const fs::path broken = copy_variant("melflag", "broken");
  // The audio graph of this copy stays intact, so the load fails only when it comes to the text
  // graph.
  write_file(broken / "text_model.onnx", "not a graph");
  // A marker: if the failed load had put its settings in place, max_length_s would be 2 and not
  // the 10 of the first model.
  write_file(broken / "preprocessor_config.json", R"({"max_length_s": 2})");
  EXPECT_FALSE(engine.load_model((broken / "audio_model.onnx").string()));
  EXPECT_TRUE(engine.is_loaded());
  EXPECT_EQ(engine.config().max_length_s, 10u);
  // Encoding audio and text shows that both old sessions still work, not just that the engine
  // calls itself loaded.
  auto embedding = engine.encode_audio_samples(std::vector<float>(1000, 0.1f), 48000);
  ASSERT_TRUE(embedding) << embedding.error().message();
  EXPECT_TRUE(engine.encode_text("hello"));
}

TEST(ClapEngineTest, InputNameRulesFeedFeaturesAndLongerFlags) {
  // Clip 0 is empty (all -100, not longer); clip 1 is one sample over the limit.
  const std::vector<std::vector<float>> clips{{}, std::vector<float>(kLimit + 1, 0.0f)};
  struct Case {
    std::string variant;
    bool flags_fed;
  };
  // "single" is the variant where the flag does not reach the graph, so even the clip over the
  // limit reads back as 0 there.
  for (const Case& c : {Case{"default", true}, Case{"upper", true}, Case{"melflag", true}, Case{"single", false},
                        Case{"both_outputs", true}, Case{"n1d", true}}) {
    SCOPED_TRACE(c.variant);
    const ClapEngine engine;
    ASSERT_TRUE(engine.load_model(audio_path(c.variant)));
    // At 48000 samples per second the limit of 480000 is 10 s, so the second clip counts as longer
    // because of a single sample.
    auto embeddings = engine.encode_audio_batch(clips, 48000);
    ASSERT_TRUE(embeddings) << embeddings.error().message();
    ASSERT_EQ(embeddings->size(), 2u);
    for (const auto& e : *embeddings) {
      float norm = 0.0f;
      // The sum of squares is compared without a root, since a vector of length 1 has a sum of 1
      // as well.
      for (float v : e) norm += v * v;
      EXPECT_NEAR(norm, 1.0f, 1e-5f);
      // "audio_embeds" is chosen over the negated "pooler_output".
      EXPECT_GT(e[2], 0.0f);
    }
    const AudioRow empty = decode_row((*embeddings)[0]);
    const AudioRow longer = decode_row((*embeddings)[1]);
    EXPECT_NEAR(empty.mean, -100.0f, 1e-3f);
    EXPECT_EQ(empty.flag, 0.0f);
    // The flag is the only difference expected between the variants. Where it is fed, the long
    // clip must be marked, and the empty one is not.
    EXPECT_NEAR(longer.flag, c.flags_fed ? 1.0f : 0.0f, 1e-6f);
  }
}

TEST(ClapEngineTest, FolderLaidOutAsThePublishedCheckpointLoads) {
  const ClapEngine engine;
  ASSERT_TRUE(engine.load_model(audio_path("larger_general")));
  ClapConfig expected;
  expected.f_min = 50.0;
  expected.text_max_length = 256;
  expected.pad_token_id = 1;
  EXPECT_EQ(engine.config(), expected);
  auto audio = engine.encode_audio_samples(std::vector<float>(96000, 0.1f), 48000);
  ASSERT_TRUE(audio) << audio.error().message();
  EXPECT_EQ(audio->size(), 3u);
  auto text = engine.encode_text("a dog barking");
  ASSERT_TRUE(text) << text.error().message();
  // The echo holds one leading value, 256 ids and 256 mask values, 513 in all. This shows that the
  // text was padded to this folder's length and not to the default one.
  EXPECT_EQ(text->size(), 1u + 2u * 256u);
}

TEST(ClapEngineTest, OutputShapeRules) {
  const std::vector<std::vector<float>> clips{{0.5f}, {0.25f}};
  // With two clips, none of these outputs can be split into one embedding per clip: the first has
  // two rows of values for each clip, the second has three rows for two clips, and the third has
  // rows without values.
  for (const auto& [variant, message] : std::vector<std::pair<std::string, std::string>>{
           {"n2d", "Unexpected CLAP batch output shape: [2, 2, 3]"},
           {"n+1d", "Unexpected CLAP batch output shape: [3, 3]"},
           {"d0", "Unexpected CLAP batch output shape: [2, 0]"}}) {
    SCOPED_TRACE(variant);
    const ClapEngine engine;
    ASSERT_TRUE(engine.load_model(audio_path(variant)));
    auto result = engine.encode_audio_batch(clips, 48000);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), message);
  }
}

TEST(ClapEngineTest, UnloadedAndScriptedFailures) {
  const ClapEngine engine;
  // An empty batch succeeds even with no model loaded, so there is nothing a caller has to check
  // before passing one.
  auto none = engine.encode_audio_batch({}, 48000);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto unloaded = engine.encode_audio_samples(std::vector<float>(10, 0.1f), 48000);
  ASSERT_FALSE(unloaded);
  EXPECT_EQ(unloaded.error().message(), "CLAP audio model not loaded");
  auto text = engine.encode_text("hello");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "CLAP text model not loaded");
  engine.unload_model();  // nothing to do
  EXPECT_FALSE(engine.is_loaded());

  struct Case {
    std::vector<TensorInfo> inputs, outputs;
    FakeOnnxSession::RunFn run;
    std::string audio_message, text_message;
  };
  // Succeeds but returns no tensors, so the error in these rows has to come from the engine and
  // not from the session.
  const auto no_values = [](std::span<const InputTensor>, std::span<const std::string>) {
    return Result<std::vector<FloatTensor>>(std::vector<FloatTensor>{});
  };
  // The rows follow the path of a run: no input to feed, no output to ask for, an output that is
  // named but not returned, and a returned tensor with a negative dimension.
  const std::vector<Case> cases = {
      {{}, {{"audio_embeds", {}, {}}}, no_values, "CLAP audio model has no inputs", "CLAP text model has no inputs"},
      {{{"x", {}, {}}}, {}, no_values, "No output found in CLAP results", "CLAP output missing"},
      {{{"x", {}, {}}}, {{"y", {}, {}}}, no_values, "No output found in CLAP results", "CLAP output missing"},
      {{{"x", {}, {}}}, {{"y", {}, {}}},
       [](std::span<const InputTensor>, std::span<const std::string>) {
         return Result<std::vector<FloatTensor>>(std::vector<FloatTensor>{{{1, -1}, {}}});
       },
       "Invalid tensor dimension: -1", "Invalid tensor dimension: -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.audio_message);
    RecordingFactory recording;
    recording.inputs = c.inputs;
    recording.outputs = c.outputs;
    recording.run = c.run;
    const ClapEngine scripted({recording.factory(), nullptr, nullptr});
    // The sessions are scripted, yet the folder must be a real one, because the load checks for
    // the files and reads the tokenizer.
    ASSERT_TRUE(scripted.load_model(audio_path("default")));
    // One scripted session type serves as both audio and text model, so each row also shows which
    // wording belongs to which side.
    auto audio = scripted.encode_audio_samples(std::vector<float>{0.1f}, 48000);
    ASSERT_FALSE(audio);
    EXPECT_EQ(audio.error().message(), c.audio_message);
    auto encoded = scripted.encode_text("hello");
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().message(), c.text_message);
  }
}

TEST_F(ClapScratch, ClipsOfDifferentShapesFailTheBatch) {
  RecordingFactory recording;
  const ClapEngine engine({recording.factory(), nullptr, nullptr});
  const fs::path dir = copy_variant("default", "mixed");
  // Any truncation but "fusion": a long clip gets four channels, a short one.
  write_file(dir / "preprocessor_config.json", R"({"truncation": "none", "max_length_s": 1})");
  ASSERT_TRUE(engine.load_model((dir / "audio_model.onnx").string()));
  // With max_length_s at 1 the limit is 48000 samples, so the first clip is one sample too long
  // and the second far below. Both come out with 101 frames, which is 48000 / 480 + 1, so only the
  // channel count of 4 against 1 differs.
  const std::vector<std::vector<float>> clips{std::vector<float>(48001, 0.1f), std::vector<float>(100, 0.1f)};
  auto result = engine.encode_audio_batch(clips, 48000);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "CLAP clip features differ in shape within a batch: [1, 4, 101, 64] and [1, 1, 101, 64]");
}

TEST(ClapEngineTest, UnloadEmptiesEverySlotButTheSettings) {
  ClapEngine engine;
  ASSERT_TRUE(engine.load_model(audio_path("default")));
  ASSERT_TRUE(engine.is_loaded());
  // Kept as a copy from before the unload, so the comparison afterwards is not made against the
  // engine's own current value.
  const ClapConfig loaded = engine.config();
  ASSERT_TRUE(engine.unload());
  EXPECT_FALSE(engine.is_loaded());
  EXPECT_EQ(engine.config(), loaded);
  auto text = engine.encode_text("hello");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "CLAP text model not loaded");
  auto audio = engine.encode_audio_samples(std::vector<float>{0.1f}, 48000);
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().message(), "CLAP audio model not loaded");
  // A reload of the same folder after an unload loads again.
  ASSERT_TRUE(engine.load_model(audio_path("default")));
  // The shortcut for a folder that is already loaded must not apply once the sessions are gone, or
  // the engine would report success with nothing to run.
  EXPECT_TRUE(engine.is_loaded());
}

TEST(ClapEngineTest, SafeForSearchRunsOnItsOwnThread) {
  struct Seen {
    std::mutex mutex;
    std::string name;
    std::size_t stack = 0;
  };
  // Shared, because the run function is copied into the sessions and writes from another thread,
  // while the test reads the values at the end.
  auto seen = std::make_shared<Seen>();
  RecordingFactory recording;
  recording.run = [seen](std::span<const InputTensor>, std::span<const std::string>) {
    // Asked from inside the session's run, so name and stack size belong to the thread that does
    // the inference and not to the caller.
    pthread_attr_t attr;
    std::size_t stack = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      (void)pthread_attr_getstacksize(&attr, &stack);
      // A successful pthread_getattr_np fills an attribute object that has to be destroyed, so
      // this stays inside the branch.
      pthread_attr_destroy(&attr);
    }
    std::lock_guard lock(seen->mutex);
    seen->name = concurrency::current_thread_name();
    seen->stack = stack;
    // The vector [3, 4] has length 5, so the normalised embedding is [0.6, 0.8].
    return Result<std::vector<FloatTensor>>(std::vector<FloatTensor>{{{1, 2}, {3.0f, 4.0f}}});
  };
  const ClapEngine engine({recording.factory(), nullptr, nullptr});
  ASSERT_TRUE(engine.load_model(audio_path("default")));
  auto embedding = engine.encode_audio_safe_for_search(std::vector<float>(100, 0.1f), 48000);
  ASSERT_TRUE(embedding) << embedding.error().message();
  EXPECT_THAT(*embedding, ::testing::ElementsAre(::testing::FloatEq(0.6f), ::testing::FloatEq(0.8f)));
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->name, "clap-search-audio");
  // At least, not exactly: the system may give a thread more stack than was asked for.
  EXPECT_GE(seen->stack, kClapSearchThreadStack);
  // Linux keeps 15 characters of a thread name, so the 17 of "clap-search-audio" lose their last
  // two. The full name is still available through current_thread_name().
  EXPECT_EQ(concurrency::os_thread_name(seen->name), "clap-search-aud");
}

TEST(ClapEngineTest, SafeForSearchReportsAThrowingEncoderAndAFailedTask) {
  RecordingFactory recording;
  // The return type is spelled out because a lambda that only throws would be deduced as void and
  // would not fit the run function's type.
  recording.run = [](std::span<const InputTensor>, std::span<const std::string>) -> Result<std::vector<FloatTensor>> {
    throw std::runtime_error("boom");
  };
  // Declared before the engine, which holds a pointer to it, so that it is destroyed after the
  // engine.
  concurrency::BlockingPool pool;
  const ClapEngine engine({recording.factory(), &pool, nullptr});
  ASSERT_TRUE(engine.load_model(audio_path("default")));
  auto panicked = engine.encode_audio_safe_for_search(std::vector<float>(100, 0.1f), 48000);
  ASSERT_FALSE(panicked);
  // The exception must not leave the encoder thread. It comes back to the caller as an ordinary
  // error without the text "boom".
  EXPECT_EQ(panicked.error().message(), "CLAP search audio encoder thread panicked");

  // After shutdown the pool takes no more work, so the second call fails before the encoder runs
  // and gets the task message, not the panic one.
  pool.shutdown();
  auto refused = engine.encode_audio_safe_for_search(std::vector<float>(100, 0.1f), 48000);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::StartsWith("CLAP search audio encoder task failed: "));
}

// ---- text ----

struct Echo {
  // The mask stays empty for graphs that have no mask input.
  std::vector<std::uint32_t> ids, mask;
  std::size_t width = 0;
};

// The echo graph returns [1, ids..., mask...]; the first value undoes the
// normalisation.
Echo decode_echo(const std::vector<float>& v, bool has_mask) {
  Echo echo;
  echo.width = v.size();
  // With a mask, the values after the first split into two equal halves: for 155 values, (155 - 1)
  // / 2 = 77 ids and 77 mask entries.
  const std::size_t n = has_mask ? (v.size() - 1) / 2 : v.size() - 1;
  // The first value was 1 before normalisation, so dividing by it restores the id. Rounding
  // removes the small float error, which a plain cast would turn into an id that is one too low.
  for (std::size_t i = 0; i < n; ++i) echo.ids.push_back(static_cast<std::uint32_t>(std::lround(v[1 + i] / v[0])));
  if (has_mask) {
    for (std::size_t i = 0; i < n; ++i) echo.mask.push_back(static_cast<std::uint32_t>(std::lround(v[1 + n + i] / v[0])));
  }
  return echo;
}

// Encodes the text outside the engine, so the expected ids do not depend on the padding and
// cutting under test.
std::vector<std::uint32_t> tokens_of(const fs::path& dir, std::string_view text) {
  auto tok = ai::tokenizer::Tokenizer::from_file(dir / "tokenizer.json");
  EXPECT_TRUE(tok);
  auto encoding = tok->encode(text, true);
  EXPECT_TRUE(encoding);
  return encoding->ids;
}

TEST(ClapTextTest, IdsAndMaskArePaddedToTheTextLength) {
  const std::string text = "hello world";
  const std::vector<std::uint32_t> tokens = tokens_of(clap_model_dir("default"), text);
  ASSERT_GE(tokens.size(), 3u);
  for (const std::string variant : {"default", "text_upper", "text_contains", "fp16"}) {
    SCOPED_TRACE(variant);
    const ClapEngine engine;
    ASSERT_TRUE(engine.load_model(audio_path(variant)));
    auto v = engine.encode_text(text);
    ASSERT_TRUE(v) << v.error().message();
    // One leading value plus 77 ids and 77 mask entries, 155 in all; 77 is the text length without
    // a tokenizer_config.json that sets another.
    ASSERT_EQ(v->size(), 1u + 2u * 77u);
    EXPECT_GT((*v)[0], 0.0f);  // "text_embeds", not the negated "pooler_output"
    const Echo echo = decode_echo(*v, true);
    std::vector<std::uint32_t> ids = tokens;
    ids.resize(77, 1);  // "<pad>" of the tokenizer
    // Ones for the real tokens, then zeros up to 77, so the model can tell padding from text even
    // though the pad id is a valid token id.
    std::vector<std::uint32_t> mask(tokens.size(), 1);
    mask.resize(77, 0);
    EXPECT_EQ(echo.ids, ids);
    EXPECT_EQ(echo.mask, mask);
  }
}

TEST(ClapTextTest, WithoutAMaskInputIdsAreNotPadded) {
  const std::vector<std::uint32_t> tokens = tokens_of(clap_model_dir("default"), "hello world");
  for (const std::string variant : {"text_input_mask", "text_ids_only"}) {
    SCOPED_TRACE(variant);
    const ClapEngine engine;
    ASSERT_TRUE(engine.load_model(audio_path(variant)));
    auto v = engine.encode_text("hello world");
    ASSERT_TRUE(v) << v.error().message();
    // Without a mask the graph could not tell padding from text, so the ids must come back at
    // their own length. Comparing whole vectors would also catch a single extra pad.
    EXPECT_EQ(decode_echo(*v, false).ids, tokens);
  }
}

TEST_F(ClapScratch, TruncationAndTheEmptyEncoding) {
  const fs::path dir = copy_variant("default", "short");
  write_file(dir / "tokenizer_config.json", R"({"model_max_length": 3})");
  const ClapEngine engine;
  ASSERT_TRUE(engine.load_model((dir / "audio_model.onnx").string()));
  const std::vector<std::uint32_t> tokens = tokens_of(dir, "hello world hello world");
  // Makes sure that there is something to cut; with three tokens or fewer the test would pass
  // without any truncation.
  ASSERT_GT(tokens.size(), 3u);
  auto v = engine.encode_text("hello world hello world");
  ASSERT_TRUE(v) << v.error().message();
  const Echo echo = decode_echo(*v, true);
  // A plain cut after three tokens: the encoding's last token is not moved into the third place.
  EXPECT_EQ(echo.ids, std::vector<std::uint32_t>(tokens.begin(), tokens.begin() + 3));
  EXPECT_EQ(echo.mask, (std::vector<std::uint32_t>{1, 1, 1}));

  // A tokenizer without a post-processor gives no tokens for "": one pad
  // token with mask 0, then padding.
  const fs::path bare = copy_variant("default", "bare");
  nlohmann::json tok = nlohmann::json::parse(std::ifstream(bare / "tokenizer.json"));
  // With the post-processor gone, nothing adds special tokens, which is what makes the encoding of
  // an empty text empty.
  tok["post_processor"] = nullptr;
  write_file(bare / "tokenizer.json", tok.dump());
  const ClapEngine bare_engine;
  ASSERT_TRUE(bare_engine.load_model((bare / "audio_model.onnx").string()));
  auto empty = bare_engine.encode_text("");
  ASSERT_TRUE(empty) << empty.error().message();
  const Echo padded = decode_echo(*empty, true);
  // The pad id is 1 as well, so the stand-alone token and the padding look alike, and only the
  // mask of zeros shows that no real token was fed.
  EXPECT_EQ(padded.ids, std::vector<std::uint32_t>(77, 1));
  EXPECT_EQ(padded.mask, std::vector<std::uint32_t>(77, 0));
}

TEST(ClapTextTest, ExtractEmbeddingValueShapes) {
  const std::vector<float> values(512, 0.5f);
  // Dimensions of 1 in front of the 512 values do not change the result, so the three shapes give
  // the same embedding.
  for (const std::vector<std::int64_t>& shape : {std::vector<std::int64_t>{512}, {1, 512}, {1, 1, 512}}) {
    auto v = extract_embedding_value(FloatTensor{shape, values});
    ASSERT_TRUE(v);
    EXPECT_EQ(v->size(), 512u);
  }
  // The number in the batch message is the first dimension, so it can be 1 even though the shape
  // is refused: [1, 77, 512] fails because of its 77. The values always number 512, which does not
  // fit [2, 512], but the shape is refused first.
  const std::vector<std::pair<std::vector<std::int64_t>, std::string>> failures = {
      {{2, 512}, "Unexpected CLAP batch size: 2"},
      {{1, 77, 512}, "Unexpected CLAP batch size: 1"},
      {{1, 1, 1, 512}, "Unexpected CLAP batch size: 1"},
      {{}, "Unexpected CLAP output shape: []"},
      {{1, -1}, "Invalid tensor dimension: -1"},
  };
  for (const auto& [shape, message] : failures) {
    auto v = extract_embedding_value(FloatTensor{shape, values});
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), message);
  }
}

// ---- helpers ----

TEST(ClapHelpersTest, NormaliseCentroidAndSilence) {
  // The length is 5, so the values become 3 / 5 and 4 / 5.
  EXPECT_EQ(normalize_embedding({3.0f, 4.0f}), (std::vector<float>{0.6f, 0.8f}));
  // A vector of length zero comes back unchanged, since dividing by its length would give NaN.
  EXPECT_EQ(normalize_embedding({0.0f, 0.0f}), (std::vector<float>{0.0f, 0.0f}));
  // NaN passes through and is not mistaken for the zero case, so callers can still see it.
  EXPECT_TRUE(std::isnan(normalize_embedding({NAN, 1.0f})[0]));

  using V = std::vector<std::vector<float>>;
  // The mean is [0.5, 0.5] with length 0.7071, and scaling to length 1 gives 0.7071 for both
  // values.
  auto centroid = pooled_audio_centroid(V{{1, 0}, {0, 1}});
  ASSERT_TRUE(centroid);
  EXPECT_THAT(*centroid, ::testing::ElementsAre(::testing::FloatNear(0.7071068f, 1e-7f),
                                                ::testing::FloatNear(0.7071068f, 1e-7f)));
  // No centroid is given for vectors of different sizes, for an empty list, or for a list with an
  // empty vector.
  EXPECT_FALSE(pooled_audio_centroid(V{{1, 0}, {1, 0, 0}}));
  EXPECT_FALSE(pooled_audio_centroid(V{}));
  EXPECT_FALSE(pooled_audio_centroid(V{{}}));
  // Opposite vectors average to zero. That is a result and not a failure, and it follows the rule
  // for zero vectors above.
  EXPECT_EQ(pooled_audio_centroid(V{{1, 0}, {-1, 0}}), (std::vector<float>{0, 0}));

  // The samples are constant, so peak and RMS are the same and the two lines enclose the threshold
  // between 0.002 and 0.004. A clip without samples counts as silent too.
  EXPECT_TRUE(is_near_silent(std::vector<float>(1000, 0.002f)));
  EXPECT_FALSE(is_near_silent(std::vector<float>(1000, 0.004f)));
  EXPECT_TRUE(is_near_silent({}));
}

TEST(ClapHelpersTest, AudioWindowTable) {
  using W = std::vector<AudioWindow>;
  using Ranges = std::vector<std::pair<double, double>>;
  struct Case {
    double duration, window, hop, min;
    // No value means the overload without ranges is called. That differs from an empty list, which
    // is passed on and still gives windows over the whole clip.
    std::optional<Ranges> ranges;
    W expected;
  };
  const double inf = INFINITY;
  // Windows start one hop apart and stop once one reaches the end: for 13 s they are 0 to 8 and 6
  // to 13, and none starts at 12. With a minimum of 7.5 the second, 7 s long, is dropped. Ranges
  // are cut to the clip, so -3 to 5 becomes 0 to 5; a NaN end means the end of the clip, and 7 to
  // 7 gives nothing. In the last row doubles near 1e16 lie 2 apart, so adding a hop of 1 leaves t
  // where it was.
  const std::vector<Case> cases = {
      {20, 8, 6, 1, std::nullopt, {{0, 8}, {6, 14}, {12, 20}}},
      {13, 8, 6, 1, std::nullopt, {{0, 8}, {6, 13}}},
      {13, 8, 6, 7.5, std::nullopt, {{0, 8}}},
      {35, 8, 6, 1, Ranges{{-3, 5}, {30, 40}}, {{0, 5}, {30, 35}}},
      {10, 2, 2, 1, Ranges{}, {{0, 2}, {2, 4}, {4, 6}, {6, 8}, {8, 10}}},
      {10, 8, 6, 1, Ranges{{5, NAN}, {7, 7}}, {{5, 10}}},
      {0, 8, 6, 1, std::nullopt, {}},
      {NAN, 8, 6, 1, std::nullopt, {}},
      // Hops and windows that would never end the loop give nothing.
      {10, 8, 0, 1, std::nullopt, {}},
      {10, 8, -1, 1, std::nullopt, {}},
      {10, 8, NAN, 1, std::nullopt, {}},
      {10, NAN, 6, 1, std::nullopt, {}},
      {10, inf, 6, 1, std::nullopt, {}},
      // A hop below the precision of t stops once t stops moving.
      {1e17, 4.0, 1.0, 0.5, Ranges{{1e16, 1e16 + 16}}, {{1e16, 1e16 + 4}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    const W windows = c.ranges ? build_audio_windows(c.duration, c.window, c.hop, c.min, std::span(*c.ranges))
                               : build_audio_windows(c.duration, c.window, c.hop, c.min);
    EXPECT_EQ(windows, c.expected);
  }
}

}  // namespace
}  // namespace zarvo::perception
