// One scored prescan sample: what the moment prescan concluded about one
// inspected frame. Clustering turns samples into candidates; routing
// summarises them into the video's measures.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zarvo::ingestion::scene_map {

// Why the frame prefilter treated a frame as it did; the values are the
// prefilter's reason codes.
enum class PrescanReasonKind : std::uint8_t {
  kFirstFrame = 0,
  kForcedCadence = 1,
  kSelected = 2,
  kBlackFrame = 3,
  kLowVariance = 4,
  kDedupe = 5,
  kDecodeRecovery = 6,
};

// The texts of the reason kinds, indexed by their values.
inline constexpr std::array<std::string_view, 7> kPrescanReasonLabels = {
    "first-frame", "forced-cadence", "selected", "black-frame", "low-variance", "dedupe", "decode-recovery"};

struct PrescanScoredSample {
  // Packet index of the nearest cut of the stream read; none without cuts.
  std::optional<std::uint64_t> cut_frame_index;
  double timestamp_seconds = 0;
  // Half-width of the sample's neighbourhood.
  double window_seconds = 0;
  float boundary_strength = 0;
  float motion_strength = 0;
  float packet_surprise = 0;
  float score = 0;  // 0..1
  bool selected = false;
  std::uint8_t reason_kind = 0;  // a PrescanReasonKind value
  // Whether the camera moved since the previous sample (measured on the
  // pictures); none for the first, an undecodable one, and across a cut.
  std::optional<bool> camera_moved;
  // The picture shows nothing (black, white, a flat colour, a view whose
  // light has gone): no highlight of the video.
  bool shows_nothing = false;
  friend bool operator==(const PrescanScoredSample&, const PrescanScoredSample&) = default;
};

}  // namespace zarvo::ingestion::scene_map
