// Named instrumentation points of ingestion, the model store and speech
// decoding. Each point has a fixed metric name, kind and label keys and
// reports to the installed recorder (thread-local first, then process-wide);
// with none installed it does nothing beyond the process-wide atomic record.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvo::runtime {

inline constexpr std::string_view kMetricsOrigin = "app_lib::metrics";
inline constexpr std::string_view kIngestionMetricsOrigin = "app_lib::metrics::ingestion_metrics";

// A metric name with its labels in the point's fixed order.
struct MetricKey {
  std::string name;
  std::vector<std::pair<std::string, std::string>> labels;
  friend bool operator==(const MetricKey&, const MetricKey&) = default;
};

// The exporter behind the points.
class MetricsRecorder {
 public:
  virtual ~MetricsRecorder() = default;
  virtual void counter_add(const MetricKey& key, std::string_view origin, std::uint64_t n) = 0;
  virtual void gauge_set(const MetricKey& key, std::string_view origin, double value) = 0;
  virtual void histogram_record(const MetricKey& key, std::string_view origin, double value) = 0;
};

// Installs the process-wide recorder (null removes it).
void set_global_metrics_recorder(std::shared_ptr<MetricsRecorder> recorder);

// A recorder for the current thread while the object lives. Scopes nest on
// one thread and end in the reverse order (objects on its stack).
class ScopedThreadMetricsRecorder {
 public:
  explicit ScopedThreadMetricsRecorder(std::shared_ptr<MetricsRecorder> recorder);
  ~ScopedThreadMetricsRecorder();
  ScopedThreadMetricsRecorder(const ScopedThreadMetricsRecorder&) = delete;
  ScopedThreadMetricsRecorder& operator=(const ScopedThreadMetricsRecorder&) = delete;

 private:
  std::shared_ptr<MetricsRecorder> recorder_;
  const std::shared_ptr<MetricsRecorder>* previous_;
};

// The last frame-queue depth, the last compressed-domain analysis time in
// whole milliseconds and the backpressure events since start.
struct IngestionMetrics {
  std::atomic<std::uint64_t> frame_queue_depth{0};
  std::atomic<std::uint64_t> polc_processing_time_ms{0};
  std::atomic<std::uint64_t> backpressure_events_total{0};
};
IngestionMetrics& ingestion_metrics();

using MetricDuration = std::chrono::nanoseconds;

void set_frame_queue_depth(std::size_t depth);
void increment_frame_processing(std::string_view stage, std::string_view status);
void record_frame_processing_time(std::string_view stage, MetricDuration duration);
void record_polc_processing_time(MetricDuration duration);
void increment_backpressure_events(std::string_view source);
void increment_prefilter_drop_reason(std::string_view reason);
void increment_model_load(std::string_view type, std::string_view status);
void record_model_load_duration(std::string_view type, MetricDuration duration);
void record_model_download_size(std::string_view type, double size);
void record_model_download_duration(std::string_view type, MetricDuration duration);
void increment_ingestion_step(std::string_view step, std::string_view status);
void record_ingestion_step_duration(std::string_view step, MetricDuration duration);
void increment_transcription_decode_empty_output();
void increment_transcription_decode_timestamp_only();
void record_transcription_decode_tokens_per_chunk(double tokens);

// Reports the time since construction to "ingestion.timer" when destroyed.
class MetricsTimer {
 public:
  explicit MetricsTimer(std::string operation);
  ~MetricsTimer();
  MetricsTimer(const MetricsTimer&) = delete;
  MetricsTimer& operator=(const MetricsTimer&) = delete;

 private:
  std::string operation_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace zarvo::runtime
