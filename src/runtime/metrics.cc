/*
 * Each point builds a MetricKey and passes it to counter, gauge or histogram, which look the
 * recorder up afresh for that sample. The lookup tries the calling thread's innermost scope and
 * then the process-wide pointer, so a scope redirects only samples emitted on its own thread. The
 * frame-queue, polc and backpressure points also update the shared IngestionMetrics atomics first,
 * whether or not a recorder is installed. Durations reach the recorder as fractional seconds,
 * apart from one gauge in milliseconds.
 */
#include "runtime/metrics.h"

namespace zarvo::runtime {
namespace {

// The function-local static is built on first use, so a recorder can be installed even during
// static initialisation. The atomic pointer lets one thread swap the recorder while others are
// emitting.
std::atomic<std::shared_ptr<MetricsRecorder>>& global_recorder() {
  static std::atomic<std::shared_ptr<MetricsRecorder>> recorder;
  return recorder;
}

// The recorder of the innermost ScopedThreadMetricsRecorder of this thread,
// which owns it. A plain pointer: a thread_local std::shared_ptr registers
// a destructor on each thread's first metric, and glibc aborts the process
// when that registration runs out of memory.
thread_local const std::shared_ptr<MetricsRecorder>* t_recorder = nullptr;

// Returns an owning copy, so the recorder outlives the call made on it even if another thread
// replaces the global one meanwhile.
std::shared_ptr<MetricsRecorder> current_recorder() {
  // A scope that holds null falls through to the process-wide recorder. It neither silences the
  // thread nor defers to an enclosing scope.
  if (t_recorder != nullptr && *t_recorder) return *t_recorder;
  return global_recorder().load();
}

double seconds(MetricDuration d) { return std::chrono::duration<double>(d).count(); }

MetricKey key(std::string_view name) { return MetricKey{std::string(name), {}}; }
MetricKey key(std::string_view name, std::string_view k1, std::string_view v1) {
  return MetricKey{std::string(name), {{std::string(k1), std::string(v1)}}};
}
// Labels sit in a vector and compare in order, so swapping the two pairs would give a key that is
// not equal to the old one.
MetricKey key(std::string_view name, std::string_view k1, std::string_view v1,
              std::string_view k2, std::string_view v2) {
  return MetricKey{std::string(name),
                   {{std::string(k1), std::string(v1)}, {std::string(k2), std::string(v2)}}};
}

void counter(const MetricKey& k, std::string_view origin) {
  if (auto r = current_recorder()) r->counter_add(k, origin, 1);
}
void gauge(const MetricKey& k, std::string_view origin, double value) {
  if (auto r = current_recorder()) r->gauge_set(k, origin, value);
}
void histogram(const MetricKey& k, std::string_view origin, double value) {
  if (auto r = current_recorder()) r->histogram_record(k, origin, value);
}

}  // namespace

void set_global_metrics_recorder(std::shared_ptr<MetricsRecorder> recorder) {
  global_recorder().store(std::move(recorder));
}

// t_recorder receives the address of the member, not a copy, so the scope object must stay in
// place for its whole life.
ScopedThreadMetricsRecorder::ScopedThreadMetricsRecorder(std::shared_ptr<MetricsRecorder> recorder)
    : recorder_(std::move(recorder)), previous_(std::exchange(t_recorder, &recorder_)) {}

// Runs before recorder_ is destroyed, so t_recorder does not keep pointing at a dead member.
ScopedThreadMetricsRecorder::~ScopedThreadMetricsRecorder() { t_recorder = previous_; }

IngestionMetrics& ingestion_metrics() {
  static IngestionMetrics metrics;
  return metrics;
}

void set_frame_queue_depth(std::size_t depth) {
  ingestion_metrics().frame_queue_depth.store(depth);
  gauge(key("ingestion.queue.frame_depth"), kIngestionMetricsOrigin, static_cast<double>(depth));
}

void increment_frame_processing(std::string_view stage, std::string_view status) {
  counter(key("ingestion.frame.processing_count", "stage", stage, "status", status),
          kIngestionMetricsOrigin);
}

void record_frame_processing_time(std::string_view stage, MetricDuration duration) {
  histogram(key("ingestion.frame.processing_time", "stage", stage), kIngestionMetricsOrigin,
            seconds(duration));
}

void record_polc_processing_time(MetricDuration duration) {
  // Whole milliseconds, truncated: 1.9 ms is stored as 1, while the histogram below still receives
  // 0.0019 seconds.
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
  ingestion_metrics().polc_processing_time_ms.store(ms);
  histogram(key("ingestion.polc.processing_time"), kIngestionMetricsOrigin, seconds(duration));
  gauge(key("ingestion.polc.processing_time_ms"), kIngestionMetricsOrigin,
        static_cast<double>(ms));
}

void increment_backpressure_events(std::string_view source) {
  // fetch_add returns the value before the addition, so the + 1 makes the total include this
  // event.
  const std::uint64_t total = ingestion_metrics().backpressure_events_total.fetch_add(1) + 1;
  MetricKey labelled = key("ingestion.safety.backpressure_events", "source", source);
  counter(labelled, kIngestionMetricsOrigin);
  // Shares its name with the counter but has no label: after two events from one source and then
  // one from another, the counters stand at 2 and 1 and the gauge at 3.
  gauge(key("ingestion.safety.backpressure_events"), kIngestionMetricsOrigin,
        static_cast<double>(total));
}

void increment_prefilter_drop_reason(std::string_view reason) {
  counter(key("ingestion.prefilter.drop_count", "reason", reason), kIngestionMetricsOrigin);
}

void increment_model_load(std::string_view type, std::string_view status) {
  counter(key("model.load.count", "type", type, "status", status), kMetricsOrigin);
}

void record_model_load_duration(std::string_view type, MetricDuration duration) {
  histogram(key("model.load.duration", "type", type), kMetricsOrigin, seconds(duration));
}

void record_model_download_size(std::string_view type, double size) {
  histogram(key("model.download.size", "type", type), kMetricsOrigin, size);
}

void record_model_download_duration(std::string_view type, MetricDuration duration) {
  histogram(key("model.download.duration", "type", type), kMetricsOrigin, seconds(duration));
}

void increment_ingestion_step(std::string_view step, std::string_view status) {
  counter(key("ingestion.step.count", "step", step, "status", status), kMetricsOrigin);
}

void record_ingestion_step_duration(std::string_view step, MetricDuration duration) {
  histogram(key("ingestion.step.duration", "step", step), kMetricsOrigin, seconds(duration));
}

void increment_transcription_decode_empty_output() {
  counter(key("transcription.decode.empty_output_count"), kMetricsOrigin);
}

void increment_transcription_decode_timestamp_only() {
  counter(key("transcription.decode.timestamp_only_count"), kMetricsOrigin);
}

void record_transcription_decode_tokens_per_chunk(double tokens) {
  histogram(key("transcription.decode.tokens_per_chunk"), kMetricsOrigin, tokens);
}

// The steady clock keeps wall-clock adjustments out of the measured time.
MetricsTimer::MetricsTimer(std::string operation)
    : operation_(std::move(operation)), started_(std::chrono::steady_clock::now()) {}

// The recorder is looked up here, not at construction, so the sample goes to whichever scope is
// active on the destroying thread. Leaving the block by an exception reports as well.
MetricsTimer::~MetricsTimer() {
  histogram(key("ingestion.timer", "operation", operation_), kIngestionMetricsOrigin,
            seconds(std::chrono::steady_clock::now() - started_));
}

}  // namespace zarvo::runtime
