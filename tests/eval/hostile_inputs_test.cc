// Inputs of the evaluation programs that are not what they claim to be:
// manifests, clips and model files that are FIFOs, devices, huge or not
// UTF-8, and WAV headers whose sample rate or frame layout would make the
// reading ask for absurd buffers or time.
#include <sys/stat.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/bert_encoder.h"
#include "ai/model_catalog.h"
#include "ai/tokenizer/tokenizer.h"
#include "base/console.h"
#include "eval/baseline_bench.h"
#include "eval/report_file.h"
#include "eval/retrieval_eval.h"
#include "eval/transcription_eval.h"
#include "eval/wav.h"
#include "eval_test_support.h"
#include "model_store/digest_overrides.h"
#include "perception/whisper_config.h"
#include "storage/file_io.h"
#include "support/hang_guard.h"

namespace zarvo::eval {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ScratchDir;

// One hostile file: how to make it at `path`, and what the read says.
struct HostileFile {
  const char* name;
  std::function<void(const fs::path&)> make;
  const char* cause;
};

void make_sparse(const fs::path& path, std::uint64_t size) {
  testing::write_file(path, "");
  fs::resize_file(path, size);  // a hole: no data is written
}

std::vector<HostileFile> hostile_files(std::uint64_t cap) {
  return {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"device link", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
      {"oversized", [cap](const fs::path& p) { make_sparse(p, cap + 1); },
       nullptr /* "file is larger than {cap} bytes" */},
      {"directory", [](const fs::path& p) { fs::create_directories(p); }, "Is a directory (os error 21)"},
  };
}

std::string expected_cause(const HostileFile& f, std::uint64_t cap) {
  return f.cause ? std::string(f.cause) : fmt::format("file is larger than {} bytes", cap);
}

// The three programs' runs, each on the manifest at `path`; the report goes
// under `dir` and must never be written.
struct ProgramRun {
  const char* program;
  std::function<Status(const fs::path& manifest, const fs::path& dir)> run;
};

std::vector<ProgramRun> program_runs() {
  return {
      {"kalimbor",
       [](const fs::path& manifest, const fs::path& dir) {
         CliArgs args;
         args.manifest_path = manifest;
         args.model_cache = dir / "cache";
         args.output_json = dir / "report.json";
         return run_kalimbor(args, ai::ModelCatalog::built_in());
       }},
      {"tessavik",
       [](const fs::path& manifest, const fs::path& dir) {
         TessavikArgs args;
         args.manifest = manifest.string();
         args.model_cache = (dir / "cache").string();
         args.output_json = (dir / "report.json").string();
         return run_tessavik(args, [](const std::string&, const std::string&) -> std::unique_ptr<ClipTranscriber> {
           ADD_FAILURE() << "no transcriber expected";
           return nullptr;
         });
       }},
      {"rumbelow",
       [](const fs::path& manifest, const fs::path& dir) {
         RumbelowArgs args;
         args.manifest = manifest.string();
         args.model_cache = (dir / "cache").string();
         args.output_json = (dir / "report.json").string();
         RumbelowSeams seams;
         seams.current = []() -> std::unique_ptr<TextEmbedder> {
           ADD_FAILURE() << "no embedder expected";
           return nullptr;
         };
         return run_rumbelow(args, seams);
       }},
  };
}

TEST(HostileManifests, EveryProgramRefusesThemWithOneMessage) {
  for (const ProgramRun& program : program_runs()) {
    std::vector<HostileFile> files = hostile_files(kMaxManifestBytes);
    files.push_back({"not UTF-8",
                     [](const fs::path& p) { testing::write_file(p, "{\"schemaVersion\": 1, \"x\": \"\xff\"}"); },
                     "stream did not contain valid UTF-8"});
    for (const HostileFile& file : files) {
      ScratchDir dir(std::string("hostile-manifest-") + program.program);
      const fs::path manifest = dir.path() / "manifest.json";
      file.make(manifest);
      base::ScopedConsoleCapture console;
      Status s = program.run(manifest, dir.path());
      ASSERT_FALSE(s.has_value()) << program.program << " " << file.name;
      EXPECT_EQ(s.error().message(), fmt::format("Failed to read manifest {}: {}", manifest.string(),
                                                 expected_cause(file, kMaxManifestBytes)))
          << program.program << " " << file.name;
      EXPECT_FALSE(fs::exists(dir.path() / "report.json")) << program.program << " " << file.name;
    }
  }
}

TEST(HostileManifests, ManifestAtTheCapIsStillRead) {
  ScratchDir dir("manifest-at-cap");
  const fs::path manifest = dir.path() / "m.json";
  std::string text = R"({"schemaVersion": 1, "clips": []})";
  text.resize(kMaxManifestBytes, ' ');
  testing::write_file(manifest, text);
  auto read = read_manifest_text(manifest, "m.json");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->size(), kMaxManifestBytes);
}

TEST(HostileWavs, DecodeReadsOnlyBoundedRegularFiles) {
  for (const HostileFile& file : hostile_files(kMaxWavBytes)) {
    ScratchDir dir("hostile-wav");
    const fs::path wav = dir.path() / "clip.wav";
    file.make(wav);
    auto decoded = decode_wav(wav);
    ASSERT_FALSE(decoded.has_value()) << file.name;
    EXPECT_EQ(decoded.error().message(),
              fmt::format("Failed to read {}: {}", wav.string(), expected_cause(file, kMaxWavBytes)))
        << file.name;
  }
}

