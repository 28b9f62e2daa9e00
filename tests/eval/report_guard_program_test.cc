// The built evaluation programs never replace what their report path names
// unless it is an earlier report of their own: each refusal is one line on
// standard error, exit status 1, and the named file stays exactly as it was.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "eval_test_support.h"
#include "platform/system/command_runner.h"

namespace zarvo::eval {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

platform::system::CommandOutput run_program(const std::vector<std::string>& argv) {
  platform::system::SystemCommandRunner runner;
  auto out = runner.run(argv, std::chrono::seconds(300));
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
  return out ? *out : platform::system::CommandOutput{};
}

// What a path is, as far as a write over it could change it: the entry's
// type, device, inode and mode, and a regular file's content.
struct Snapshot {
  bool exists = false;
  mode_t mode = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  dev_t rdev = 0;
  std::string content;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const fs::path& path) {
  Snapshot s;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.mode = st.st_mode;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.rdev = st.st_rdev;
  if (S_ISREG(st.st_mode)) s.content = testing::read_file(path);
  if (S_ISLNK(st.st_mode)) s.content = fs::read_symlink(path).string();
  return s;
}

// One output path a program must refuse, and the start of its refusal.
struct Refused {
  fs::path output;
  std::string err_start;
};

std::string is_input(const fs::path& output, const std::string& what, const fs::path& input) {
  return "The output JSON " + output.string() + " is " + what + " " + input.string() +
         "; the report never replaces its input";
}
std::string lies_in(const fs::path& output, const std::string& what, const fs::path& folder) {
  return "The output JSON " + output.string() + " lies in " + what + " " + folder.string() +
         "; write the report outside it";
}
std::string not_a_report(const fs::path& output, const std::string& program, const std::string& why) {
  return "The output JSON " + output.string() + " is an existing file that is not a " + program + " report (" + why +
         "); the report replaces only an earlier report";
}

// The hostile outputs every program is given besides its own inputs: a FIFO,
// a device node (made here when running as root, so a failing guard could
// only ever replace this copy), a folder, the user's notes, a report of
// another program and a link to the notes.
std::vector<Refused> common_cases(const fs::path& dir, const std::string& program) {
  EXPECT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
  fs::create_directories(dir / "folder.json");
  testing::write_file(dir / "notes.txt", "the user's notes");
  testing::write_file(dir / "zarvo.db.hold", "");
  fs::create_symlink(dir / "notes.txt", dir / "notes-link.json");
  testing::write_file(dir / "other-report.json",
                      R"({"videoPath": "/v.mp4", "appDataDir": "/d", "videoId": "x", "mode": "cold", "queryReports": []})");
  std::vector<Refused> cases = {
      {dir / "pipe.json", not_a_report(dir / "pipe.json", program, "not a regular file")},
      {dir / "folder.json", not_a_report(dir / "folder.json", program, "a folder, not a regular file")},
      {dir / "notes.txt", not_a_report(dir / "notes.txt", program, "its content is not a report")},
      {dir / "notes-link.json", not_a_report(dir / "notes-link.json", program, "its content is not a report")},
      {dir / "other-report.json", not_a_report(dir / "other-report.json", program, "its content is not a report")},
      // Empty: another library's hold file, a file made with touch.
      {dir / "zarvo.db.hold", not_a_report(dir / "zarvo.db.hold", program, "an empty file, which this program never leaves")},
      // Names of folders, and of /proc's files, never hold a report: refused
      // before the run, with no folder made.
      {dir / "newdir/", "The output JSON " + (dir / "newdir/").string() + " names a folder, not a file"},
      {dir / "f.json/", "The output JSON " + (dir / "f.json/").string() + " names a folder, not a file"},
      {"/proc/self/fd/1", "The output JSON /proc/self/fd/1 lies in /proc/self/fd, a kernel file system"},
  };
  if (::geteuid() == 0) {
    // The numbers of /dev/full.
    EXPECT_EQ(::mknod((dir / "full").c_str(), S_IFCHR | 0666, ::makedev(1, 7)), 0);
    cases.push_back({dir / "full", not_a_report(dir / "full", program, "not a regular file")});
  }
  return cases;
}

// Runs `argv_for(output)` for every case and checks the refusal: exit 1,
// nothing on standard output, one line on standard error that starts as
// expected, and the whole folder (the refused path among it) unchanged.
void expect_refused(const fs::path& dir, const std::vector<Refused>& cases,
                    const std::function<std::vector<std::string>(const fs::path&)>& argv_for) {
  std::vector<std::pair<fs::path, Snapshot>> before;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) before.emplace_back(entry.path(), snapshot(entry.path()));
  for (const Refused& c : cases) {
    auto run = run_program(argv_for(c.output));
    EXPECT_EQ(run.status.code(), 1) << c.output << "\n" << run.stdout_data << run.stderr_data;
    EXPECT_EQ(run.stdout_data, "") << c.output;
    EXPECT_THAT(run.stderr_data, ::testing::StartsWith(c.err_start)) << c.output;
    EXPECT_EQ(std::count(run.stderr_data.begin(), run.stderr_data.end(), '\n'), 1) << run.stderr_data;
    EXPECT_THAT(run.stderr_data, ::testing::EndsWith("\n"));
    for (const auto& [path, snap] : before) EXPECT_EQ(snapshot(path), snap) << path << " after " << c.output;
    EXPECT_FALSE(fs::exists(c.output.string() + ".tmp")) << c.output;
    EXPECT_FALSE(fs::exists(dir / "newdir")) << c.output;
    EXPECT_FALSE(fs::exists(dir / "f.json")) << c.output;
  }
  std::size_t after = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) ++after;
  EXPECT_EQ(after, before.size()) << "a refused run left a file behind";
}

