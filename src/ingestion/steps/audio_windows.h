// Windows of 16 kHz mono audio on a video's time line, shared by the
// speech-gated transcription and the indexing step's audio search: cutting a
// window's samples, dropping near-duplicate windows, and their label text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zarvo::ingestion::steps {

// (start, end) in seconds.
using AudioWindow = std::pair<double, double>;

// The samples of [start, end) at `sample_rate`, without a copy: empty when
// there are no samples, the rate is 0 or not (start < end); otherwise from
// floor(max(start, 0) * rate) to min(count, ceil(end * rate)). A NaN bound
// saturates like the index conversion does (NaN end means "at start").
std::span<const float> slice_audio_window(std::span<const float> samples, std::uint32_t sample_rate,
                                          double start, double end);

// Sorts by start, then end (stable; values that do not compare count as
// equal) and drops every window whose start and end both lie within 0.01 s
// of the last kept one. Lists of fewer than two windows are left alone.
void dedupe_sorted_audio_windows(std::vector<AudioWindow>& windows);

// "Audio window {start:.1}s-{end:.1}s".
std::string format_audio_window_label(double start, double end);

}  // namespace zarvo::ingestion::steps
