// Compressed-domain cut analysis: probable shot cuts found from a video
// stream's packet list (keyframes off the stream's keyframe cadence, pictures
// coded without reference inside a GOP, size jumps, motion side data)
// without decoding a picture. The moment prescan places and scores its
// samples around these cuts. It reads the run's proxy, not the source: the
// proxy's encoder places its own keyframes at scene changes whatever the
// source's GOP layout (1 s and 2 s fixed-cadence encodes of five cuts showed
// 2 of them in their packets, their proxies all 5).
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
  static KeyframeCadence of_length(std::optional<std::uint64_t> length, bool covers_every_gop = false) {
    return KeyframeCadence(length, covers_every_gop);
  }

  std::optional<std::uint64_t> length() const { return length_; }
  // True when a GOP of `gop_length` packets closes on the cadence.
  bool on_cadence(std::uint64_t gop_length) const;
  // True when the encoder keeps a fixed cadence and places no keyframe of
  // its own at scene changes: every GOP is on a cadence that is neither a
  // scene-cut encoder's minimum keyframe distance nor its keyframe limit.
  // Such an encoder codes a cut without reference wherever it falls.
  bool fixed_encoder() const;

  // Packets either side of a found cadence that still count as on it:
  // x264's noise-driven keyframes measured 24/26, 99/100 and 238/239/241
  // packets.
  static std::uint64_t tolerance(std::uint64_t length);
  static constexpr std::uint64_t kRepeatTolerance = 1;
  static constexpr std::uint64_t kMinTolerance = 2;
  static constexpr double kRelativeTolerance = 0.04;
  static constexpr std::size_t kMinRepeats = 3;
  // libx264 without -g (the proxy's encoder) closes a GOP after at most 250
  // frames.
  static constexpr std::uint64_t kProxyEncoderKeyframeLimit = 250;
  // A scene-cut encoder gives a keyframe to no cut closer than this to the
  // previous keyframe (libx264's default: min(250 / 10, frame rate), 24 at
  // the proxy's 24 fps); a cut that close is coded without reference inside
  // the GOP instead.
  static constexpr std::uint64_t kSceneCutMinKeyint = 24;

 private:
  KeyframeCadence(std::optional<std::uint64_t> length, bool covers_every_gop)
      : length_(length), covers_every_gop_(covers_every_gop) {}
  std::optional<std::uint64_t> length_;
  bool covers_every_gop_ = false;
};

// The packets seen so far of the current GOP, kept as the packet loop
// advances so that each packet's tests cost O(1).
class GopTracker {
 public:
  explicit GopTracker(KeyframeCadence cadence) : cadence_(cadence) {}

  // True when packet `packet_index`, a keyframe, breaks the cadence: the
  // stream has one and the keyframe is scene evidence (scene_keyframe).
  bool changed_at(std::uint64_t packet_index, const std::vector<PacketMetadata>& packets) const;
  // True when the keyframe at `packet_index` says the picture changed: it
  // is off the cadence, and neither a keyframe near the proxy encoder's
  // limit of the size of the previous one nor a keyframe whose size and
  // surrounding packets match the previous GOP's (the same picture coded
  // again). Looks at up to kSameRun packets after it.
  bool scene_keyframe(std::uint64_t packet_index, const std::vector<PacketMetadata>& packets) const;
  // True when a non-key packet of `size_bytes` is at least kIntraJump times
  // the reference size, with at least kIntraMinRun non-key packets of its
  // GOP seen: a picture the encoder coded without reference inside a GOP,
  // as at a cut it did not give a keyframe. On a fixed-cadence encode the
  // reference is the largest of the last kIntraRun non-key packets and any
  // position counts; a scene-cut encoder gives cuts past its minimum
  // keyframe distance a keyframe, so there only packets closer than that to
  // the GOP's keyframe, or from kNearLimitShare of its keyframe limit on,
  // count, against the largest non-key packet of the GOP so far and of the
  // previous GOP.
  bool intra_jump(std::uint64_t packet_index, std::uint64_t size_bytes) const;
  // True when packet `packet_index` of the current GOP coded the picture
  // the GOP already showed: the median of the up to kSameRun non-key
  // packets after it is within kSameSmaller..kSameLarger of the median of
  // those before it in the GOP (at least kSameMinRun each side), and so is
  // its size against `reference_size` when one is given (for a keyframe the
  // upper bounds are kSameKeyframeRunLarger and kSameKeyframeLarger). A
  // non-key packet of kSameLarger down to 1 times `reference_size` also
  // coded the same picture when the largest of the packets after it is at
  // least kRecodedShare times `reference_size`.
  bool same_picture(std::uint64_t packet_index, const std::vector<PacketMetadata>& packets,
                    std::optional<std::uint64_t> reference_size) const;
  // Size of the current GOP's keyframe (none before the first keyframe).
  std::optional<std::uint64_t> keyframe_size() const {
    return last_keyframe_ ? std::optional(last_keyframe_size_) : std::nullopt;
  }
  void observe(std::uint64_t packet_index, const PacketMetadata& packet);