constexpr char kDigest[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ReportGuardProgram, KalimborRefusesItsInputsDevicesAndForeignFiles) {
  ScratchDir scratch("kalimbor-guard");
  const fs::path dir = scratch.path();
  const fs::path cache = dir / "cache";
  testing::write_file(cache / "whisper-tiny" / "model.safetensors", "weights of a model");
  testing::write_file(cache / "whisper-tiny" / "config.json", "{}");
  fs::create_hard_link(cache / "whisper-tiny" / "model.safetensors", dir / "weights-link.json");
  const fs::path manifest = dir / "set.json";
  testing::write_file(manifest, R"({"schemaVersion": 1, "probes": [
    {"id": "asr", "modelId": "whisper-tiny", "runtime": "bundle"}]})");
  const fs::path digests = dir / "digests.json";
  testing::write_file(digests, fmt::format(R"({{"whisper-tiny/config.json": "{}"}})", kDigest));
  auto argv_for = [&](const fs::path& output) {
    return std::vector<std::string>{"/usr/bin/env", "ZARVO_MODEL_DIGEST_OVERRIDES=" + digests.string(), ZARVO_KALIMBOR,
                                    "--manifest", manifest.string(), "--model-cache", cache.string(),
                                    "--output-json", output.string()};
  };
  const fs::path model = cache / "whisper-tiny" / "model.safetensors";
  std::vector<Refused> cases = common_cases(dir, "kalimbor");
  cases.push_back({manifest, is_input(manifest, "the manifest", manifest)});
  cases.push_back({dir / "." / "set.json", is_input(dir / "." / "set.json", "the manifest", manifest)});
  cases.push_back({digests, is_input(digests, "the model digest override file", digests)});
  cases.push_back({model, is_input(model, "a model file", model)});
  cases.push_back({dir / "weights-link.json", is_input(dir / "weights-link.json", "a model file", model)});
  cases.push_back({cache / "whisper-tiny" / "config.json",
                   is_input(cache / "whisper-tiny" / "config.json", "a model file", cache / "whisper-tiny" / "config.json")});
  cases.push_back({cache / "whisper-tiny" / "report.json",
                   lies_in(cache / "whisper-tiny" / "report.json", "the model folder", cache / "whisper-tiny")});
  testing::write_file(dir / "tessavik-report.json", R"({"schemaVersion": 1, "zarvoModelsRevision": "r",
    "manifestPath": "m", "modelCache": "c", "modelId": "w", "modelPath": "p", "clips": [], "aggregate": {}})");
  cases.push_back({dir / "tessavik-report.json",
                   not_a_report(dir / "tessavik-report.json", "kalimbor", "its content is not a report")});
  expect_refused(dir, cases, argv_for);

  // Beside them, a new path and then an earlier kalimbor report are
  // written, the earlier report replaced whole.
  for (const fs::path& output : {dir / "new.json", dir / "new.json"}) {
    auto run = run_program(argv_for(output));
    EXPECT_EQ(run.status.code(), 0) << run.stderr_data;
    EXPECT_THAT(run.stdout_data, ::testing::EndsWith("kalimbor wrote " + output.string() + "\n"));
    const auto report = nlohmann::json::parse(testing::read_file(output));
    EXPECT_EQ(report["probes"][0]["status"], "missing_bundle");
  }
  EXPECT_EQ(testing::read_file(model), "weights of a model");
}

