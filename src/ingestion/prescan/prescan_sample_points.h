// Where the moment prescan looks and how it compares what it sees: the
// bounded set of sample timestamps (a regular grid plus the neighbourhood of
// every compressed-domain cut), the cut nearest a time, and the distance
// between two frames' 16 x 9 colour signatures. Pure computations.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ingestion/prescan/compressed_cuts.h"

namespace zarvo::ingestion::prescan {

inline constexpr std::size_t kSmallVideoSampleCap = 120;
inline constexpr std::size_t kSampleCap = 2400;

// The timestamps to inspect, ascending, within [0, max(duration, 0)]. `cuts`
// are sorted by time; `interval` is clamped to 1.5..12 s; the duration may
// be 0 or not a number when unknown.
std::vector<double> build_moment_prescan_sample_points(const std::vector<CompressedDomainCut>& cuts,
                                                       double duration, double interval);

// The cut nearest `seconds` (the earlier of two equally near); null only for
// an empty list. `cuts` are sorted by time.
const CompressedDomainCut* nearest_cut_for_timestamp(const std::vector<CompressedDomainCut>& cuts,
                                                     double seconds);

// 0 (identical) to 1, over the shorter length; 0 when either is empty.
float signature_delta(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Arithmetic mean accumulated in single precision; 0 for an empty list.
float mean_slice(std::span<const float> values);

// signature_delta of every adjacent pair of a run of entries that carry a
// `signature`; fewer than two entries give nothing.
template <typename Entry>
std::vector<float> consecutive_signature_deltas(std::span<const Entry> entries) {
  std::vector<float> out;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    out.push_back(signature_delta(entries[i - 1].signature, entries[i].signature));
  }
  return out;
}

}  // namespace zarvo::ingestion::prescan
