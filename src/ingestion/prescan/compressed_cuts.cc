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
constexpr std::uint64_t kCancelCheckStride = 2048;

std::shared_ptr<spdlog::logger> log() { return base::logger(kLogTarget); }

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

bool is_p_picture(const std::optional<std::string>& pict_type) {
  return pict_type && pict_type->size() == 1 && base::ascii_lower((*pict_type)[0]) == 'p';
}

Error canceled() { return Error("Canceled by user", ErrorKind::kCancelled); }

}  // namespace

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
  if (sorted_.empty()) return std::size_t{0};
  auto by_time = [](const Entry& e, double t) { return e.timestamp < t; };
  // The first entry at or after `seconds` heads its group of equal times;
  // stable sorting put the earliest list position first in each group.
  auto right = std::lower_bound(sorted_.begin(), sorted_.end(), seconds, by_time);
  std::optional<Entry> after;
  if (right != sorted_.end()) after = *right;
  std::optional<Entry> before;
  if (right != sorted_.begin()) {
    const double t = std::prev(right)->timestamp;
    before = *std::lower_bound(sorted_.begin(), right, t, by_time);
  }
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

KeyframeCadence KeyframeCadence::measure(const std::vector<PacketMetadata>& packets) {
  std::vector<std::uint64_t> lengths;
  std::optional<std::uint64_t> last;
  for (std::uint64_t i = 0; i < packets.size(); ++i) {
    if (!packets[i].is_keyframe) continue;
    if (last) lengths.push_back(i - *last);
    last = i;
  }
  if (lengths.empty()) return KeyframeCadence(std::nullopt, false);
  std::sort(lengths.begin(), lengths.end());
  // The length most GOPs share, the longer of equally shared ones; the
  // sorted list makes each count two binary searches.
  std::uint64_t best = 0;
  std::size_t best_count = 0;
  for (std::uint64_t length : lengths) {
    const std::uint64_t floor = length > kRepeatTolerance ? length - kRepeatTolerance : 0;
    const auto low = std::lower_bound(lengths.begin(), lengths.end(), floor);
    const auto high = std::upper_bound(lengths.begin(), lengths.end(), length + kRepeatTolerance);
    const auto count = static_cast<std::size_t>(high - low);
    if (count >= best_count) {
      best = length;
      best_count = count;
    }
  }
  if (best_count < kMinRepeats || 2 * best_count < lengths.size()) return KeyframeCadence(std::nullopt, false);
  return KeyframeCadence(best, best_count == lengths.size());
}

bool KeyframeCadence::on_cadence(std::uint64_t gop_length) const {
  if (!length_) return false;
  const std::uint64_t tol = tolerance(*length_);
  const std::uint64_t low = *length_ > tol ? *length_ - tol : 0;
  return gop_length >= low && gop_length <= *length_ + tol;
}

bool KeyframeCadence::fixed_encoder() const {
  if (!length_ || !covers_every_gop_) return false;
  const double limit_share = GopTracker::kNearLimitShare * static_cast<double>(kProxyEncoderKeyframeLimit);
  return *length_ > kSceneCutMinKeyint + tolerance(kSceneCutMinKeyint) &&
         static_cast<double>(*length_) < limit_share;
}

namespace {

double median_of(std::vector<std::uint64_t> sizes) {
  const auto middle = sizes.begin() + static_cast<std::ptrdiff_t>(sizes.size() / 2);
  std::nth_element(sizes.begin(), middle, sizes.end());
  return static_cast<double>(*middle);
}

bool within(double ratio, double smaller, double larger) { return ratio >= smaller && ratio <= larger; }

}  // namespace

bool GopTracker::scene_keyframe(std::uint64_t packet_index, const std::vector<PacketMetadata>& packets) const {
  if (!last_keyframe_) return true;
  const std::uint64_t gop_length = packet_index - *last_keyframe_;
  if (cadence_.on_cadence(gop_length)) return false;
  const double size_ratio = static_cast<double>(packets[packet_index].size_bytes) /
                            static_cast<double>(std::max<std::uint64_t>(last_keyframe_size_, 1));
  const auto limit = KeyframeCadence::kProxyEncoderKeyframeLimit;
  const bool near_limit = static_cast<double>(gop_length) >= kNearLimitShare * static_cast<double>(limit) &&
                          gop_length <= limit + 1;
  if (near_limit) {
    if (closed_gop_) return !within(size_ratio, kNearLimitSmaller, kNearLimitLarger);
    // Against the stream's first keyframe, inflated by the stream headers,
    // only a much smaller keyframe whose pictures after it also differ from
    // those before says the picture changed.
    const std::optional<double> runs = run_ratio(packet_index, packets);
    return size_ratio < kNearLimitSmaller && runs && !within(*runs, kSameSmaller, kSameLarger);
  }

  // The stream's first keyframe also carries the encoder's stream headers
  // (x264 writes its settings there, some 600 bytes), so the GOP it opens
  // says nothing through its keyframe's size.
  return !same_picture(packet_index, packets, closed_gop_ ? std::optional(last_keyframe_size_) : std::nullopt);
}