TEST(ReportGuardProgram, TessavikRefusesItsClipsModelAndManifest) {
  ScratchDir scratch("tessavik-guard");
  const fs::path dir = scratch.path();
  const fs::path cache = dir / "cache";
  testing::write_file(cache / "whisper-tiny" / "model.safetensors", "weights of a model");
  fs::create_directories(dir / "set" / "clips");
  fs::copy_file(testing::fixture("fr_u8.wav"), dir / "set" / "clips" / "fr.wav");
  const fs::path manifest = dir / "set" / "set.json";
  testing::write_file(manifest, R"({"schemaVersion": 1,
    "clips": [{"id": "fr", "path": "clips/fr.wav", "expectedText": "bonjour"}]})");
  auto argv_for = [&](const fs::path& output) {
    return std::vector<std::string>{ZARVO_TESSAVIK, "--manifest", manifest.string(), "--model-cache", cache.string(),
                                    "--output-json", output.string(), "--model-id", "whisper-tiny"};
  };
  const fs::path clip = dir / "set" / "clips" / "fr.wav";
  const fs::path model = cache / "whisper-tiny" / "model.safetensors";
  std::vector<Refused> cases = common_cases(dir, "tessavik");
  cases.push_back({manifest, is_input(manifest, "the manifest", manifest)});
  cases.push_back({clip, is_input(clip, "the clip fr", clip)});
  cases.push_back({dir / "set" / ".." / "set" / "clips" / "fr.wav",
                   is_input(dir / "set" / ".." / "set" / "clips" / "fr.wav", "the clip fr", clip)});
  cases.push_back({model, is_input(model, "a model file", model)});
  cases.push_back({cache / "whisper-tiny" / "r.json",
                   lies_in(cache / "whisper-tiny" / "r.json", "the model folder", cache / "whisper-tiny")});
  expect_refused(dir, cases, argv_for);

  // An earlier tessavik report passes the guard: the run goes on to the
  // model, whose companion files are missing here.
  testing::write_file(dir / "earlier.json", R"({"schemaVersion": 1, "zarvoModelsRevision": "r",
    "manifestPath": "m", "modelCache": "c", "modelId": "w", "modelPath": "p", "clips": [], "aggregate": {}})");
  auto run = run_program(argv_for(dir / "earlier.json"));
  EXPECT_EQ(run.status.code(), 1);
  EXPECT_THAT(run.stderr_data, ::testing::StartsWith("Model companion file missing: "));
}

TEST(ReportGuardProgram, RumbelowRefusesItsModelCandidateAndManifest) {
  ScratchDir scratch("rumbelow-guard");
  const fs::path dir = scratch.path();
  const fs::path cache = dir / "cache";
  testing::write_file(cache / "minilm-l6-v2" / "model.safetensors", "weights of a model");
  testing::write_file(dir / "candidate" / "model.onnx", "an onnx export");
  const fs::path manifest = dir / "set.json";
  testing::write_file(manifest, R"({"schemaVersion": 2, "documents": [["d1", "a red car"]],
    "queries": [["q1", "car", ["d1"]]]})");
  const fs::path candidate = dir / "candidate" / "model.onnx";
  auto argv_for = [&](const fs::path& output) {
    return std::vector<std::string>{ZARVO_RUMBELOW, "--manifest", manifest.string(), "--model-cache", cache.string(),
                                    "--output-json", output.string(), "--candidate-onnx-file", candidate.string()};
  };
  const fs::path model = cache / "minilm-l6-v2" / "model.safetensors";
  std::vector<Refused> cases = common_cases(dir, "rumbelow");
  cases.push_back({manifest, is_input(manifest, "the manifest", manifest)});
  cases.push_back({model, is_input(model, "a model file", model)});
  cases.push_back({candidate, is_input(candidate, "the candidate ONNX file", candidate)});
  cases.push_back({cache / "minilm-l6-v2" / "r.json",
                   lies_in(cache / "minilm-l6-v2" / "r.json", "the model folder", cache / "minilm-l6-v2")});
  expect_refused(dir, cases, argv_for);

  // An earlier rumbelow report passes the guard: the run goes on to load
  // the model, which is no model here.
  testing::write_file(dir / "earlier.json", R"({"schemaVersion": 2, "zarvoModelsRevision": "r",
    "manifestPath": "m", "modelCache": "c", "modelId": "w", "baseline": {}, "gates": {}, "status": "passed"})");
  const testing::ScopedDigestOverrides digests(cache, {"minilm-l6-v2"});
  auto run = run_program(argv_for(dir / "earlier.json"));
  EXPECT_EQ(run.status.code(), 1);
  // The last line, after the engine's own lines on standard error.
  const std::string err = testing::without_override_warnings(run.stderr_data);
  const std::size_t last = err.rfind('\n', err.size() >= 2 ? err.size() - 2 : 0);
  EXPECT_THAT(err.substr(last == std::string::npos ? 0 : last + 1),
              ::testing::StartsWith("Failed to run the current engine's retrieval evaluation"))
      << run.stderr_data;
}

