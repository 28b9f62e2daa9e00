// Shared pieces of the model store tests: a catalog served by a loopback
// hub, a manager wired to a recording event sink, a clock that moves on
// whenever every worker is asleep, a file system that can refuse access, a
// metrics recorder, and a library database whose writes are recorded.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ai/model_catalog.h"
#include "base/console.h"
#include "base/hash.h"
#include "concurrency/bounded_channel.h"
#include "concurrency/clock.h"
#include "db/runtime.h"
#include "db/state.h"
#include "model_store/file_system.h"
#include "model_store/model_manager.h"
#include "platform/shell/app_handle.h"
#include "platform/shell/recording_event_sink.h"
#include "runtime/metrics.h"
#include "support/files.h"
#include "support/loopback_hub.h"

namespace zarvo::model_store::testing {

using ::zarvo::testing::LoopbackHub;
using ::zarvo::testing::TempDir;
using ::zarvo::testing::read_file;
using ::zarvo::testing::write_file;
namespace fs = std::filesystem;

inline constexpr char kRepository[] = "owner/models";
inline constexpr char kRevision[] = "0123456789abcdef0123456789abcdef01234567";

// Bytes that differ from file to file.
inline std::string pattern(std::size_t n, int seed = 1) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17) % 251);
  return s;
}

