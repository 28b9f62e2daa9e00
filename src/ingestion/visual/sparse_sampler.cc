/*
 * Plans the sparse timestamps of a video range, gets a JPEG for each and sends it to the
 * image-embedding channel when there is one. With a frame tap, frames go out while the producer is
 * still decoding, and runs it could not serve are extracted from the file in their place. Without
 * a tap, the whole plan is extracted first and sent afterwards. Both paths send through one
 * SampleSender, which stops for good at the first refused record. A refused record ends the run
 * with success, while cancellation before a send and extraction failures come back as errors.
 */
#include "ingestion/visual/sparse_sampler.h"

#include <cmath>
#include <limits>
#include <unordered_map>

#include "ingestion/visual/stage_channel.h"

namespace zarvo::ingestion::visual {
namespace {

// Shared by the sampler and sparse_siglip_sample_times, so a tap built from the same input holds
// the times the sampler expects.
std::vector<SiglipSamplingPoint> sparse_plan(const SparseSamplerInput& input) {
  const double interval = resolve_siglip_sampling_interval_secs(input.known_file_size, input.proxy_path);
  return build_siglip_sampling_plan(input.duration, input.range_start, input.range_end, input.candidates,
                                    /*dense=*/false, interval);
}

std::vector<double> plan_times(const std::vector<SiglipSamplingPoint>& plan) {
  std::vector<double> times;
  times.reserve(plan.size());
  for (const auto& p : plan) times.push_back(p.timestamp_secs);
  return times;
}

// A null flag means the run cannot be cancelled.
bool cancelled(const CancelFlag& flag) { return flag && flag->load(std::memory_order_acquire); }

// Builds and sends the records in order, counting every sample taken.
class SampleSender {
 public:
  // Only the marks are copied from the plan, but io is held by reference and must outlive the
  // sender. When two points fall on the same microsecond, emplace keeps the mark of the first.
  SampleSender(SparseSamplerIo& io, const std::vector<SiglipSamplingPoint>& plan) : io_(io) {
    // The plan's one-byte mark of a point: whether it anchors a short shot.
    for (const auto& p : plan) marks_.emplace(siglip_plan_key(p.timestamp_secs), p.shot_anchor);
  }

  // Also false from the start when there is no channel, so callers test siglip_input first to tell
  // that case from a stopped one.
  bool sending() const { return io_.siglip_input.has_value() && !stopped_; }

  // One sample, in time order. Counts it as extracted and, while sending,
  // sends it; a failed send ends the sending for the rest of the run.
  Status take(double t, SharedJpeg jpeg) {
    if (io_.position_ms) {
      // Negative times report 0, and 12.5 s reports 12500. The limit below is 2^64 as a double;
      // converting a value that large to an integer would be undefined, so it is capped instead.
      const double ms = std::round(std::max(t, 0.0) * 1000.0);
      io_.position_ms->store(ms >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                          : static_cast<std::uint64_t>(ms),
                             std::memory_order_release);
    }
    // Counted before the sending test, so samples taken without a channel or after a stop are
    // included.
    io_.diagnostics->extracted_samples.fetch_add(1, std::memory_order_acq_rel);
    if (!sending()) return ok();
    return send(t, std::move(jpeg));
  }

  Status send(double t, SharedJpeg jpeg) {
    if (cancelled(io_.abort_flag)) return make_error("Canceled by user", ErrorKind::kCancelled);
    // A time that is not in the plan is marked true, like a shot anchor.
    const auto mark = marks_.find(siglip_plan_key(t));
    // The size must be read before the JPEG is moved into the record.
    const std::uint64_t bytes = jpeg ? jpeg->size() : 0;
    PipelineSiglipInput record{.source_text = {},
                               .jpeg_bytes = std::move(jpeg),
                               .sample_index = sent_,
                               .timestamp = t,
                               .sample_flag = false,
                               .plan_flag = mark == marks_.end() ? true : mark->second};
    if (!send_with_backpressure_blocking<PipelineSiglipInput>(*io_.siglip_input, std::move(record),
                                                              "siglip_input_sparse_pts", bytes, *io_.safety)) {
      // The channel stayed full past the time limit or refused the record. That is no error here,
      // so the caller has to look at sending() to notice it.
      stopped_ = true;
      return ok();
    }
    io_.diagnostics->enqueued_inputs.fetch_add(1, std::memory_order_acq_rel);
    // Advances only after a successful send, so the sent records are numbered 0, 1, 2 without
    // gaps.
    if (sent_ != std::numeric_limits<std::uint64_t>::max()) ++sent_;
    return ok();
  }