std::optional<double> GopTracker::run_ratio(std::uint64_t packet_index, const std::vector<PacketMetadata>& packets,
                                            double* before_median, std::uint64_t* after_largest) const {
  if (!last_keyframe_) return std::nullopt;
  std::vector<std::uint64_t> before;
  for (std::uint64_t i = packet_index; i > *last_keyframe_ + 1 && before.size() < kSameRun; --i) {
    before.push_back(packets[i - 1].size_bytes);
  }
  std::vector<std::uint64_t> after;
  for (std::uint64_t i = packet_index + 1; i < packets.size() && after.size() < kSameRun; ++i) {
    if (packets[i].is_keyframe) break;
    after.push_back(packets[i].size_bytes);
  }
  if (before.size() < kSameMinRun || after.size() < kSameMinRun) return std::nullopt;
  const double before_run = std::max(median_of(std::move(before)), 1.0);
  if (before_median != nullptr) *before_median = before_run;
  if (after_largest != nullptr) *after_largest = *std::max_element(after.begin(), after.end());
  return median_of(std::move(after)) / before_run;
}

bool GopTracker::same_picture(std::uint64_t packet_index, const std::vector<PacketMetadata>& packets,
                              std::optional<std::uint64_t> reference_size) const {
  double before_median = 0;
  std::uint64_t after_largest = 0;
  const std::optional<double> runs = run_ratio(packet_index, packets, &before_median, &after_largest);
  if (!runs) return false;
  // Pictures so plain that an intra-coded one costs hardly more than an
  // empty one have sizes that tell nothing apart.
  const auto size = static_cast<double>(packets[packet_index].size_bytes);
  if (size < kSameMinContrast * before_median) return false;
  const bool keyframe = packets[packet_index].is_keyframe;
  const bool runs_alike = within(*runs, kSameSmaller, keyframe ? kSameKeyframeRunLarger : kSameLarger);
  if (!reference_size) return runs_alike;
  const double reference = static_cast<double>(std::max<std::uint64_t>(*reference_size, 1));
  const double size_ratio = size / reference;
  if (!within(size_ratio, kSameSmaller, keyframe ? kSameKeyframeLarger : kSameLarger)) return false;
  if (runs_alike) return true;
  // A picture inside the GOP at least as large as its keyframe, after which
  // the pictures keep costing like intra pictures, is the encoder coding the
  // same view finer from there on: at a cut it predicts the pictures after
  // the intra-coded one from it.
  return !keyframe && size_ratio >= 1.0 && static_cast<double>(after_largest) >= kRecodedShare * reference;
}

bool GopTracker::changed_at(std::uint64_t packet_index, const std::vector<PacketMetadata>& packets) const {
  if (packet_index >= packets.size() || !packets[packet_index].is_keyframe) return false;
  if (!cadence_.length() || !last_keyframe_) return false;
  return !cadence_.on_cadence(packet_index - *last_keyframe_) && scene_keyframe(packet_index, packets);
}

bool GopTracker::intra_jump(std::uint64_t packet_index, std::uint64_t size_bytes) const {
  if (recent_count_ < kIntraMinRun) return false;
  std::uint64_t reference = 0;
  if (cadence_.fixed_encoder()) {
    const std::size_t held = std::min(recent_count_, kIntraRun);
    reference = *std::max_element(recent_sizes_, recent_sizes_ + held);
  } else {
    // Near its keyframe limit x264 codes a cut without reference and places
    // its keyframe a few pictures later, so those positions count as well.
    if (last_keyframe_) {
      const std::uint64_t position = packet_index - *last_keyframe_;
      const bool near_limit = static_cast<double>(position) >=
                              kNearLimitShare * static_cast<double>(KeyframeCadence::kProxyEncoderKeyframeLimit);
      if (position >= KeyframeCadence::kSceneCutMinKeyint && !near_limit) return false;
    }
    reference = std::max(gop_largest_, previous_gop_largest_);
  }
  return static_cast<double>(size_bytes) >= kIntraJump * static_cast<double>(std::max<std::uint64_t>(reference, 1));
}