// Moves a manual clock on by `step` whenever some thread sleeps on it, so
// retries and polls run at once while their order is kept.
class ClockDriver {
 public:
  explicit ClockDriver(std::shared_ptr<concurrency::ManualClock> clock,
                       std::chrono::milliseconds step = std::chrono::milliseconds(20))
      : clock_(std::move(clock)), step_(step), thread_([this] { run(); }) {}
  ~ClockDriver() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    while (!stop_) {
      if (clock_->sleeper_count() > 0) {
        clock_->advance(step_);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::shared_ptr<concurrency::ManualClock> clock_;
  std::chrono::milliseconds step_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The real file system, except that chosen operations on chosen paths are
// refused with "permission denied" a given number of times (-1: always).
class DenyingFileSystem final : public ModelFileSystem {
 public:
  // kPlace: moving (or copying) a fetched file out of the hub cache into a
  // folder, keyed by that folder.
  enum class Op { kMetadata, kOpen, kPlace, kRemove, kRename };

  void deny(Op op, const fs::path& path, int times) {
    std::lock_guard lock(mu_);
    denials_[{op, path.string()}] = times;
  }
  int calls(Op op, const fs::path& path) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find({op, path.string()});
    return it == calls_.end() ? 0 : it->second;
  }
  int opens() const { return opens_; }
  // Placed files keep only this many bytes (to fake a short copy).
  void truncate_copies_to(std::optional<std::size_t> bytes) { copy_limit_ = bytes; }

  FsResult<FileMetadata> metadata(const fs::path& path) const override {
    if (denied(Op::kMetadata, path)) return refuse();
    return real_->metadata(path);
  }
  FsResult<std::unique_ptr<ReadableFile>> open_read(const fs::path& path) const override {
    ++opens_;
    if (denied(Op::kOpen, path)) return refuse();
    return real_->open_read(path);
  }
  FsResult<void> copy(const fs::path& from, const fs::path& to) const override {
    if (denied(Op::kPlace, to.parent_path())) return refuse();
    auto copied = real_->copy(from, to);
    if (copied && copy_limit_) fs::resize_file(to, *copy_limit_);
    return copied;
  }
  FsResult<void> remove(const fs::path& path) const override {
    if (denied(Op::kRemove, path)) return refuse();
    return real_->remove(path);
  }
  FsResult<void> rename(const fs::path& from, const fs::path& to) const override {
    if (from.string().find(kHubCacheFolder) != std::string::npos) {
      if (denied(Op::kPlace, to.parent_path())) return refuse();
      auto moved = real_->rename(from, to);
      if (moved && copy_limit_) fs::resize_file(to, *copy_limit_);
      return moved;
    }
    if (denied(Op::kRename, to)) return refuse();
    return real_->rename(from, to);
  }

 private:
  static std::unexpected<std::error_code> refuse() {
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  }
  bool denied(Op op, const fs::path& path) const {
    std::lock_guard lock(mu_);
    ++calls_[{op, path.string()}];
    auto it = denials_.find({op, path.string()});
    if (it == denials_.end() || it->second == 0) return false;
    if (it->second > 0) --it->second;
    return true;
  }

  std::shared_ptr<ModelFileSystem> real_ = real_file_system();
  mutable std::mutex mu_;
  mutable std::map<std::pair<Op, std::string>, int> denials_;  // guarded by mu_
  mutable std::map<std::pair<Op, std::string>, int> calls_;    // guarded by mu_
  mutable std::atomic<int> opens_{0};
  std::optional<std::size_t> copy_limit_;
};

// Every metric point as "name{label=value,...}".
class RecordingMetrics final : public runtime::MetricsRecorder {
 public:
  void counter_add(const runtime::MetricKey& key, std::string_view, std::uint64_t) override {
    add(key);
  }
  void gauge_set(const runtime::MetricKey& key, std::string_view, double) override { add(key); }
  void histogram_record(const runtime::MetricKey& key, std::string_view, double) override {
    add(key);
  }
  std::vector<std::string> points() const {
    std::lock_guard lock(mu_);
    return points_;
  }
  int count(std::string_view text) const {
    int n = 0;
    for (const auto& p : points()) n += p.find(text) != std::string::npos;
    return n;
  }

 private:
  void add(const runtime::MetricKey& key) {
    std::string text = key.name + "{";
    for (const auto& [k, v] : key.labels) text += k + "=" + v + ",";
    std::lock_guard lock(mu_);
    points_.push_back(text + "}");
  }
  mutable std::mutex mu_;
  std::vector<std::string> points_;
};

// One catalog file served by the hub.
struct HubFileSpec {
  std::string path;
  std::string content;
};

// A catalog whose URLs point at `hub`: a Whisper bundle (main file with a
// digest, config.json with a digest, vocab.json without), a Vision model
// without auxiliary files, and an FFmpeg record without digests.
struct TestCatalog {
  std::shared_ptr<const ai::ModelCatalog> catalog;
  std::map<std::string, std::string> content;  // relative path -> bytes

  static TestCatalog make(LoopbackHub& hub, bool publish = true) {
    TestCatalog out;
    out.content = {
        {"whisper-test/model.onnx", pattern(70000, 1)},
        {"whisper-test/config.json", R"({"layers": 2})"},
        {"whisper-test/vocab.json", R"(["a", "b"])"},
        {"vision-test/model.gguf", pattern(1000000, 2)},
        {"ffmpeg/ffmpeg", "#!/bin/sh\n"},
        {"ffmpeg/ffprobe", "#!/bin/sh\n"},
    };
    ai::CatalogSource source{hub.endpoint(), kRepository, kRevision};
    auto url = [&](const std::string& path) { return ai::catalog_url(source, path); };
    std::vector<ai::ModelConfig> models;
    ai::ModelConfig whisper;
    whisper.id = "whisper-test";
    whisper.name = "Whisper Test";
    whisper.model_type = ai::ModelType::kWhisper;
    whisper.filename = "whisper-test/model.onnx";
    whisper.url = url(whisper.filename);
    whisper.additional_files = {{"whisper-test/config.json", url("whisper-test/config.json")},
                                {"whisper-test/vocab.json", url("whisper-test/vocab.json")}};
    whisper.sha256 = base::sha256_hex(out.content[whisper.filename]);
    models.push_back(whisper);
    ai::ModelConfig vision;
    vision.id = "vision-test";
    vision.name = "Vision Test";
    vision.model_type = ai::ModelType::kVision;
    vision.filename = "vision-test/model.gguf";
    vision.url = url(vision.filename);
    vision.sha256 = base::sha256_hex(out.content[vision.filename]);
    models.push_back(vision);
    ai::ModelConfig ffmpeg;
    ffmpeg.id = "ffmpeg-test";
    ffmpeg.name = "FFmpeg Test";
    ffmpeg.model_type = ai::ModelType::kFFmpeg;
    ffmpeg.filename = "ffmpeg/ffmpeg";
    ffmpeg.url = url("binaries/ffmpeg-test");
    ffmpeg.additional_files = {{"ffmpeg/ffprobe", url("binaries/ffprobe-test")}};
    models.push_back(ffmpeg);
    std::map<std::string, std::string, std::less<>> digests = {
        {"whisper-test/config.json", base::sha256_hex(out.content["whisper-test/config.json"])}};
    out.catalog = std::make_shared<const ai::ModelCatalog>(source, std::move(models),
                                                           std::move(digests));
    if (publish) {
      for (const auto& [path, bytes] : out.content) {
        std::string published = path;
        if (path == "ffmpeg/ffmpeg") published = "binaries/ffmpeg-test";
        if (path == "ffmpeg/ffprobe") published = "binaries/ffprobe-test";
        hub.put(hub_path(published), bytes);
      }
    }
    return out;
  }

  static std::string hub_path(const std::string& path) {
    return std::string(kRepository) + "/resolve/" + kRevision + "/" + path;
  }
};

// A manager over a scratch application data folder, a recording sink, the
// test catalog, a manual clock and the denying file system.
struct StoreFixture {
  TempDir dir{"zarvo-models"};
  LoopbackHub hub;
  TestCatalog files = TestCatalog::make(hub);
  std::shared_ptr<platform::shell::RecordingEventSink> sink =
      std::make_shared<platform::shell::RecordingEventSink>();
  platform::shell::AppHandle app =
      platform::shell::AppHandle::for_test({.app_data = dir / "data"}, sink);
  std::shared_ptr<concurrency::ManualClock> clock = std::make_shared<concurrency::ManualClock>();
  std::shared_ptr<DenyingFileSystem> fs = std::make_shared<DenyingFileSystem>();
  std::shared_ptr<RecordingMetrics> metrics = std::make_shared<RecordingMetrics>();
  runtime::ScopedThreadMetricsRecorder metrics_scope{metrics};

  ModelManager manager(ModelManagerOptions options = {}) {
    options.clock = clock;
    options.file_system = fs;
    options.env = [](const char*) { return std::optional<std::string>(); };
    return ModelManager(app, files.catalog, std::move(options));
  }
  fs::path models_dir() const { return dir / "data" / "models"; }
  fs::path target(const std::string& relative) const { return models_dir() / relative; }
  std::string url(const std::string& relative) const {
    return ai::catalog_url(files.catalog->source(), relative);
  }
  // Places the catalog's own bytes on disk, as a user might.
  void place(const std::string& relative) { write_file(target(relative), files.content[relative]); }
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& e : sink->events_named("provisioning-status")) {
      std::string s = e.payload["status"].get<std::string>();
      if (e.payload.contains("attempt")) s += "#" + std::to_string(e.payload["attempt"].get<int>());
      out.push_back(s);
    }
    return out;
  }
};

