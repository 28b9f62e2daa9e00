// Shared scaffolding of the metadata, thumbnail and transcription step tests:
// media fixtures made once per program with the real ffmpeg, a scripted
// transcription engine, a model store fake and a job context on a scratch
// library.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ingestion/ai/ai_ports.h"
#include "ingestion/scheduler/context.h"
#include "ingestion/steps/transcription_engine_api.h"
#include "media/tool_paths.h"
#include "platform/process/command.h"
#include "records/derived_package.h"
#include "support/ffmpeg_fixture.h"
#include "support/files.h"
#include "support/tool_time_limits.h"

namespace zarvo::ingestion::steps::testing {

namespace fs = std::filesystem;

using zarvo::testing::run_ffmpeg;

// Media files made on first use and kept for the whole test program.
class Fixtures {
 public:
  static Fixtures& get() {
    static Fixtures fixtures_owner;  // outlives every test; removes its folder at exit
    static Fixtures* const fixtures = &fixtures_owner;
    return *fixtures;
  }

  // "cover.mp4": 2 s video + tone + attached cover picture + title, genre
  // and creation_time tags. "video_only.mp4", "audio_only.m4a", "silence4.wav",
  // "silence6.wav", "tone65.wav", "empty.bin", "garbage.mp4", "clip.webm"
  // (4 s), "short.mp4" (1.5 s), "tone_speech.wav" (8 s: tone 2-4 s),
  // "no_samples.wav" (a header and no samples).
  fs::path path(const std::string& name) {
    std::lock_guard lock(mu_);
    fs::path p = dir_ / name;
    if (fs::exists(p)) return p;
    make(name, p);
    return p;
  }

  const fs::path& dir() const { return dir_.path(); }

 private:
  Fixtures() = default;

  void make(const std::string& name, const fs::path& p) {
    const std::string out = p.string();
    if (name == "cover.mp4") {
      const std::string cover = (dir_ / "cover.jpg").string();
      run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240", "-frames:v", "1", cover});
      run_ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=2:size=160x120:rate=10", "-f", "lavfi", "-i",
                  "sine=duration=2", "-i", cover, "-map", "0", "-map", "1", "-map", "2", "-c:v:0", "libx264",
                  "-pix_fmt", "yuv420p", "-c:a", "aac", "-c:v:1", "mjpeg", "-disposition:v:1", "attached_pic",
                  "-metadata", "title=Fixture Title", "-metadata", "genre=Fixture Genre", "-metadata",
                  "creation_time=2024-01-02T03:04:05.000000Z", out});
    } else if (name == "video_only.mp4") {
      run_ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=3:size=160x120:rate=10", "-c:v", "libx264", "-pix_fmt",
                  "yuv420p", out});
    } else if (name == "audio_only.m4a") {
      run_ffmpeg({"-f", "lavfi", "-i", "sine=duration=2", "-c:a", "aac", out});
    } else if (name == "silence4.wav" || name == "silence6.wav") {
      run_ffmpeg({"-f", "lavfi", "-i", name == "silence4.wav" ? "anullsrc=r=16000:cl=mono:d=4" :
                                                                "anullsrc=r=16000:cl=mono:d=6",
                  out});
    } else if (name == "tone65.wav") {
      run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000:duration=65", out});
    } else if (name == "tone_speech.wav") {
      run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000:duration=2", "-filter_complex",
                  "[0]adelay=2000,apad=whole_dur=8", "-ac", "1", out});
    } else if (name == "no_samples.wav") {
      run_ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "0", out});
    } else if (name == "empty.bin") {
      zarvo::testing::write_file(p, "");
    } else if (name == "garbage.mp4") {
      zarvo::testing::write_file(p, std::string(4096, '\x5a'));
    } else if (name == "clip.webm") {
      run_ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=4:size=160x120:rate=10", "-c:v", "libvpx", out});
    } else if (name == "short.mp4") {
      run_ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=1.5:size=160x120:rate=10", "-c:v", "libx264",
                  "-pix_fmt", "yuv420p", out});
    } else {
      ADD_FAILURE() << "unknown fixture " << name;
    }
  }

  std::mutex mu_;
  zarvo::testing::TempDir dir_{"zarvo-steps-media"};
};

// Points the media tools at the system ffmpeg and ffprobe for a test, with
// their time limits out of the way: these tests judge what the steps store,
// and a loaded machine can take longer than the product's limits on even a
// small clip.
class SystemTools {
 public:
  SystemTools() {
    media::reset_ffmpeg_tool_settings();
    media::set_ffmpeg_path("/usr/bin/ffmpeg");
  }
  ~SystemTools() { media::reset_ffmpeg_tool_settings(); }

 private:
  zarvo::testing::ScopedToolTimeLimits limits_{zarvo::testing::kGenerousToolTimeLimits};
};

struct EngineCall {
  double time_offset = 0;
  std::size_t samples = 0;
  double progress_total = 0;
  std::optional<std::string> language;
};

// Answers each call with one segment from the offset to the end of the
// samples it got, named "seg@{offset}"; a test may change any call's answer.
class ScriptedEngine final : public TranscriptionEngineApi {
 public:
  using Script = std::function<Result<std::vector<records::TranscriptionSegment>>(
      const EngineCall& call, std::size_t index, const CancelFlag& cancel,
      const perception::TranscriptionObserver& observer, const perception::StatusCallback& status)>;