void GopTracker::observe(std::uint64_t packet_index, const PacketMetadata& packet) {
  if (packet.is_keyframe) {
    if (last_keyframe_) closed_gop_ = true;
    last_keyframe_ = packet_index;
    last_keyframe_size_ = packet.size_bytes;
    if (recent_count_ > 0) previous_gop_largest_ = gop_largest_;
    gop_largest_ = 0;
    recent_count_ = 0;
    return;
  }
  recent_sizes_[recent_count_ % kIntraRun] = packet.size_bytes;
  gop_largest_ = std::max(gop_largest_, packet.size_bytes);
  ++recent_count_;
}

PolicEngine::PolicEngine(bool use_gpu, float quality_threshold, float recall_target, Probe probe)
    : use_gpu_(use_gpu),
      quality_threshold_(quality_threshold),
      recall_target_(recall_target),
      probe_(std::move(probe)) {
  log()->info("Initializing POLC engine - GPU: {}, quality_threshold: {:.3f}, recall_target: {:.3f}",
              use_gpu_, quality_threshold_, recall_target_);
}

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
  if (index < frames.size()) return packet_with_frame(packet, &frames[index]);
  if (frames.empty()) return packet_with_frame(packet, nullptr);
  if (frames.size() == 1) return packet_with_frame(packet, &frames.front());
  const media::CompressedFrameSignal* best = nullptr;
  double best_distance = 0;
  for (const auto& frame : frames) {
    const double distance = std::fabs(frame.timestamp - packet.pts_time);
    if (best == nullptr || distance < best_distance) {
      best = &frame;
      best_distance = distance;
    }
  }
  return packet_with_frame(packet, best);
}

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
  return score_packet(index, packets, tracker_before(index, packets));
}

std::optional<CompressedDomainCut> PolicEngine::score_packet(std::uint64_t index,
                                                             const std::vector<PacketMetadata>& packets,
                                                             const GopTracker& tracker) const {
  if (index == 0) return std::nullopt;
  const PacketMetadata& cur = packets[index];
  const PacketMetadata& prev = packets[index - 1];
  const double size_ratio =
      prev.size_bytes > 0
          ? std::fabs(static_cast<double>(cur.size_bytes) - static_cast<double>(prev.size_bytes)) /
                static_cast<double>(prev.size_bytes)
          : 0.0;
  // A size jump against the previous packet alone stays below any usable
  // threshold: in decode order a keyframe or P picture follows small B
  // pictures all the time.
  float score = size_ratio > 0.5 ? 0.3f : 0.0f;
  const float motion = std::min(1.0f, static_cast<float>(cur.motion_vector_entries) * 0.125f);
  if (motion > 0) score += 0.15f * motion;
  const bool gop = tracker.changed_at(index, packets);
  bool keyframe_backed = gop;
  if (cur.is_keyframe && !prev.is_keyframe && tracker.scene_keyframe(index, packets)) {
    score += 0.4f;
    keyframe_backed = true;
  }
  if (!cur.is_keyframe && tracker.intra_jump(index, cur.size_bytes) &&
      !tracker.same_picture(index, packets, tracker.keyframe_size())) {
    score += 0.4f;
  }
  if (gop) score += 0.3f;
  if (score < quality_threshold_) return std::nullopt;

  float type_weight = 0.35f;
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
  cut.confidence = std::min(1.0f, 0.58f * score + 0.22f * size_change + 0.2f * type_weight +
                                      (gop ? 0.08f : 0.0f));
  return cut;
}

std::vector<CompressedDomainCut> PolicEngine::merge_repeated_cuts(std::vector<CompressedDomainCut> cuts) {
  std::vector<CompressedDomainCut> kept;
  kept.reserve(cuts.size());
  for (auto& cut : cuts) {
    if (!kept.empty() && std::fabs(cut.timestamp_seconds - kept.back().timestamp_seconds) < kRepeatSeconds) {
      continue;
    }
    kept.push_back(std::move(cut));
  }
  return kept;
}

Result<std::vector<CompressedDomainCut>> PolicEngine::detect_cuts(
    const std::vector<PacketMetadata>& packets, const concurrency::CancelToken* cancel) const {
  std::vector<CompressedDomainCut> cuts;
  GopTracker gop(KeyframeCadence::measure(packets));
  for (std::uint64_t i = 0; i < packets.size(); ++i) {
    if (auto cut = score_packet(i, packets, gop)) cuts.push_back(*cut);
    gop.observe(i, packets[i]);
    if (i % kCancelCheckStride == 0 && cancel != nullptr && cancel->is_cancelled()) {
      return std::unexpected(canceled());
    }
  }
  return cuts;
}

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

  ZARVO_ASSIGN_OR_RETURN(std::vector<CompressedDomainCut> detected, detect_cuts(packets, cancel));
  std::vector<CompressedDomainCut> cuts = merge_repeated_cuts(std::move(detected));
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