// A library database with the full schema whose writes go through a writer
// that records each label and time limit before running the job.
class RecordedLibrary {
 public:
  RecordedLibrary() {
    base::ScopedConsoleCapture quiet;
    auto runtime = db::init_db_runtime_from_path(dir_ / "library.db");
    EXPECT_TRUE(runtime) << runtime.error().message();
    // Writes reach the real writer through a recording queue in front of it.
    auto [tx, rx] = concurrency::BoundedChannel<db::DbWriteRequest>::make(16);
    thread_ = std::thread([this, rx = std::move(rx), real = runtime->writer]() mutable {
      for (;;) {
        auto request = rx.recv();
        if (!request) return;
        {
          std::lock_guard lock(mu_);
          labels_.push_back(request->label);
          limits_.push_back(request->time_limit);
        }
        // A refused request drops its reply channel: the caller is told.
        (void)real.send(std::move(*request));
      }
    });
    write_pool_.emplace(runtime->write_pool);
    state_ = std::make_shared<db::DbState>();
    state_->set_runtime(db::DbRuntime{std::move(runtime->read_pool), std::move(runtime->write_pool),
                                      db::DbWriterHandle(std::move(tx)),
                                      std::move(runtime->writer_thread)});
    app_ = platform::shell::AppHandle::for_test({.app_data = dir_ / "data"});
    app_->manage(state_);
  }
  ~RecordedLibrary() {
    app_.reset();
    state_.reset();  // stops the writer, then ends the recording queue
    thread_.join();
  }

  const platform::shell::AppHandle& app() const { return *app_; }
  db::DbPool& pool() { return *write_pool_; }
  void set(const std::string& key, const std::string& value) {
    auto done = pool().execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES (?, ?)",
                               key, value);
    ASSERT_TRUE(done) << done.error().message();
  }
  std::optional<std::string> get(const std::string& key) {
    auto row = pool().fetch_optional("SELECT value FROM app_settings WHERE key = ?", key);
    if (!row || !*row) return std::nullopt;
    auto value = (*row)->get<std::string>(std::size_t{0});
    return value ? std::optional<std::string>(*value) : std::nullopt;
  }
  // Leaves only the settings a fresh library keeps.
  void keep_only_excluded_keys() {
    auto done = pool().execute(
        "DELETE FROM app_settings WHERE key NOT IN ('embedding_index_version', "
        "'face_pipeline_version')");
    ASSERT_TRUE(done) << done.error().message();
  }
  std::vector<std::string> labels() const {
    std::lock_guard lock(mu_);
    return labels_;
  }
  std::vector<db::WriteTimeLimit> limits() const {
    std::lock_guard lock(mu_);
    return limits_;
  }

 private:
  TempDir dir_{"zarvo-models-db"};
  std::optional<db::DbPool> write_pool_;
  std::shared_ptr<db::DbState> state_;
  std::optional<platform::shell::AppHandle> app_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> labels_;             // guarded by mu_
  std::vector<db::WriteTimeLimit> limits_;      // guarded by mu_
};

}  // namespace zarvo::model_store::testing