  // Measured on proxies and on 1 s and 2 s fixed-cadence encodes of the same
  // cuts (640x360): pictures at cuts 3.3x to 21.4x the largest of the
  // previous 8 non-key packets of their GOP, other pictures at most 2.2x.
  // Against the GOP's and the previous GOP's largest, inside a scene-cut
  // encoder's minimum keyframe distance, proxies of fixed cameras (clean,
  // noisy, 10 to 60 fps, objects crossing) had 2 jumps of 4x or more in
  // some 24 000 packets (both on a 10-minute 10 fps camera, where x264
  // went on coding the view finer: see same_picture), screen recordings
  // one each (a line of text appearing), cuts 4.2x to 2200x.
  static constexpr double kIntraJump = 4.0;
  static constexpr std::size_t kIntraRun = 8;
  static constexpr std::size_t kIntraMinRun = 4;

  // Near the proxy encoder's keyframe limit x264 fires on noise, on an
  // object and on the source's own keyframes (GOPs of 238 to 250 packets on
  // fixed cameras); from this share of the limit a keyframe is a cut only
  // when its size differs from the previous keyframe's beyond the ratios
  // below. Keyframes near the limit that were no cut measured 0.56x to
  // 2.16x the previous one; cuts near the limit 0.19x to 0.24x and 5.9x to
  // 35x, except cuts between two alike fixed cameras (0.83x, 0.87x), which
  // stay unseen. The stream's first keyframe also carries the stream
  // headers, so against it only a keyframe below kNearLimitSmaller whose
  // runs (as in same_picture) fall outside kSameSmaller..kSameLarger is a
  // cut: keyframes there that were no cut measured 0.32x to 4.3x with runs
  // of 0.52x to 1.2x, a cut 0.22x with runs of 0.02x.
  // There x264 also codes some cuts without reference and places its
  // keyframe a few pictures later (a 30-shot clip's proxy: jumps of 12x and
  // 14x at 225 and 233 packets into their GOPs; no fixed camera, screen
  // recording or animation had a jump of 4x there), so intra jumps count
  // from this share on as well.
  static constexpr double kNearLimitShare = 0.9;
  static constexpr double kNearLimitSmaller = 0.37;
  static constexpr double kNearLimitLarger = 3.5;
  // Off the cadence and away from the limit, a keyframe whose size is
  // within these ratios of the previous keyframe's, and whose following
  // non-key packets' median is within them of the preceding ones' (up to
  // kSameRun each side, at least kSameMinRun), coded the same picture
  // again: x264 re-placing a keyframe where the source had one, a fixed
  // camera at twice a noise cadence. Measured on such keyframes 0.91x to
  // 1.37x and 0.92x to 1.27x; cuts between unlike shots had at least one
  // of the two below 0.55x or above 1.5x (cuts between two alike fixed
  // cameras stay unseen). A non-key jump against its GOP's keyframe is
  // judged alike: x264 coding the same picture without reference measured
  // 0.99x (a camera's own keyframe showing through) and 1.19x (a line of
  // text on a screen recording), with the pictures after it like those
  // before; cuts 0.37x to 0.66x and 3.1x to 5x, or 0.9x and 1.09x between
  // two alike fixed cameras.
  // The packet must also be at least kSameMinContrast times the median
  // before it: flat colours cut together (keyframes of 58 bytes between
  // P pictures of 20) look alike in every size. Keyframes that coded the
  // same picture again measured 77x to 254x.
  // A source's own keyframe showing through in a fixed camera's shot (a
  // 10 s and a 2 s source cadence: the source codes its keyframe finer than
  // the pictures before it) is coded again larger: 1.8x to 2.54x the
  // previous keyframe with runs of 1.22x to 1.54x. No keyframe at a cut had
  // a size within 1.5x..2.75x and runs within 0.67x..1.6x (cuts between
  // unlike shots had runs of 7x and more or 0.02x and less; the one of 2.9x
  // a run of 30x), so a keyframe's upper bounds are kSameKeyframeLarger and
  // kSameKeyframeRunLarger.
  // Inside a GOP x264 may go on coding a fixed view finer from one picture
  // on (a 10 fps camera's proxy as a square left the view): that picture
  // measured 1.11x and 1.43x the GOP's keyframe, the largest picture after
  // it 0.68x and 0.96x of it, while the median among the repeated pictures
  // of the 10 fps source fell to 0.52x and 0.54x of the one before. After a
  // jump at a cut the largest later picture measured at most 0.06x the
  // GOP's keyframe between alike fixed cameras, and 0.48x after a cut coded
  // near the keyframe limit whose jump was 0.66x the keyframe.
  static constexpr double kSameMinContrast = 8.0;
  static constexpr double kSameSmaller = 0.67;
  static constexpr double kSameLarger = 1.5;
  static constexpr double kSameKeyframeLarger = 2.75;
  static constexpr double kSameKeyframeRunLarger = 1.6;
  static constexpr double kRecodedShare = 0.5;
  static constexpr std::size_t kSameRun = 12;
  static constexpr std::size_t kSameMinRun = 4;

