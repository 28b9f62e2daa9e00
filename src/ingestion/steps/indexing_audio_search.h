// The indexing step's audio search vectors: the video's audio (from a staged
// package's audio, the ready proxy or the source) cut into windows, silent
// and too-short windows dropped, each remaining window encoded with the
// audio-text model, plus one video-level mean vector. The records replace
// the run's CLAP list; times are seconds of the source video.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/pool.h"
#include "ingestion/scheduler/context.h"
#include "ingestion/steps/audio_windows.h"
#include "ingestion/steps/indexing_helpers.h"
#include "ingestion/steps/indexing_step.h"
#include "records/derived_package.h"

namespace zarvo::ingestion::steps {

inline constexpr std::uint32_t kAudioSearchSampleRate = 48000;

// "SELECT media_type FROM videos ..." is exactly "photo_stack"; a failed
// lookup, no row or NULL count as not.
bool is_photo_stack_video(const db::DbPool& pool, std::string_view video_id);

// Samples at 48 kHz ready for windowing, and what the windows are cut from.
struct PreparedAudioSearch {
  std::vector<float> samples;  // kAudioSearchSampleRate
  double duration = 0;         // seconds used for windowing
  double min_window = 0;       // seconds
  std::vector<AudioWindow> base_windows;
  std::vector<AudioWindow> short_windows;
  std::vector<AudioWindow> candidates;  // base then short, sorted and deduplicated
};

// Resampling, duration and candidate windows of `decoded` (scene ranges in
// the decoded audio's time). `duration_hint` > 0 replaces the sample count.
PreparedAudioSearch prepare_audio_search_windows(DecodedAudio decoded, double duration_hint,
                                                 const std::vector<std::pair<double, double>>& scene_ranges);

// The phase. Errors end the step: "CLAP model is not ready for searchable
// ingest", "failed to decode audio for searchable ingest: {}", "CLAP audio
// search produced no embeddings for searchable ingest".
Status run_indexing_audio_search(const scheduler::IngestionContext& context, const IndexingServices& services,
                                 const records::ResolvedDerivedIngestionPackage* derived_package,
                                 const IndexingReporter& reporter);

}  // namespace zarvo::ingestion::steps