// A header whose frames are narrower than their samples: 65,535 channels at
// a block align of 1 would read every byte of the data 65,535 times. Decoded
// in a child, so a regression fails instead of running for minutes.
TEST(HostileWavs, FramesNarrowerThanTheirSamplesAreRefused) {
  struct Case {
    std::uint16_t channels;
    std::uint16_t bits;
    std::uint16_t block_align;
    std::size_t data_bytes;
    std::string outcome;  // the sample count, or the error
  };
  const std::vector<Case> cases = {
      {65535, 8, 1, 4 << 20, "Invalid WAV channel/block alignment in x.wav"},
      {2, 16, 3, 12, "Invalid WAV channel/block alignment in x.wav"},
      {2, 16, 4, 12, "3 samples"},
      {1, 16, 4, 12, "3 samples"},  // padded frames skip their padding
  };
  for (const Case& c : cases) {
    const std::string bytes =
        testing::wav_bytes(1, c.channels, 16000, c.bits, std::string(c.data_bytes, '\x01'), c.block_align);
    auto outcome = zarvo::testing::text_from_child([&]() -> std::string {
      auto wav = decode_wav_bytes(bytes, "x.wav");
      return wav ? fmt::format("{} samples", wav->samples.size()) : wav.error().message();
    });
    ASSERT_TRUE(outcome.has_value()) << c.channels << " channels: did not finish";
    EXPECT_EQ(*outcome, c.outcome) << c.channels << " channels, block align " << c.block_align;
  }
}

// The JSON and text files of a model bundle, as each reader takes them: a
// FIFO must not hang the load, nor a link to /dev/zero feed it until the
// process aborts. Each read runs in a child, so a regression fails the test.
TEST(HostileModelFiles, EveryReaderRefusesThemWithTheCause) {
  struct Reader {
    const char* file;
    std::function<Status(const fs::path&)> read;
    const char* prefix;  // formatted with the path
  };
  const auto status = [](const auto& result) -> Status {
    if (!result) return std::unexpected(result.error());
    return ok();
  };
  const std::vector<Reader> readers = {
      {"tokenizer.json", [&](const fs::path& p) { return status(ai::tokenizer::Tokenizer::from_file(p)); },
       "cannot read {}: "},
      {"config.json", [&](const fs::path& p) { return status(ai::BertConfig::read_file(p.string())); },
       "Failed to read {}: "},
      {"config.json", [&](const fs::path& p) { return status(perception::WhisperConfig::read_file(p.string())); },
       "failed to read {}: "},
      {"overrides.json", [&](const fs::path& p) { return status(model_store::read_digest_overrides(p)); },
       "Cannot read the model digest overrides {}: "},
  };
  for (const Reader& reader : readers) {
    for (const HostileFile& file : hostile_files(storage::kMaxModelTextFileBytes)) {
      ScratchDir dir("hostile-model-file");
      const fs::path path = dir.path() / reader.file;
      file.make(path);
      auto message = zarvo::testing::text_from_child([&]() -> std::string {
        Status s = reader.read(path);
        return s ? "read" : s.error().message();
      });
      ASSERT_TRUE(message.has_value()) << reader.prefix << " " << file.name << ": hung or died";
      EXPECT_EQ(*message, fmt::format(fmt::runtime(reader.prefix), path.string()) +
                              expected_cause(file, storage::kMaxModelTextFileBytes))
          << file.name;
    }
  }
}

// Answers every clip with the same text; counts what it was given.
class EchoTranscriber final : public ClipTranscriber {
 public:
  Result<ClipTranscript> transcribe(std::span<const float> samples, const std::optional<std::string>&,
                                    bool) override {
    sample_counts.push_back(samples.size());
    return ClipTranscript{"x", 1};
  }
  std::vector<std::size_t> sample_counts;
};

TEST(HostileWavs, SampleRatesOutsideTheRangeFailTheClip) {
  ScratchDir dir("wav-rates");
  struct Case {
    std::uint32_t rate;
    bool accepted;
    std::size_t samples_at_16k;
  } cases[] = {
      {0, false, 0},      {1, false, 0},          {7999, false, 0},        {8000, true, 4},
      {384000, true, 1},  {384001, false, 0},     {0xffffffffu, false, 0},
  };
  for (const Case& c : cases) {
    const fs::path wav = dir.path() / fmt::format("rate{}.wav", c.rate);
    testing::write_file(wav, testing::wav_bytes(1, 1, c.rate, 16, testing::pcm16({100, 200})));
    ClipSpec clip;
    clip.id = "c";
    clip.path = wav.string();
    clip.expected_text = "x";
    EchoTranscriber transcriber;
    ClipReport report = run_clip(clip, std::nullopt, transcriber, dir.path() / "m.json");
    if (c.accepted) {
      EXPECT_EQ(report.status, ClipStatus::kOk) << c.rate << " " << report.error.value_or("");
      EXPECT_THAT(transcriber.sample_counts, ::testing::ElementsAre(c.samples_at_16k)) << c.rate;
    } else {
      EXPECT_EQ(report.status, ClipStatus::kFailed) << c.rate;
      EXPECT_EQ(report.error, fmt::format("Invalid WAV sample rate {} in {}", c.rate, wav.string())) << c.rate;
      EXPECT_TRUE(transcriber.sample_counts.empty()) << c.rate;
    }
  }
}

}  // namespace
}  // namespace zarvo::eval
