/*
 * Turns a video's audio track into CLAP vectors for sound search. The run picks a source, decodes
 * it, cuts it to the requested range if needed, plans windows, encodes the ones with usable sound
 * and adds one pooled summary vector. Samples, scene ranges and windows are handled in seconds
 * from the first sample kept; the source's offset turns them back into video time when records are
 * made. Skipped media ends in success, and the output list is replaced only once all records
 * exist.
 */
#include "ingestion/steps/indexing_audio_search.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/console.h"
#include "base/log.h"
#include "perception/clap_engine.h"
#include "perception/clap_features.h"

namespace zarvo::ingestion::steps {
namespace {

constexpr const char* kLogTarget = "app_lib::ingestion::runtime::steps";
constexpr const char* kPhase = "audio-search";
constexpr double kBaseWindow = 8.0;
constexpr double kBaseHop = 6.0;
constexpr double kShortWindow = 2.0;
constexpr double kShortHop = 2.0;
constexpr double kArtifactSlack = 0.01;

std::vector<AudioWindow> to_step_windows(const std::vector<perception::AudioWindow>& windows) {
  std::vector<AudioWindow> out;
  out.reserve(windows.size());
  for (const auto& w : windows) out.emplace_back(w.start, w.end);
  return out;
}

// Where to decode from and how to place the result: `offset` is the video time of the first
// sample, and `retry_path` is set only when a proxy was chosen.
struct AudioSource {
  std::string decode_path;
  std::optional<std::string> retry_path;
  bool from_artifact = false;
  double offset = 0;
  std::optional<double> artifact_length;  // artifacts with an end only
};

AudioSource select_audio_source(const scheduler::IngestionContext& context,
                                const records::ResolvedDerivedIngestionPackage* package) {
  const auto& range = context.options.time_range;
  const double window_start = range ? range->start : 0.0;
  // A range without an end yields length 0, which switches off the end check below, so only the
  // artifact's start is tested.
  const double window_length = range && range->end ? std::max(*range->end - range->start, 0.0) : 0.0;
  const bool window_present = window_length > 0;

  std::optional<records::ResolvedDerivedArtifact> artifact;
  if (package) {
    artifact = package->audio_artifact_for_task("soundSearch");
    if (artifact) {
      const auto& a = artifact->artifact;
      // The artifact must cover the whole range, give or take 0.01 s. For a range of 30 to 60 s, a
      // start at 30.005 passes and 30.02 does not; an end at 59.995 passes and 59.98 does not. An
      // artifact without an end is not rejected for its end.
      const bool starts_in_time = a.start_seconds <= window_start + kArtifactSlack;
      const bool ends_too_early =
          window_present && a.end_seconds && *a.end_seconds + kArtifactSlack < window_start + window_length;
      if (!starts_in_time || ends_too_early) artifact.reset();
    }
  }

  std::string candidate = context.video_path;
  if (context.options.analyze_from_proxy) {
    if (auto proxy = context.outputs->proxy_path.get()) {
      std::error_code ec;
      // The error_code overload does not throw, and a failed lookup gives false, so the original
      // video is used.
      if (std::filesystem::exists(*proxy, ec)) candidate = *proxy;
    }
  }

  AudioSource source;
  if (artifact) {
    const auto& a = artifact->artifact;
    source.decode_path = artifact->path.string();
    source.from_artifact = true;
    source.offset = a.start_seconds;
    if (a.end_seconds) source.artifact_length = std::max(*a.end_seconds - a.start_seconds, 0.0);
    base::print_console_line(fmt::format("[Indexing] Using staged derived audio artifact {} for CLAP audio search on {}",
                                         source.decode_path, context.video_id));
    return source;
  }
  source.decode_path = candidate;
  if (candidate != context.video_path) source.retry_path = context.video_path;
  return source;
}

}  // namespace

// A failed connection, a failed query, a missing row or a NULL type all answer false, so audio
// indexing goes ahead when the type cannot be read.
bool is_photo_stack_video(const db::DbPool& pool, std::string_view video_id) {
  auto connection = pool.acquire();
  if (!connection) return false;
  auto row = (*connection)->fetch_optional("SELECT media_type FROM videos WHERE id = ? LIMIT 1", video_id);
  if (!row || !*row) return false;
  auto value = (*row)->get<std::optional<std::string>>(std::size_t{0});
  return value && *value && **value == "photo_stack";
}

PreparedAudioSearch prepare_audio_search_windows(DecodedAudio decoded, double duration_hint,
                                                 const std::vector<std::pair<double, double>>& scene_ranges) {
  PreparedAudioSearch out;
  if (decoded.sample_rate == kAudioSearchSampleRate) {
    out.samples = std::move(decoded.samples);
  } else {
    out.samples = perception::resample_linear(decoded.samples, decoded.sample_rate, kAudioSearchSampleRate);
  }
  // A given hint wins over the sample count. If it is longer than the decoded audio, windows past
  // the end come out short or empty and the embedding loop drops them.
  out.duration = duration_hint > 0 ? duration_hint
                                   : static_cast<double>(out.samples.size()) / kAudioSearchSampleRate;
  // Short audio lowers the minimum so it can still be indexed: 10 s gives 1.5 and 0.8 s gives 0.8.
  // For 0.1 s the floor of 0.25 applies, and the clip is then too short for the embedding loop.
  out.min_window = std::clamp(out.duration, 0.25, 1.5);
  std::optional<std::span<const std::pair<double, double>>> ranges;
  if (!scene_ranges.empty()) ranges = std::span<const std::pair<double, double>>(scene_ranges);
  out.base_windows =
      to_step_windows(perception::build_audio_windows(out.duration, kBaseWindow, kBaseHop, out.min_window, ranges));
  // Short windows ignore the scenes and are planned over the whole duration.
  out.short_windows = to_step_windows(
      perception::build_audio_windows(out.duration, kShortWindow, kShortHop, out.min_window, std::nullopt));
  // Copied rather than moved, because the caller still reports the size of both lists.
  out.candidates = out.base_windows;
  out.candidates.insert(out.candidates.end(), out.short_windows.begin(), out.short_windows.end());
  dedupe_sorted_audio_windows(out.candidates);
  return out;
}

Status run_indexing_audio_search(const scheduler::IngestionContext& context, const IndexingServices& services,
                                 const records::ResolvedDerivedIngestionPackage* derived_package,
                                 const IndexingReporter& reporter) {
  auto report = [&](std::string_view message, std::int32_t progress) {
    reporter.report_indexing_progress(kPhase, message, progress);
  };
  auto& outputs = *context.outputs;

  const auto metadata = outputs.metadata.get();
  if (!metadata || !metadata->has_audio) {
    report("Skipping audio search indexing (no audio stream).", 100);
    return ok();
  }
  if (context.db_pool && is_photo_stack_video(*context.db_pool, context.video_id)) {
    report("Skipping audio search indexing for photo stack media.", 100);
    return ok();
  }
  report("Preparing audio search windows...", 0);
  report("Checking audio search model availability...", 5);
  // Placed after the skips, so media without audio needs no model, and before decoding, so a
  // missing model fails early.
  if (!services.ensure_clap_ready()) return make_error("CLAP model is not ready for searchable ingest");

  report("Selecting audio source...", 10);
  AudioSource source = select_audio_source(context, derived_package);

  report("Decoding audio track...", 15);
  auto decoded = services.decode_audio(source.decode_path);
  // A staged artifact has no retry path, so its decode failure goes straight to the error below.
  if (!decoded && source.retry_path) {
    ZARVO_WARN(kLogTarget, "[Indexing] Proxy CLAP decode failed for {} ({}). Retrying original {}",
               source.decode_path, decoded.error().message(), *source.retry_path);
    report("Primary source failed, retrying original media...", 18);
    decoded = services.decode_audio(*source.retry_path);
  }
  if (!decoded) {
    return make_errorf(ErrorKind::kIo, "failed to decode audio for searchable ingest: {}", decoded.error().message());
  }

  // A range run without a staged artifact keeps only the range's audio, on
  // the video's time line: the later save replaces only rows inside the
  // range, so windows outside it would pile up as duplicates run after run.
  bool cut_to_range = false;
  const auto& range = context.options.time_range;
  if (!source.from_artifact && range && (range->start > 0 || range->end)) {
    const double start = std::max(range->start, 0.0);
    const double end = range->end ? *range->end : std::numeric_limits<double>::infinity();
    auto clip = slice_audio_window(decoded->samples, decoded->sample_rate, start, end);
    // `clip` views the samples being replaced, so the new vector is built in full before the
    // assignment releases the old one.
    decoded->samples = std::vector<float>(clip.begin(), clip.end());
    source.offset = start;
    cut_to_range = true;
  }

  report("Normalizing audio sample rate...", 22);
  const bool shifted = source.from_artifact || cut_to_range;
  double duration_hint = 0;
  // The metadata duration describes the whole video, so it fits only uncut audio. A range cut
  // leaves the hint at 0, and the length is then measured from the samples.
  if (!shifted && metadata->duration > 0) {
    duration_hint = metadata->duration;
  } else if (source.from_artifact && source.artifact_length && *source.artifact_length > 0) {
    duration_hint = *source.artifact_length;
  }
  DecodedAudio audio = std::move(*decoded);
  const double duration_for_ranges =
      duration_hint > 0 ? duration_hint
                        : static_cast<double>(audio.samples.size()) / std::max<std::uint32_t>(audio.sample_rate, 1);

  std::vector<std::pair<double, double>> scene_ranges;
  {
    auto guard = outputs.scenes.lock();
    for (const auto& scene : guard.value) {
      if (!(scene.end_time > scene.start_time)) continue;
      if (!shifted) {
        scene_ranges.emplace_back(scene.start_time, scene.end_time);
        continue;
      }
      // Moves the scene onto the kept audio's time line. With offset 30, a scene of 25 to 40 s
      // becomes 0 to 10; one that ends before 30 collapses to 0 to 0 and is dropped.
      const double s = std::clamp(scene.start_time - source.offset, 0.0, duration_for_ranges);
      const double e = std::clamp(scene.end_time - source.offset, 0.0, duration_for_ranges);
      if (e > s) scene_ranges.emplace_back(s, e);
    }
  }

  report("Building audio search windows...", 30);
  PreparedAudioSearch prepared = prepare_audio_search_windows(std::move(audio), duration_hint, scene_ranges);
  const auto& candidates = prepared.candidates;
  report(fmt::format("Prepared {} candidate audio windows ({} base + {} short).", candidates.size(),
                     prepared.base_windows.size(), prepared.short_windows.size()),
         35);
  report("Filtering and embedding audio windows...", 40);

  const std::string window_kind = source.from_artifact ? "audio_clap_derived_staging" : "audio_clap_text";
  std::vector<records::ClapEmbedding> records;
  std::vector<std::vector<float>> window_vectors;
  std::size_t usable = 0;
  const std::size_t n = candidates.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto [start, end] = candidates[i];
    auto clip = slice_audio_window(prepared.samples, kAudioSearchSampleRate, start, end);
    // Near-silent and too-short clips are dropped before the encoder call. `usable` counts what
    // passes, whether or not encoding then succeeds, and the empty-result check at the end relies
    // on that.
    if (clip.empty() || perception::is_near_silent(clip) ||
        prepared.min_window > static_cast<double>(clip.size()) / kAudioSearchSampleRate) {
      continue;
    }
    ++usable;
    if (i % 4 == 0 || i + 1 == n) {
      // Maps the loop to 40 up to just under 85: candidate 48 of 96 reports 62. A candidate that
      // was filtered out reports nothing.
      report("Embedding audio windows...",
             40 + static_cast<std::int32_t>(static_cast<double>(i) / static_cast<double>(std::max<std::size_t>(n, 1)) *
                                            45.0));
    }
    auto vector = services.encode_audio_samples(std::vector<float>(clip.begin(), clip.end()), kAudioSearchSampleRate);
    // One failed window costs only its own record; the run goes on with the rest.
    if (!vector) {
      ZARVO_WARN(kLogTarget, "[Indexing] Failed to encode CLAP window {:.1f}-{:.1f} for {}: {}", start, end,
                 context.video_id, vector.error().message());
      continue;
    }
    // The vector is copied here and moved into the pooling list just below; in the other order the
    // record would get an emptied vector. With offset 30, a window of 6 to 14 s is labelled 36 to
    // 44 and starts at 36.
    records.push_back({format_audio_window_label(start + source.offset, end + source.offset), *vector, window_kind,
                       start + source.offset});
    window_vectors.push_back(std::move(*vector));
  }

  report("Computing video-level audio summary...", 90);
  // The summary starts at the source's offset: 0 for a whole video, the range's start for a cut
  // one.
  if (auto mean = perception::pooled_audio_centroid(window_vectors)) {
    records.push_back({source.from_artifact ? "Staged moment audio summary" : "Video audio summary", std::move(*mean),
                       source.from_artifact ? "audio_clap_derived_summary" : "audio_clap_video", source.offset});
  }

  if (records.empty()) {
    // Nothing worth encoding is a normal outcome, as with a silent track. Usable windows without a
    // single vector mean that every encode failed, and that is an error.
    if (usable == 0) {
      emit_indexing_message(context, kPhase, "No usable audio windows found for CLAP indexing.");
      report("No usable audio windows found.", 100);
      return ok();
    }
    return make_error("CLAP audio search produced no embeddings for searchable ingest");
  }
  const std::size_t count = records.size();
  outputs.clap_embeddings.replace(std::move(records));
  emit_indexing_message(context, kPhase, fmt::format("Generated {} CLAP audio embeddings.", count));
  report("Audio windows ready. Saving vectors...", 95);
  return ok();
}

}  // namespace zarvo::ingestion::steps
