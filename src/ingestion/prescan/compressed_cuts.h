// The cut analysis of the stream read (its names are those of the
// compressed stream it once read alone): probable shot cuts of a video
// stream, each decided by the decoded pictures the stream read already
// gives (a small grid of luma and colour per picture, see
// media/cut_judge/picture_cuts.h) and described by the packet evidence of the cut
// picture (its size jump, key flag, the keyframe cadence, motion side
// data). The moment prescan places and scores its samples around these
// cuts. It reads the run's proxy, not the source. Without decoded pictures
// (a codec that cannot be decoded here) the encoder's own decisions stand
// alone: keyframes off the stream's keyframe cadence and pictures coded
// without reference inside a GOP.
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
#include "media/cut_judge/picture_cuts.h"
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

// The stream's regular keyframe spacing, measured once over its whole packet
// list. Encoders place keyframes on a cadence (every N frames) and, when they
// detect a scene change, at the cut; only the second kind says anything about
// the picture, so a keyframe on the cadence is no cut evidence by itself.
class KeyframeCadence {
 public:
  // A cadence exists when one GOP length (within kRepeatTolerance) is
  // shared by at least kMinRepeats GOPs and by at least half of the
  // stream's GOPs: a fixed-cadence encode, or a scene-cut encoder that
  // fires on the same noise again and again (x264 on a 10 fps camera turned
  // into 24 fps writes a keyframe every 24 packets). The repeats are held
  // to one packet: shots of 3.2, 2.6, 3.4 and 3.0 s at 10 fps close GOPs
  // of 32, 26, 34 and 30 packets, no cadence.
  static KeyframeCadence measure(const std::vector<PacketMetadata>& packets);
  static KeyframeCadence of_length(std::optional<std::uint64_t> length) { return KeyframeCadence(length); }

  std::optional<std::uint64_t> length() const { return length_; }
  // True when a GOP of `gop_length` packets closes on the cadence.
  bool on_cadence(std::uint64_t gop_length) const;
  // Packets either side of a found cadence that still count as on it:
  // x264's noise-driven keyframes measured 24/26, 99/100 and 238/239/241
  // packets.
  static std::uint64_t tolerance(std::uint64_t length);
  static constexpr std::uint64_t kRepeatTolerance = 1;
  static constexpr std::uint64_t kMinTolerance = 2;
  static constexpr double kRelativeTolerance = 0.04;
  static constexpr std::size_t kMinRepeats = 3;

 private:
  explicit KeyframeCadence(std::optional<std::uint64_t> length) : length_(length) {}
  std::optional<std::uint64_t> length_;
};

// The packets seen so far of the current GOP, kept as the packet loop
// advances so that each packet's tests cost O(1).
class GopTracker {
 public:
  explicit GopTracker(KeyframeCadence cadence) : cadence_(cadence) {}

  // True when packet `packet_index`, a keyframe, breaks the stream's
  // keyframe cadence (the stream has one).
  bool changed_at(std::uint64_t packet_index, const std::vector<PacketMetadata>& packets) const;
  // True when the keyframe at `packet_index` is the encoder's own scene
  // decision: the stream's first, or off the cadence.
  bool scene_keyframe(std::uint64_t packet_index) const;
  // True when a non-key packet of `size_bytes` is at least kIntraJump times
  // the largest non-key packet of its GOP so far and of the previous GOP,
  // with at least kIntraMinRun non-key packets of its GOP seen: a picture the
  // encoder coded without reference inside a GOP.
  bool intra_jump(std::uint64_t size_bytes) const;
  void observe(std::uint64_t packet_index, const PacketMetadata& packet);

  // Measured on proxies and on 1 s and 2 s fixed-cadence encodes of the same
  // cuts (640x360): pictures at cuts 3.3x to 21.4x the largest of the
  // previous non-key packets of their GOP, other pictures at most 2.2x.
  static constexpr double kIntraJump = 4.0;
  static constexpr std::size_t kIntraMinRun = 4;

 private:
  KeyframeCadence cadence_;
  std::optional<std::uint64_t> last_keyframe_;
  std::uint64_t gop_largest_ = 0;  // largest non-key packet of the current GOP
  std::uint64_t previous_gop_largest_ = 0;
  std::size_t gop_count_ = 0;  // non-key packets of the GOP so far
};

class PolicEngine {
 public:
  using Probe = std::function<Result<media::CompressedStreamProbe>(std::string_view)>;

  // Logs its settings; the GPU flag and recall target are only reported.
  PolicEngine(bool use_gpu, float quality_threshold, float recall_target,
              Probe probe = media::probe_compressed_stream_signals);

  // Probes `path` and returns the cuts in packet order, repeated sightings
  // of one cut merged: the cuts of its decoded pictures when the probe gives
  // picture grids, else the encoder's candidates. Statistics change only on
  // success. A set `cancel` is checked every 2048 packets and ends the
  // analysis with "Canceled by user".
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

  // The cut at packet `index` by the packets alone, if its score reaches
  // the threshold. This reference form measures the cadence and walks the
  // earlier packets on every call; detect_cuts keeps both incremental.
  std::optional<CompressedDomainCut> detect_packet_cut(std::uint64_t index,
                                                       const std::vector<PacketMetadata>& packets) const;
  // True when packet `index` is a keyframe that breaks the stream's regular
  // keyframe cadence (see GopTracker).
  static bool detect_gop_change(std::uint64_t index, const std::vector<PacketMetadata>& packets);

  // Every cut of the packet list, in packet order, in one pass; a set
  // `cancel` is checked every 2048 packets. With `picture_cut_packets`
  // (ascending packet indices of the pictures that the pictures show as
  // cuts) exactly those packets are cuts, scored with their packet
  // evidence; without, the encoder's candidates are.
  Result<std::vector<CompressedDomainCut>> detect_cuts(
      const std::vector<PacketMetadata>& packets, const concurrency::CancelToken* cancel = nullptr,
      const std::vector<std::uint64_t>* picture_cut_packets = nullptr) const;

  // Packet indices (ascending, each once) of the pictures of `probe` that
  // media::find_picture_cuts shows as cuts; none when no frame has a
  // picture grid (the pictures cannot judge).
  static std::optional<std::vector<std::uint64_t>> picture_cut_packets(const media::CompressedStreamProbe& probe);

  // Keeps one cut of each run of cuts closer than kRepeatSeconds to the last
  // kept one (the first of the run): an encoder that codes the cut picture
  // without reference often puts its keyframe a picture or two later
  // (measured: 8.80 s and 8.88 s for one cut).
  static std::vector<CompressedDomainCut> merge_repeated_cuts(std::vector<CompressedDomainCut> cuts);
  static constexpr double kRepeatSeconds = 0.5;

  float quality_threshold() const { return quality_threshold_; }
  std::uint64_t packets_processed() const { return packets_processed_; }
  std::uint64_t processing_time_ms() const { return processing_time_ms_; }

 private:
  std::optional<CompressedDomainCut> score_packet(std::uint64_t index,
                                                  const std::vector<PacketMetadata>& packets,
                                                  const GopTracker& gop, bool picture_cut) const;

  bool use_gpu_;
  float quality_threshold_;
  float recall_target_;
  Probe probe_;
  std::uint64_t packets_processed_ = 0;
  std::uint64_t processing_time_ms_ = 0;
};

}  // namespace zarvo::ingestion::prescan
