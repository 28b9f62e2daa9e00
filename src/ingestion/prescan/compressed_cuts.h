// Compressed-domain cut analysis: probable shot cuts found from a video
// stream's packet list (sizes, key flags, GOP spacing, motion side data)
// without decoding a picture. The moment prescan places and scores its
// samples around these cuts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "concurrency/cancel_token.h"
#include "media/stream_signals.h"

namespace zarvo::ingestion::prescan {

// One video packet with the facts of the frame matched to it.
struct PacketMetadata {
  std::vector<std::string> side_data_types;
  std::optional<std::string> pict_type;
  double timestamp_seconds = 0;
  std::uint64_t size_bytes = 0;
  std::uint64_t motion_vector_entries = 0;
  bool is_keyframe = false;
  friend bool operator==(const PacketMetadata&, const PacketMetadata&) = default;
};

struct CompressedDomainCut {
  std::uint64_t packet_index = 0;
  double timestamp_seconds = 0;
  // How far around the cut a later refinement should look.
  double window_seconds = 0;
  float size_change = 0;  // 0..1
  float type_weight = 0;  // evidence class
  float confidence = 0;   // 0..1
  friend bool operator==(const CompressedDomainCut&, const CompressedDomainCut&) = default;
};

// Frames of a probe sorted by time, to find the frame nearest a packet that
// has no frame of its own position in O(log n).
class FrameTimeIndex {
 public:
  explicit FrameTimeIndex(const std::vector<media::CompressedFrameSignal>& frames);
  // Position (in the probe's list) of the frame nearest `seconds`; of equally
  // near frames the first in the list. None when there are no frames.
  std::optional<std::size_t> nearest(double seconds) const;

 private:
  struct Entry {
    double timestamp;
    std::size_t position;
  };
  std::vector<Entry> sorted_;  // by timestamp, then list position
  std::size_t frame_count_ = 0;
};

// The GOP lengths of the packets seen so far, kept as the packet loop
// advances so that each packet's GOP test costs O(1).
class GopTracker {
 public:
  // True when the last three GOP lengths seen so far vary by more than 2
  // packets squared; false before packet 12 or with fewer than three lengths.
  bool changed_before(std::uint64_t packet_index) const;
  void observe(std::uint64_t packet_index, bool is_keyframe);

 private:
  std::optional<std::uint64_t> last_keyframe_;
  std::uint64_t lengths_[3] = {0, 0, 0};  // the last three, oldest first
  std::size_t length_count_ = 0;
};

class PolicEngine {
 public:
  using Probe = std::function<Result<media::CompressedStreamProbe>(std::string_view)>;

  // Logs its settings; the GPU flag and recall target are only reported.
  PolicEngine(bool use_gpu, float quality_threshold, float recall_target,
              Probe probe = media::probe_compressed_stream_signals);

  // Probes `path` and returns the cuts in packet order. Statistics change
  // only on success. A set `cancel` is checked every 2048 packets and ends
  // the analysis with "Canceled by user".
  Result<std::vector<CompressedDomainCut>> analyze_compressed_domain(
      std::string_view path, const concurrency::CancelToken* cancel = nullptr);

  Result<media::CompressedStreamProbe> extract_packet_metadata(std::string_view path) const;

  // Packet `index` with its matched frame: frame `index` when it exists, else
  // the nearest frame by time. This form scans the frames; the analysis
  // uses the index form.
  static PacketMetadata parse_packet_metadata(std::uint64_t index,
                                              const media::CompressedPacketSignal& packet,
                                              const std::vector<media::CompressedFrameSignal>& frames);
  static PacketMetadata parse_packet_metadata(std::uint64_t index,
                                              const media::CompressedPacketSignal& packet,
                                              const std::vector<media::CompressedFrameSignal>& frames,
                                              const FrameTimeIndex& frame_index);

  // The cut at packet `index`, if its score reaches the threshold. The GOP
  // test walks every earlier packet; detect_cuts keeps it incremental.
  std::optional<CompressedDomainCut> detect_packet_cut(std::uint64_t index,
                                                       const std::vector<PacketMetadata>& packets) const;
  static bool detect_gop_change(std::uint64_t index, const std::vector<PacketMetadata>& packets);

  // Every cut of the packet list, in packet order, in one pass; a set
  // `cancel` is checked every 2048 packets.
  Result<std::vector<CompressedDomainCut>> detect_cuts(const std::vector<PacketMetadata>& packets,
                                               const concurrency::CancelToken* cancel = nullptr) const;

  float quality_threshold() const { return quality_threshold_; }
  std::uint64_t packets_processed() const { return packets_processed_; }
  std::uint64_t processing_time_ms() const { return processing_time_ms_; }

 private:
  std::optional<CompressedDomainCut> score_packet(std::uint64_t index,
                                                  const std::vector<PacketMetadata>& packets,
                                                  bool gop_change) const;

  bool use_gpu_;
  float quality_threshold_;
  float recall_target_;
  Probe probe_;
  std::uint64_t packets_processed_ = 0;
  std::uint64_t processing_time_ms_ = 0;
};

}  // namespace zarvo::ingestion::prescan
