#include "ingestion/visual/sparse_sampler.h"

#include <cmath>
#include <limits>
#include <unordered_map>

#include "ingestion/visual/stage_channel.h"

namespace zarvo::ingestion::visual {

std::int64_t siglip_plan_key(double t) {
  if (!std::isfinite(t)) return 0;
  const double us = std::round(std::max(t, 0.0) * 1'000'000.0);
  if (us >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(us);
}

Status sparse_siglip_sampler(const SparseSamplerInput& input, SparseSamplerIo io) {
  if (!io.safety) io.safety = PipelineSafetyManager::global();
  if (!io.diagnostics) io.diagnostics = std::make_shared<SiglipPipelineDiagnostics>();
  const double interval = resolve_siglip_sampling_interval_secs(input.known_file_size, input.proxy_path);
  const auto plan = build_siglip_sampling_plan(input.duration, input.range_start, input.range_end, input.candidates,
                                               /*dense=*/false, interval);
  // The plan's one-byte mark of a point: whether it anchors a short shot.
  std::unordered_map<std::int64_t, bool> marks;
  for (const auto& p : plan) marks.emplace(siglip_plan_key(p.timestamp_secs), p.shot_anchor);
  io.diagnostics->planned_timestamps.store(plan.size(), std::memory_order_release);

  std::vector<double> times;
  times.reserve(plan.size());
  for (const auto& p : plan) times.push_back(p.timestamp_secs);
  auto samples = collect_siglip_samples_at_timestamps_unfiltered(input.proxy_path, times, io.abort_flag,
                                                                 io.position_ms);
  if (!samples) return std::unexpected(samples.error());
  io.diagnostics->extracted_samples.store(samples->size(), std::memory_order_release);
  if (!io.siglip_input) return ok();

  std::uint64_t sent = 0;
  for (auto& sample : *samples) {
    if (io.abort_flag && io.abort_flag->load(std::memory_order_acquire)) {
      return make_error("Canceled by user", ErrorKind::kCancelled);
    }
    const auto mark = marks.find(siglip_plan_key(sample.timestamp_secs));
    const std::uint64_t bytes = sample.frame_jpeg ? sample.frame_jpeg->size() : 0;
    PipelineSiglipInput record{.source_text = {},
                               .jpeg_bytes = std::move(sample.frame_jpeg),
                               .sample_index = sent,
                               .timestamp = sample.timestamp_secs,
                               .sample_flag = false,
                               .plan_flag = mark == marks.end() ? true : mark->second};
    if (!send_with_backpressure_blocking<PipelineSiglipInput>(*io.siglip_input, std::move(record),
                                                              "siglip_input_sparse_pts", bytes, *io.safety)) {
      break;
    }
    io.diagnostics->enqueued_inputs.fetch_add(1, std::memory_order_acq_rel);
    if (sent != std::numeric_limits<std::uint64_t>::max()) ++sent;
  }
  return ok();
}

}  // namespace zarvo::ingestion::visual
