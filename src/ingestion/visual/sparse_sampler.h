// The sparse image-text sampler of a visual pipeline run: takes a JPEG at
// each timestamp of the sparse sampling plan and feeds the image-embedding
// stage. With a frame tap the frames come from the decode producer's decode
// and flow on as they arrive; without one (or for the times the producer
// could not serve) each is extracted from the file. Runs to completion on the
// calling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "concurrency/bounded_channel.h"
#include "ingestion/visual/frame_sharing.h"
#include "ingestion/visual/pipeline_safety.h"
#include "ingestion/visual/extraction_frame_tap.h"
#include "ingestion/visual/siglip_sampling.h"
#include "records/records.h"

namespace zarvo::ingestion::visual {

struct PipelineSiglipInput {
  std::string source_text;
  SharedJpeg jpeg_bytes;
  std::uint64_t sample_index = 0;
  double timestamp = 0;
  bool sample_flag = false;
  bool plan_flag = false;
};

// Counts every step from the sampling plan to the emitted vectors, so a run
// that produced no visual vector can be explained.
struct SiglipPipelineDiagnostics {
  std::atomic<std::uint64_t> planned_timestamps{0};
  std::atomic<std::uint64_t> extracted_samples{0};
  std::atomic<std::uint64_t> enqueued_inputs{0};
  std::atomic<std::uint64_t> consumer_received_inputs{0};
  std::atomic<std::uint64_t> decoded_frames{0};
  std::atomic<std::uint64_t> skipped_black_frames{0};
  std::atomic<std::uint64_t> decode_failures{0};
  std::atomic<std::uint64_t> emitted_embeddings{0};
  std::atomic<bool> siglip_loaded_at_consumer_start{false};
};

struct SparseSamplerInput {
  std::string proxy_path;
  std::optional<std::uint64_t> known_file_size;
  double duration = 0;
  double range_start = 0;
  std::optional<double> range_end;
  std::vector<records::VisualMomentCandidate> candidates;
};

struct SparseSamplerIo {
  CancelFlag abort_flag;
  ProgressCell position_ms;
  std::shared_ptr<SiglipPipelineDiagnostics> diagnostics;
  std::optional<concurrency::BoundedChannel<PipelineSiglipInput>::Sender> siglip_input;
  std::shared_ptr<PipelineSafetyManager> safety;
  // Optional: built over sparse_siglip_sample_times of the same input and
  // fed by the run's decode producer. The sampler closes it when it ends.
  std::shared_ptr<ExtractionFrameTap> frame_tap;
};

// The times the sampler takes frames at, in the order it sends them.
std::vector<double> sparse_siglip_sample_times(const SparseSamplerInput& input);

// The plan's lookup key of a timestamp: whole microseconds, 0 for non-finite.
std::int64_t siglip_plan_key(double timestamp_secs);

[[nodiscard]] Status sparse_siglip_sampler(const SparseSamplerInput& input, SparseSamplerIo io);

}  // namespace zarvo::ingestion::visual