// A mistyped manifest is refused alone, before the digest override file's
// warnings; a manifest of many probes of a model the catalog lacks is
// refused past the probe limit, and below it names the catalog's ids once.
TEST(ReportGuardProgram, KalimborChecksItsArgumentsBeforeTheCatalogAndBoundsItsProbes) {
  ScratchDir scratch("kalimbor-order");
  const fs::path dir = scratch.path();
  const fs::path digests = dir / "digests.json";
  testing::write_file(digests, fmt::format(R"({{"whisper-tiny/config.json": "{0}", "whisper-tiny/vocab.json": "{0}"}})",
                                           kDigest));
  auto argv_for = [&](const fs::path& manifest, const fs::path& output) {
    return std::vector<std::string>{"/usr/bin/env", "ZARVO_MODEL_DIGEST_OVERRIDES=" + digests.string(), ZARVO_KALIMBOR,
                                    "--manifest", manifest.string(), "--model-cache", (dir / "cache").string(),
                                    "--output-json", output.string()};
  };
  auto missing = run_program(argv_for(dir / "no-such.json", dir / "r.json"));
  EXPECT_EQ(missing.status.code(), 1);
  EXPECT_EQ(missing.stderr_data, "Failed to read manifest " + (dir / "no-such.json").string() +
                                     ": No such file or directory (os error 2)\n");

  auto probes_of = [](std::size_t n) {
    nlohmann::json probes = nlohmann::json::array();
    for (std::size_t i = 0; i < n; ++i) {
      probes.push_back({{"id", "p" + std::to_string(i)}, {"modelId", "no-such-model"}, {"runtime", "bundle"}});
    }
    return nlohmann::json{{"schemaVersion", 1}, {"probes", probes}}.dump();
  };
  testing::write_file(dir / "many.json", probes_of(1025));
  auto many = run_program(argv_for(dir / "many.json", dir / "r.json"));
  EXPECT_EQ(many.status.code(), 1);
  EXPECT_EQ(many.stderr_data, "Failed to parse manifest " + (dir / "many.json").string() +
                                  ": the manifest lists 1025 probes; a run takes at most 1024\n");
  EXPECT_FALSE(fs::exists(dir / "r.json"));

  testing::write_file(dir / "three.json", probes_of(3));
  auto three = run_program(argv_for(dir / "three.json", dir / "r.json"));
  EXPECT_EQ(three.status.code(), 0) << three.stderr_data;
  const std::string ids_line = "kalimbor: probe p0 (no-such-model) missing_catalog_entry: "
                               "Model id not found in the model catalog; the catalog's ids are: ";
  const std::size_t ids_at = three.stderr_data.find(ids_line);
  ASSERT_NE(ids_at, std::string::npos) << three.stderr_data;
  EXPECT_EQ(three.stderr_data.find("the catalog's ids are", ids_at + ids_line.size()), std::string::npos)
      << three.stderr_data;
  for (const char* id : {"p1", "p2"}) {
    EXPECT_THAT(three.stderr_data,
                ::testing::HasSubstr(fmt::format("kalimbor: probe {} (no-such-model) missing_catalog_entry: Model id "
                                                 "not found in the model catalog\n",
                                                 id)));
  }
}

}  // namespace
}  // namespace zarvo::eval