  Status load_model_with_runtime_policy(const std::string& directory, const std::string& model_id,
                                        std::optional<model_store::ModelSelectionReason> reason,
                                        std::optional<std::string> note) override {
    std::lock_guard lock(mu_);
    configured_directory = directory;
    configured_model_id = model_id;
    configured_reason = reason;
    configured_note = std::move(note);
    if (configure_error) return std::unexpected(Error(*configure_error));
    return ok();
  }
  Status ensure_model_loaded() override {
    ++warmups;
    if (warmup_error) return std::unexpected(Error(*warmup_error));
    return ok();
  }
  Result<std::vector<records::TranscriptionSegment>> transcribe(
      std::span<const float> samples, const std::optional<std::string>& language, double total_duration,
      double time_offset, const CancelFlag& cancel, const perception::TranscriptionObserver& observer,
      const perception::StatusCallback& status) override {
    EngineCall call{time_offset, samples.size(), total_duration, language};
    std::size_t index = 0;
    {
      std::lock_guard lock(mu_);
      index = calls.size();
      calls.push_back(call);
    }
    if (script) return script(call, index, cancel, observer, status);
    return default_answer(call);
  }

  static Result<std::vector<records::TranscriptionSegment>> default_answer(const EngineCall& call) {
    records::TranscriptionSegment s;
    s.text = fmt::format("seg@{:.1f}", call.time_offset);
    s.start = call.time_offset;
    s.end = call.time_offset + static_cast<double>(call.samples) / 16000.0;
    return std::vector<records::TranscriptionSegment>{s};
  }

  std::vector<EngineCall> calls_snapshot() {
    std::lock_guard lock(mu_);
    return calls;
  }

  std::mutex mu_;
  std::vector<EngineCall> calls;  // guarded by mu_
  Script script;
  std::optional<std::string> configure_error;
  std::optional<std::string> warmup_error;
  std::atomic<int> warmups{0};
  std::optional<std::string> configured_directory;
  std::optional<std::string> configured_model_id;
  std::optional<model_store::ModelSelectionReason> configured_reason;
  std::optional<std::string> configured_note;
};

// Models by id: present on disk, downloadable, or missing with an error.
class FakeModelStore final : public ai::ModelStore {
 public:
  std::map<std::string, fs::path> local;       // already on disk
  std::map<std::string, fs::path> downloadable;  // ensure_* succeeds
  std::string missing_error = "Model {} is not downloaded and auto-download is disabled.";
  mutable std::vector<std::string> ensured;
  mutable std::vector<std::string> local_lookups;

  Result<fs::path> ensure_model_available(zarvo::ai::ModelType) const override {
    return make_error("not used", ErrorKind::kInternal);
  }
  Result<fs::path> ensure_model_available_by_id(std::string_view id) const override {
    ensured.emplace_back(id);
    if (auto it = local.find(std::string(id)); it != local.end()) return it->second;
    if (auto it = downloadable.find(std::string(id)); it != downloadable.end()) return it->second;
    return make_error(fmt::format(fmt::runtime(missing_error), id), ErrorKind::kNotFound);
  }
  std::optional<fs::path> get_model_path(zarvo::ai::ModelType) const override { return std::nullopt; }
  std::optional<fs::path> get_locally_available_model_path_by_id(std::string_view id) const override {
    local_lookups.emplace_back(id);
    if (auto it = local.find(std::string(id)); it != local.end()) return it->second;
    return std::nullopt;
  }
};

// A resolved derived package whose one audio segment for "transcription"
// is a copy of `audio`, staged under `root`.
inline std::shared_ptr<records::ResolvedDerivedIngestionPackage> staged_audio_package(const fs::path& root,
                                                                                    const fs::path& audio,
                                                                                    double start,
                                                                                    std::optional<double> end) {
  auto package = std::make_shared<records::ResolvedDerivedIngestionPackage>();
  package->artifact_root = root;
  records::DerivedArtifact artifact;
  artifact.artifact_id = "audio-1";
  artifact.role = "audio_segment";
  artifact.relative_path = "audio/" + audio.filename().string();
  artifact.task_families = {"transcription"};
  artifact.start_seconds = start;
  artifact.end_seconds = end;
  fs::create_directories(root / "audio");
  fs::copy_file(audio, root / artifact.relative_path, fs::copy_options::overwrite_existing);
  artifact.size_bytes = static_cast<std::int64_t>(fs::file_size(audio));
  package->manifest.artifacts.push_back(std::move(artifact));
  return package;
}

inline model_store::ModelResolution resolution(std::string id, std::vector<std::string> fallbacks,
                                          model_store::ModelSelectionReason reason = model_store::ModelSelectionReason::kProfile) {
  model_store::ModelResolution r;
  r.chosen_model.id = id;
  r.chosen_model_id = id;
  r.fallback_model_ids = std::move(fallbacks);
  r.selection_reason = reason;
  return r;
}

}  // namespace zarvo::ingestion::steps::testing