 private:
  SparseSamplerIo& io_;
  std::unordered_map<std::int64_t, bool> marks_;
  std::uint64_t sent_ = 0;
  bool stopped_ = false;
};

// Frames from the producer's decode as they come; the times it could not
// serve are extracted from the file, each in its place in time order.
Status sample_from_tap(const SparseSamplerInput& input, SparseSamplerIo& io,
                       const std::vector<SiglipSamplingPoint>& plan) {
  ExtractionFrameTap& tap = *io.frame_tap;
  // Closes the tap on every way out, the error returns below included.
  struct CloseOnExit {
    ExtractionFrameTap& tap;
    ~CloseOnExit() { tap.close(); }
  } close_on_exit{tap};
  // Deliveries name their times by index, so the tap must hold this plan's list exactly. With any
  // other list, a frame would be sent under the wrong time.
  if (tap.times() != distinct_sample_times(plan_times(plan))) {
    return make_error("The image-text frame tap was built for another sampling plan", ErrorKind::kInternal);
  }
  if (cancelled(io.abort_flag)) return make_error("Canceled by user", ErrorKind::kCancelled);
  SampleSender sender(io, plan);
  const std::vector<double>& times = tap.times();
  while (true) {
    // Once sending has stopped nothing more is needed of the producer.
    if (io.siglip_input && !sender.sending()) return ok();
    auto delivery = tap.next();
    if (!delivery) return std::unexpected(delivery.error());
    if (!*delivery) return ok();
    const auto& d = **delivery;
    if (d.jpeg) {
      // One JPEG can serve several neighbouring times: first 4 and count 3 send it for times[4],
      // times[5] and times[6]. It is therefore passed on without being moved.
      for (std::size_t i = d.first; i < d.first + d.count; ++i) ZARVO_TRY(sender.take(times[i], d.jpeg));
      continue;
    }
    const std::span<const double> missing(times.data() + d.first, d.count);
    auto samples = collect_siglip_samples_at_timestamps_unfiltered(input.proxy_path, missing, io.abort_flag,
                                                                   io.position_ms);
    if (!samples) return std::unexpected(samples.error());
    // If a send is refused partway, the remaining samples are still counted, and the check at the
    // top of the loop then ends the run.
    for (auto& sample : *samples) ZARVO_TRY(sender.take(sample.timestamp_secs, std::move(sample.frame_jpeg)));
  }
}

}  // namespace

// Rounding lets times with tiny floating-point differences meet: 2.0000004 s and 2.0 s both give
// 2000000. Negative times share key 0 with the start of the video, and values beyond the integer
// range give its maximum.
std::int64_t siglip_plan_key(double t) {
  if (!std::isfinite(t)) return 0;
  const double us = std::round(std::max(t, 0.0) * 1'000'000.0);
  if (us >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(us);
}

std::vector<double> sparse_siglip_sample_times(const SparseSamplerInput& input) {
  return distinct_sample_times(plan_times(sparse_plan(input)));
}

Status sparse_siglip_sampler(const SparseSamplerInput& input, SparseSamplerIo io) {
  // io is this function's own copy, so defaults filled in here stay invisible to the caller, who
  // must pass diagnostics in order to read the counts.
  if (!io.safety) io.safety = PipelineSafetyManager::global();
  if (!io.diagnostics) io.diagnostics = std::make_shared<SiglipPipelineDiagnostics>();
  const auto plan = sparse_plan(input);
  io.diagnostics->planned_timestamps.store(plan.size(), std::memory_order_release);
  if (io.frame_tap) return sample_from_tap(input, io, plan);

  const std::vector<double> times = plan_times(plan);
  auto samples = collect_siglip_samples_at_timestamps_unfiltered(input.proxy_path, times, io.abort_flag,
                                                                 io.position_ms);
  if (!samples) return std::unexpected(samples.error());
  io.diagnostics->extracted_samples.store(samples->size(), std::memory_order_release);
  if (!io.siglip_input) return ok();

  SampleSender sender(io, plan);
  for (auto& sample : *samples) {
    // Calls send rather than take, because the samples were already counted in one step above and
    // take would count them again.
    ZARVO_TRY(sender.send(sample.timestamp_secs, std::move(sample.frame_jpeg)));
    if (!sender.sending()) break;
  }
  return ok();
}

}  // namespace zarvo::ingestion::visual
