/*
 * Turns a probe's packet and frame signals into scored shot cuts. Each packet is first paired with
 * a frame, by list position or else by nearest time, and the spacing of the keyframes is measured
 * over the whole packet list. A single forward pass then scores a packet against its predecessor
 * and the tracker's record of earlier packets, and only afterwards feeds that packet to the
 * tracker, an order the keyframe and size tests depend on. When the frames carry picture grids,
 * the pictures choose which packets are scored; otherwise each packet after the first is a
 * candidate and close repeats are merged at the end.
 */
#include "ingestion/prescan/compressed_cuts.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/debug_text.h"
#include "base/log.h"
#include "base/unicode.h"
#include "runtime/metrics.h"

namespace zarvo::ingestion::prescan {
namespace {

constexpr const char* kLogTarget = "app_lib::ingestion::runtime::polic_engine";
// The test is on the packet index modulo this stride, so packet 0 is checked too and a token
// cancelled beforehand ends the pass at once.
constexpr std::uint64_t kCancelCheckStride = 2048;

std::shared_ptr<spdlog::logger> log() { return base::logger(kLogTarget); }

// With a null frame the frame-derived fields keep their defaults: no side data, no picture type
// and zero motion vectors, so the packet can still score on size and key flag.
PacketMetadata packet_with_frame(const media::CompressedPacketSignal& packet,
                                 const media::CompressedFrameSignal* frame) {
  PacketMetadata out;
  out.timestamp_seconds = packet.pts_time;
  out.size_bytes = packet.size;
  out.is_keyframe = packet.is_keyframe;
  if (frame != nullptr) {
    out.side_data_types = frame->side_data_types;
    out.pict_type = frame->pict_type;
    out.motion_vector_entries = frame->motion_vector_side_data_count;
  }
  return out;
}

bool mentions_motion(const std::vector<std::string>& side_data_types) {
  return std::any_of(side_data_types.begin(), side_data_types.end(), [](const std::string& type) {
    return base::to_lower(type).find("motion") != std::string::npos;
  });
}

// Accepts exactly one letter, in either case; a missing type or a longer string is not a P
// picture.
bool is_p_picture(const std::optional<std::string>& pict_type) {
  return pict_type && pict_type->size() == 1 && base::ascii_lower((*pict_type)[0]) == 'p';
}

Error canceled() { return Error("Canceled by user", ErrorKind::kCancelled); }

}  // namespace

// Stores positions into `frames` rather than the frames themselves, so an index is only meaningful
// with the list it was built from. `sorted_` may be shorter than `frame_count_`, because frames
// with non-finite times are counted but not stored.
FrameTimeIndex::FrameTimeIndex(const std::vector<media::CompressedFrameSignal>& frames)
    : frame_count_(frames.size()) {
  sorted_.reserve(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // A frame without a usable time is never the nearest of anything.
    if (std::isfinite(frames[i].timestamp)) sorted_.push_back({frames[i].timestamp, i});
  }
  std::stable_sort(sorted_.begin(), sorted_.end(),
                   [](const Entry& a, const Entry& b) { return a.timestamp < b.timestamp; });
}

std::optional<std::size_t> FrameTimeIndex::nearest(double seconds) const {
  if (frame_count_ == 0) return std::nullopt;
  // Frames exist but none has a usable time. Position 0 is also what the linear scan settles on,
  // since no later distance compares as smaller than the first.
  if (sorted_.empty()) return std::size_t{0};
  auto by_time = [](const Entry& e, double t) { return e.timestamp < t; };
  // The first entry at or after `seconds` heads its group of equal times;
  // stable sorting put the earliest list position first in each group.
  auto right = std::lower_bound(sorted_.begin(), sorted_.end(), seconds, by_time);
  std::optional<Entry> after;
  if (right != sorted_.end()) after = *right;
  std::optional<Entry> before;
  // The entry just before `right` is the last of its group of equal times, so a second search goes
  // back to the group's first. With times 1.0, 1.0 and 2.0 at positions 0, 1 and 2, a query for
  // 1.2 steps back to position 1, then to 0, and returns 0 because 0.2 is less than 0.8.
  if (right != sorted_.begin()) {
    const double t = std::prev(right)->timestamp;
    before = *std::lower_bound(sorted_.begin(), right, t, by_time);
  }
  // `sorted_` is not empty here, so at least one of the two neighbours is set and these
  // dereferences hold.
  if (!before) return after->position;
  if (!after) return before->position;
  const double d_before = std::fabs(before->timestamp - seconds);
  const double d_after = std::fabs(after->timestamp - seconds);
  if (d_before < d_after) return before->position;
  if (d_after < d_before) return after->position;
  return std::min(before->position, after->position);
}

std::uint64_t KeyframeCadence::tolerance(std::uint64_t length) {
  return std::max(kMinTolerance,
                  static_cast<std::uint64_t>(std::llround(kRelativeTolerance * static_cast<double>(length))));
}

// Only distances between consecutive keyframes count as GOP lengths; the packets after the last
// keyframe form an unfinished GOP and are left out. Fewer than two keyframes therefore give no
// cadence.
KeyframeCadence KeyframeCadence::measure(const std::vector<PacketMetadata>& packets) {
  std::vector<std::uint64_t> lengths;
  std::optional<std::uint64_t> last;
  for (std::uint64_t i = 0; i < packets.size(); ++i) {
    if (!packets[i].is_keyframe) continue;
    if (last) lengths.push_back(i - *last);
    last = i;
  }
  if (lengths.empty()) return KeyframeCadence(std::nullopt);
  std::sort(lengths.begin(), lengths.end());
  // The length most GOPs share, the longer of equally shared ones; the
  // sorted list makes each count two binary searches.
  std::uint64_t best = 0;
  std::size_t best_count = 0;
  for (std::uint64_t length : lengths) {
    // The lengths are unsigned, so the lower bound is held at 0 instead of wrapping round.
    const std::uint64_t floor = length > kRepeatTolerance ? length - kRepeatTolerance : 0;
    const auto low = std::lower_bound(lengths.begin(), lengths.end(), floor);
    const auto high = std::upper_bound(lengths.begin(), lengths.end(), length + kRepeatTolerance);
    const auto count = static_cast<std::size_t>(high - low);
    // Lengths ascend, so `>=` lets the longer of equally shared lengths win. For 24, 24, 24, 25,
    // 48 both 24 and 25 count four neighbours within one packet, and 25 is kept; four of five
    // lengths pass the test below, so the cadence is 25.
    if (count >= best_count) {
      best = length;
      best_count = count;
    }
  }
  if (best_count < kMinRepeats || 2 * best_count < lengths.size()) return KeyframeCadence(std::nullopt);
  return KeyframeCadence(best);
}

// Both ends are inclusive: a cadence of 250 accepts 240 to 260. A multiple such as 500 is off the
// cadence, and without a cadence no length is on it.
bool KeyframeCadence::on_cadence(std::uint64_t gop_length) const {
  if (!length_) return false;
  const std::uint64_t tol = tolerance(*length_);
  const std::uint64_t low = *length_ > tol ? *length_ - tol : 0;
  return gop_length >= low && gop_length <= *length_ + tol;
}

// Must be asked before `observe` has seen this packet; afterwards the distance to the last
// keyframe would be 0. In a stream without a cadence every keyframe passes, because `on_cadence`
// is then false.
bool GopTracker::scene_keyframe(std::uint64_t packet_index) const {
  return !last_keyframe_ || !cadence_.on_cadence(packet_index - *last_keyframe_);
}

// Stricter than `scene_keyframe`: it needs a measured cadence and an earlier keyframe, so neither
// the stream's first keyframe nor a keyframe of an irregular stream counts as a change.
bool GopTracker::changed_at(std::uint64_t packet_index, const std::vector<PacketMetadata>& packets) const {
  if (packet_index >= packets.size() || !packets[packet_index].is_keyframe) return false;
  if (!cadence_.length() || !last_keyframe_) return false;
  return scene_keyframe(packet_index);
}

bool GopTracker::intra_jump(std::uint64_t size_bytes) const {
  if (gop_count_ < kIntraMinRun) return false;
  // Taking the larger of two GOPs keeps a quiet start of one GOP from making ordinary packets look
  // big: with largest sizes 3000 now and 5000 before, a packet needs 20000 bytes. The floor of 1
  // stops a zero-byte packet from passing when all sizes so far are zero.
  const std::uint64_t reference = std::max<std::uint64_t>(std::max(gop_largest_, previous_gop_largest_), 1);
  return static_cast<double>(size_bytes) >= kIntraJump * static_cast<double>(reference);
}

void GopTracker::observe(std::uint64_t packet_index, const PacketMetadata& packet) {
  if (packet.is_keyframe) {
    last_keyframe_ = packet_index;
    // A GOP without non-key packets has no largest size to hand on, so back-to-back keyframes keep
    // the reference of the last GOP that had some.
    if (gop_count_ > 0) previous_gop_largest_ = gop_largest_;
    gop_largest_ = 0;
    gop_count_ = 0;
    return;
  }
  gop_largest_ = std::max(gop_largest_, packet.size_bytes);
  ++gop_count_;
}

PolicEngine::PolicEngine(bool use_gpu, float quality_threshold, float recall_target, Probe probe)
    : use_gpu_(use_gpu),
      quality_threshold_(quality_threshold),
      recall_target_(recall_target),
      probe_(std::move(probe)) {
  log()->info("Initializing POLC engine - GPU: {}, quality_threshold: {:.3f}, recall_target: {:.3f}",
              use_gpu_, quality_threshold_, recall_target_);
}

// Turns every way the probe can fail into an error result. A thrown exception becomes an internal
// error, while a failure the probe returns keeps its own kind, so callers can still tell the kinds
// apart.
Result<media::CompressedStreamProbe> PolicEngine::extract_packet_metadata(std::string_view path) const {
  Result<media::CompressedStreamProbe> probed = make_error("no probe", ErrorKind::kInternal);
  try {
    probed = probe_(path);
  } catch (const std::exception& e) {
    return make_error(fmt::format("ffprobe compressed probe task failed: {}", e.what()),
                      ErrorKind::kInternal);
  } catch (...) {
    return make_error("ffprobe compressed probe task failed: unknown panic", ErrorKind::kInternal);
  }
  if (!probed) {
    return make_error(fmt::format("ffprobe compressed probe failed: {}", probed.error().message()),
                      probed.error().kind());
  }
  return probed;
}

PacketMetadata PolicEngine::parse_packet_metadata(std::uint64_t index,
                                                  const media::CompressedPacketSignal& packet,
                                                  const std::vector<media::CompressedFrameSignal>& frames) {
  // Position wins without a look at the times; time matching only serves packets beyond the end of
  // the frame list.
  if (index < frames.size()) return packet_with_frame(packet, &frames[index]);
  if (frames.empty()) return packet_with_frame(packet, nullptr);
  if (frames.size() == 1) return packet_with_frame(packet, &frames.front());
  const media::CompressedFrameSignal* best = nullptr;
  double best_distance = 0;
  for (const auto& frame : frames) {
    const double distance = std::fabs(frame.timestamp - packet.pts_time);
    // The strict comparison keeps the earliest listed of equally near frames, the same tie rule
    // `FrameTimeIndex::nearest` follows.
    if (best == nullptr || distance < best_distance) {
      best = &frame;
      best_distance = distance;
    }
  }
  return packet_with_frame(packet, best);
}

// `frame_index` must have been built from this same `frames` list, since the position it returns
// is used to index it directly.
PacketMetadata PolicEngine::parse_packet_metadata(std::uint64_t index,
                                                  const media::CompressedPacketSignal& packet,
                                                  const std::vector<media::CompressedFrameSignal>& frames,
                                                  const FrameTimeIndex& frame_index) {
  if (index < frames.size()) return packet_with_frame(packet, &frames[index]);
  if (frames.size() <= 1) return parse_packet_metadata(index, packet, frames);
  const auto nearest = frame_index.nearest(packet.pts_time);
  return packet_with_frame(packet, nearest ? &frames[*nearest] : nullptr);
}

namespace {

// The tracker as it stands before packet `index`.
GopTracker tracker_before(std::uint64_t index, const std::vector<PacketMetadata>& packets) {
  GopTracker tracker(KeyframeCadence::measure(packets));
  const std::uint64_t end = std::min<std::uint64_t>(index, packets.size());
  for (std::uint64_t i = 0; i < end; ++i) tracker.observe(i, packets[i]);
  return tracker;
}

}  // namespace

bool PolicEngine::detect_gop_change(std::uint64_t index, const std::vector<PacketMetadata>& packets) {
  if (index >= packets.size()) return false;
  return tracker_before(index, packets).changed_at(index, packets);
}

std::optional<CompressedDomainCut> PolicEngine::detect_packet_cut(
    std::uint64_t index, const std::vector<PacketMetadata>& packets) const {
  if (index == 0 || index >= packets.size()) return std::nullopt;
  return score_packet(index, packets, tracker_before(index, packets), false);
}

// Adds up independent pieces of evidence, then compares the sum with the threshold. `index` must
// be inside the list, and `tracker` must have observed exactly the packets before it. For example,
// a 40000-byte keyframe after an 8000-byte non-key packet, in a stream without a cadence and with
// no motion data, scores 0.3 for size and 0.4 as a scene keyframe, 0.7 in all.
std::optional<CompressedDomainCut> PolicEngine::score_packet(std::uint64_t index,
                                                             const std::vector<PacketMetadata>& packets,
                                                             const GopTracker& tracker, bool picture_cut) const {
  if (index == 0) return std::nullopt;
  const PacketMetadata& cur = packets[index];
  const PacketMetadata& prev = packets[index - 1];
  // The change is relative to the previous packet and counts in both directions: 8000 to 3000
  // bytes gives 0.625. A previous size of zero gives 0 rather than a division by zero.
  const double size_ratio =
      prev.size_bytes > 0
          ? std::fabs(static_cast<double>(cur.size_bytes) - static_cast<double>(prev.size_bytes)) /
                static_cast<double>(prev.size_bytes)
          : 0.0;
  // A size jump against the previous packet alone stays below any usable
  // threshold: in decode order a keyframe or P picture follows small B
  // pictures all the time.
  float score = size_ratio > 0.5 ? 0.3f : 0.0f;
  // Saturates at eight motion vector entries; four give 0.5 and so add 0.075 to the score.
  const float motion = std::min(1.0f, static_cast<float>(cur.motion_vector_entries) * 0.125f);
  if (motion > 0) score += 0.15f * motion;
  const bool gop = tracker.changed_at(index, packets);
  bool keyframe_backed = gop;
  // A picture cut makes a keyframe count even on the regular cadence, where the key flag alone
  // says nothing. A keyframe directly after another keyframe gets nothing here, though it may
  // still earn the cadence bonus below.
  if (cur.is_keyframe && !prev.is_keyframe && (picture_cut || tracker.scene_keyframe(index))) {
    score += 0.4f;
    keyframe_backed = true;
  }
  if (gop) score += 0.3f;
  // The pictures' own word weighs as much as a keyframe start: without it
  // a packet is a cut only as the encoder's decision (a keyframe of its own
  // or a picture coded without reference), with it always.
  if (picture_cut || (!cur.is_keyframe && tracker.intra_jump(cur.size_bytes))) score += 0.4f;
  // A score equal to the threshold passes. What follows only describes the cut and no longer
  // decides whether it is one.
  if (score < quality_threshold_) return std::nullopt;

  float type_weight = 0.35f;
  // The strongest class covers a change of key flag either way, so the first non-key packet after
  // a keyframe has it too. The order of the tests matters: a P picture with motion side data takes
  // the motion weight.
  if (cur.is_keyframe != prev.is_keyframe) {
    type_weight = 1.0f;
  } else if (mentions_motion(cur.side_data_types)) {
    type_weight = 0.62f;
  } else if (is_p_picture(cur.pict_type)) {
    type_weight = 0.45f;
  }
  const float size_change = static_cast<float>(std::min(size_ratio, 1.0));
  CompressedDomainCut cut;
  cut.packet_index = index;
  cut.timestamp_seconds = cur.timestamp_seconds;
  cut.window_seconds = keyframe_backed ? 0.8 : 1.0;
  cut.size_change = size_change;
  cut.type_weight = type_weight;
  // Capped because the terms can exceed 1. The keyframe example with score 0.7 and a size change
  // capped at 1 gives 0.406 + 0.22 + 0.2 = 0.826; with a broken cadence the score would be 1.0 and
  // the sum 1.08, cut to 1.
  cut.confidence = std::min(1.0f, 0.58f * score + 0.22f * size_change + 0.2f * type_weight +
                                      (gop ? 0.08f : 0.0f));
  return cut;
}

std::vector<CompressedDomainCut> PolicEngine::merge_repeated_cuts(std::vector<CompressedDomainCut> cuts) {
  std::vector<CompressedDomainCut> kept;
  kept.reserve(cuts.size());
  for (auto& cut : cuts) {
    // Compared with the last kept cut, not the last one seen, so a long chain of close cuts does
    // not collapse into one: of 8.80, 8.88, 9.25 and 9.31 the first and the last remain. The
    // absolute difference matters because packet order need not be time order.
    if (!kept.empty() && std::fabs(cut.timestamp_seconds - kept.back().timestamp_seconds) < kRepeatSeconds) {
      continue;
    }
    kept.push_back(std::move(cut));
  }
  return kept;
}

Result<std::vector<CompressedDomainCut>> PolicEngine::detect_cuts(
    const std::vector<PacketMetadata>& packets, const concurrency::CancelToken* cancel,
    const std::vector<std::uint64_t>* picture_cut_packets) const {
  std::vector<CompressedDomainCut> cuts;
  GopTracker gop(KeyframeCadence::measure(packets));
  std::size_t next_picture_cut = 0;
  for (std::uint64_t i = 0; i < packets.size(); ++i) {
    // A null list and an empty one differ: null means the pictures gave no verdict and every
    // packet is a candidate, while empty means the pictures found no cut and none is reported.
    if (picture_cut_packets == nullptr) {
      if (auto cut = score_packet(i, packets, gop, false)) cuts.push_back(*cut);
    } else if (next_picture_cut < picture_cut_packets->size() && (*picture_cut_packets)[next_picture_cut] == i) {
      ++next_picture_cut;
      if (auto cut = score_packet(i, packets, gop, true)) cuts.push_back(*cut);
    }
    // Comes after scoring so that a packet is judged against its predecessors only; observed
    // first, a large packet would become its own reference size.
    gop.observe(i, packets[i]);
    // Cancelling returns an error and drops the cuts found so far.
    if (i % kCancelCheckStride == 0 && cancel != nullptr && cancel->is_cancelled()) {
      return std::unexpected(canceled());
    }
  }
  return cuts;
}

std::optional<std::vector<std::uint64_t>> PolicEngine::picture_cut_packets(const media::CompressedStreamProbe& probe) {
  std::vector<media::TimedPictureGrid> pictures;
  pictures.reserve(probe.frames.size());
  for (const auto& frame : probe.frames) {
    if (frame.picture_grid && std::isfinite(frame.timestamp)) {
      pictures.push_back({frame.timestamp, *frame.picture_grid, frame.fine_luma});
    }
  }
  if (pictures.empty()) return std::nullopt;
  // The decoder hands pictures out in presentation order; a stream with
  // broken timing is put in order of its times.
  std::stable_sort(pictures.begin(), pictures.end(),
                   [](const auto& a, const auto& b) { return a.seconds < b.seconds; });
  // Packets by presentation time: a picture's packet is the one of its time
  // (the read lists both from the same ticks), else the nearest.
  std::vector<std::pair<double, std::uint64_t>> by_time;
  by_time.reserve(probe.packets.size());
  for (std::uint64_t i = 0; i < probe.packets.size(); ++i) by_time.emplace_back(probe.packets[i].pts_time, i);
  std::stable_sort(by_time.begin(), by_time.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::uint64_t> out;
  // Pictures without packets give an empty list, not none, so the caller does not fall back to the
  // encoder's candidates.
  if (by_time.empty()) return out;
  const std::vector<media::PictureCut> cuts = media::find_picture_cuts(pictures);
  for (const media::PictureCut& cut : cuts) {
    auto at = std::lower_bound(by_time.begin(), by_time.end(), cut.seconds,
                               [](const auto& entry, double t) { return entry.first < t; });
    // `at` is the first packet at or after the cut; the one before it is taken when strictly
    // nearer, or when the cut lies past the last packet. With packets at 1.00 and 1.04, a cut at
    // 1.01 steps back to 1.00, while an exact tie stays with the later packet.
    if (at == by_time.end() || (at != by_time.begin() && cut.seconds - std::prev(at)->first < at->first - cut.seconds)) {
      --at;
    }
    out.push_back(at->second);
  }
  // Cuts were looked up by presentation time, but packet indices follow the probe's list, so they
  // may come out unordered, and two cuts can share a nearest packet. `detect_cuts` needs them
  // ascending and unique.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Runs the whole chain: probe, match frames to packets, let the pictures choose cuts if they can,
// score, and merge where needed. The token is looked at only during scoring, so a cancel during
// the probe takes effect once that has returned.
Result<std::vector<CompressedDomainCut>> PolicEngine::analyze_compressed_domain(
    std::string_view path, const concurrency::CancelToken* cancel) {
  log()->info("Starting compressed domain analysis for: {}", base::debug_quote(path));
  runtime::MetricsTimer timer("polc_compressed_domain_analysis");
  const auto start = std::chrono::steady_clock::now();
  if (!base::is_valid_utf8(path)) return make_error("Invalid path", ErrorKind::kInvalidInput);

  ZARVO_ASSIGN_OR_RETURN(media::CompressedStreamProbe probe, extract_packet_metadata(path));
  const FrameTimeIndex frame_index(probe.frames);
  std::vector<PacketMetadata> packets;
  packets.reserve(probe.packets.size());
  for (std::size_t i = 0; i < probe.packets.size(); ++i) {
    packets.push_back(parse_packet_metadata(i, probe.packets[i], probe.frames, frame_index));
  }
  log()->debug("Extracted metadata for {} packets", packets.size());

  const std::optional<std::vector<std::uint64_t>> picture_cuts = picture_cut_packets(probe);
  ZARVO_ASSIGN_OR_RETURN(std::vector<CompressedDomainCut> detected,
                         detect_cuts(packets, cancel, picture_cuts ? &*picture_cuts : nullptr));
  // The pictures give one cut per change already, and shots shorter than
  // the encoder's repeat window; only the encoder's candidates repeat.
  std::vector<CompressedDomainCut> cuts = picture_cuts ? std::move(detected) : merge_repeated_cuts(std::move(detected));
  // Includes the probe as well as the scoring; the stored figure is cut to whole milliseconds, so
  // a very short run can read 0.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  packets_processed_ = packets.size();
  processing_time_ms_ = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  runtime::record_polc_processing_time(
      std::chrono::duration_cast<runtime::MetricDuration>(elapsed));
  runtime::increment_frame_processing("polc_compressed_domain", "success");
  log()->info("Compressed domain analysis found {} potential cuts in {} frames", cuts.size(),
              packets.size());
  return cuts;
}

}  // namespace zarvo::ingestion::prescan