 private:
  // Median of the up to kSameRun non-key packets after `packet_index` over
  // the median of those before it in the GOP (at least kSameMinRun each
  // side, else none); also gives that earlier median (at least 1) and the
  // largest later packet.
  std::optional<double> run_ratio(std::uint64_t packet_index, const std::vector<PacketMetadata>& packets,
                                  double* before_median = nullptr, std::uint64_t* after_largest = nullptr) const;

  KeyframeCadence cadence_;
  std::optional<std::uint64_t> last_keyframe_;
  std::uint64_t last_keyframe_size_ = 0;
  bool closed_gop_ = false;       // a GOP has closed: the last keyframe is not the stream's first
  std::uint64_t gop_largest_ = 0;       // largest non-key packet of the current GOP
  std::uint64_t previous_gop_largest_ = 0;
  std::uint64_t recent_sizes_[kIntraRun] = {};  // ring of the GOP's last non-key sizes
  std::size_t recent_count_ = 0;                // non-key packets of the GOP so far
};

class PolicEngine {
 public:
  using Probe = std::function<Result<media::CompressedStreamProbe>(std::string_view)>;

  // Logs its settings; the GPU flag and recall target are only reported.
  PolicEngine(bool use_gpu, float quality_threshold, float recall_target,
              Probe probe = media::probe_compressed_stream_signals);

  // Probes `path` and returns the cuts in packet order, repeated sightings
  // of one cut merged. Statistics change only on success. A set `cancel` is
  // checked every 2048 packets and ends the analysis with "Canceled by user".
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

  // The cut at packet `index`, if its score reaches the threshold. This
  // reference form measures the cadence and walks the earlier packets on
  // every call; detect_cuts keeps both incremental.
  std::optional<CompressedDomainCut> detect_packet_cut(std::uint64_t index,
                                                       const std::vector<PacketMetadata>& packets) const;
  // True when packet `index` is a keyframe that breaks the stream's regular
  // keyframe cadence and says the picture changed (see GopTracker).
  static bool detect_gop_change(std::uint64_t index, const std::vector<PacketMetadata>& packets);

  // Every cut of the packet list, in packet order, in one pass; a set
  // `cancel` is checked every 2048 packets.
  Result<std::vector<CompressedDomainCut>> detect_cuts(const std::vector<PacketMetadata>& packets,
                                               const concurrency::CancelToken* cancel = nullptr) const;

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
                                                  const GopTracker& gop) const;

  bool use_gpu_;
  float quality_threshold_;
  float recall_target_;
  Probe probe_;
  std::uint64_t packets_processed_ = 0;
  std::uint64_t processing_time_ms_ = 0;
};

}  // namespace zarvo::ingestion::prescan
