// The decode producer of one visual pipeline run: reads the video's proxy
// once with the FFmpeg libraries, samples it at 3 frames per second and
// scales the samples down through a filter graph (sampling_graph.h), finds
// scene cuts, and hands each cut frame (as a JPEG) to the vision and face
// stages. Runs to completion on the calling thread; the pipeline driver owns
// that thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "concurrency/bounded_channel.h"
#include "concurrency/clock.h"
#include "concurrency/thread.h"
#include "ingestion/visual/frame_sharing.h"
#include "ingestion/visual/pipeline_records.h"
#include "ingestion/visual/pipeline_safety.h"
#include "ingestion/visual/scene_cut_detector.h"
#include "ingestion/visual/extraction_frame_tap.h"
#include "ingestion/visual/visual_prefilter.h"

namespace zarvo::ingestion::visual {

inline constexpr double kSampledFramesPerSecond = 3.0;

// Argument text of the graph's "buffer" source. Colour space and range are
// written when FFmpeg names them; keys the linked source does not know are
// left out when the graph is built.
[[nodiscard]] Result<std::string> build_filter_buffer_args(
    std::uint32_t width, std::uint32_t height, std::optional<std::string_view> pixel_format,
    int time_base_num, int time_base_den, int aspect_num, int aspect_den,
    std::optional<std::string_view> colour_space, std::optional<std::string_view> colour_range);

// Never negative and strictly increasing from frame to frame.
std::int64_t normalize_frame_pts(std::optional<std::int64_t> frame, std::optional<std::int64_t> packet,
                                 std::optional<std::int64_t> decode, std::optional<std::int64_t> last);
// Whether the choice above is worth a diagnostic (clamped or invented).
bool frame_pts_was_clamped(std::optional<std::int64_t> frame, std::optional<std::int64_t> packet,
                           std::optional<std::int64_t> decode, std::optional<std::int64_t> last);

// Whether the method needs RGB frames for an in-process detector.
bool method_uses_custom_detector(std::string_view seed_method, bool has_shot_model);

// Progress of the packet step: where t lies in [range_start, end), 0..99.
std::uint32_t packet_progress(double t, double range_start, std::optional<double> range_end,
                              double duration);
// Progress of the preview step: t over the duration, 0..99.
std::uint32_t preview_progress(double t, double duration);

struct ProducerStatus {
  std::string phase;
  std::uint32_t progress = 0;
  std::string message;
  std::optional<std::string> current_frame;
};

struct DecodeProducerConfig {
  std::string video_id;
  std::string proxy_path;
  std::string selected_method = "adaptive";
  std::string seed_method = "ffmpeg";
  double range_start = 0;
  std::optional<double> range_end;
  double duration = 0;
  float scdet_threshold = 5.3F;
  std::uint32_t analysis_size = 64;
  float detection_threshold = 0.1F;
  int rotation = 0;
  bool face_enabled = true;
  bool vision_enabled = true;
  std::uint8_t consumer_count = 0;
  // Without an application, only the start and graph-ready reports are made.
  bool has_application = true;
};

struct DecodeProducerIo {
  std::shared_ptr<std::atomic<bool>> abort_flag;
  std::shared_ptr<std::atomic<std::uint64_t>> decode_position_ms;
  std::shared_ptr<SharedVisualPrefilter> prefilter;
  std::shared_ptr<SharedDecodedFrames> shared_frames;
  std::optional<concurrency::BoundedChannel<PipelineVisionResult>::Sender> vision_input;
  std::optional<concurrency::BoundedChannel<PipelineFaceResult>::Sender> face_input;
  std::shared_ptr<PipelineSafetyManager> safety;
  std::shared_ptr<ShotBoundaryModel> shot_model;   // optional
  std::shared_ptr<SceneEmbedder> scene_embedder;   // optional
  std::function<void(const ProducerStatus&)> status;  // optional
  // Paces the progress reports (and so the range-end check); real by default.
  std::shared_ptr<concurrency::Clock> clock;
  // Optional: the image-text sampler's frames come from this decode. The
  // producer offers it every decoded frame and finishes it when it ends.
  std::shared_ptr<ExtractionFrameTap> siglip_tap;
};

// Ends with success at end of file, on abort and past the range end; with
// an error when the input cannot be read or decoded.
[[nodiscard]] Status decode_producer(DecodeProducerConfig config, DecodeProducerIo io);

// Runs decode_producer on a thread of its own and owns that thread: wait()
// joins it and hands back the outcome; dropping the task without waiting
// raises the abort flag first, so the producer stops at its next packet.
class DecodeProducerTask {
 public:
  [[nodiscard]] static Result<DecodeProducerTask> start(DecodeProducerConfig config, DecodeProducerIo io);

  DecodeProducerTask(DecodeProducerTask&&) noexcept = default;
  DecodeProducerTask& operator=(DecodeProducerTask&&) = delete;
  ~DecodeProducerTask();

  [[nodiscard]] Status wait();

 private:
  struct State {
    std::shared_ptr<std::atomic<bool>> abort_flag;
    Status outcome = ok();  // written by the thread, read after the join
    concurrency::Thread thread;
  };
  explicit DecodeProducerTask(std::unique_ptr<State> state) : state_(std::move(state)) {}
  std::unique_ptr<State> state_;
};

}  // namespace zarvo::ingestion::visual
