/*
 * Checks which samples the metric functions send and what they keep in the process-wide ingestion
 * record. A capturing recorder is installed for the current thread, the functions are called, and
 * the captured list is compared in call order. The process record is shared by the tests and is
 * not reset, so running totals are compared with a value read beforehand. The last test covers the
 * choice between thread and global recorder.
 */
#include "runtime/metrics.h"

#include <mutex>

#include <gtest/gtest.h>

namespace zarvo::runtime {
namespace {

using namespace std::chrono_literals;

struct Sample {
  std::string kind;
  MetricKey key;
  std::string origin;
  double value;
  // Compares kind, key with labels, origin and value, so whole lists can be checked in one
  // expectation. Values must be exactly equal.
  friend bool operator==(const Sample&, const Sample&) = default;
};

class CapturingRecorder final : public MetricsRecorder {
 public:
  void counter_add(const MetricKey& k, std::string_view origin, std::uint64_t n) override {
    // Counts are widened to double so that the three kinds of metric fit one sample type.
    add({"counter", k, std::string(origin), static_cast<double>(n)});
  }
  void gauge_set(const MetricKey& k, std::string_view origin, double value) override {
    add({"gauge", k, std::string(origin), value});
  }
  void histogram_record(const MetricKey& k, std::string_view origin, double value) override {
    add({"histogram", k, std::string(origin), value});
  }
  // Returns a copy made under the lock, so a caller can index it while further samples arrive.
  std::vector<Sample> samples() {
    std::lock_guard lock(mu_);
    return samples_;
  }

 private:
  void add(Sample s) {
    std::lock_guard lock(mu_);
    samples_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<Sample> samples_;
};

const std::string kIngest(kIngestionMetricsOrigin);
const std::string kGeneral(kMetricsOrigin);

TEST(MetricsTest, EachPointHasItsNameKindLabelsAndOrigin) {
  auto recorder = std::make_shared<CapturingRecorder>();
  // Installed before the first metric call and in force until the end of the test, so the samples
  // land in this recorder and not in a global one.
  ScopedThreadMetricsRecorder scope(recorder);
  set_frame_queue_depth(7);
  increment_frame_processing("polc_compressed_domain", "success");
  record_frame_processing_time("decode", 1500ms);
  increment_prefilter_drop_reason("blank");
  increment_model_load("Whisper", "available");
  record_model_load_duration("Whisper", 2s);
  record_model_download_size("Whisper", 12.5);
  record_model_download_duration("Whisper", 250ms);
  increment_ingestion_step("summary", "completed");
  record_ingestion_step_duration("summary", 3s);
  increment_transcription_decode_empty_output();
  increment_transcription_decode_timestamp_only();
  record_transcription_decode_tokens_per_chunk(42.0);
  // Durations are reported in seconds: 1500 ms becomes 1.5 and 250 ms becomes 0.25. The queue,
  // frame and prefilter points carry the ingestion origin, while step metrics carry the general
  // one despite their name. Label order is part of the comparison.
  const std::vector<Sample> expected = {
      {"gauge", {"ingestion.queue.frame_depth", {}}, kIngest, 7},
      {"counter",
       {"ingestion.frame.processing_count",
        {{"stage", "polc_compressed_domain"}, {"status", "success"}}},
       kIngest, 1},
      {"histogram", {"ingestion.frame.processing_time", {{"stage", "decode"}}}, kIngest, 1.5},
      {"counter", {"ingestion.prefilter.drop_count", {{"reason", "blank"}}}, kIngest, 1},
      {"counter", {"model.load.count", {{"type", "Whisper"}, {"status", "available"}}}, kGeneral,
       1},
      {"histogram", {"model.load.duration", {{"type", "Whisper"}}}, kGeneral, 2},
      {"histogram", {"model.download.size", {{"type", "Whisper"}}}, kGeneral, 12.5},
      {"histogram", {"model.download.duration", {{"type", "Whisper"}}}, kGeneral, 0.25},
      {"counter", {"ingestion.step.count", {{"step", "summary"}, {"status", "completed"}}},
       kGeneral, 1},
      {"histogram", {"ingestion.step.duration", {{"step", "summary"}}}, kGeneral, 3},
      {"counter", {"transcription.decode.empty_output_count", {}}, kGeneral, 1},
      {"counter", {"transcription.decode.timestamp_only_count", {}}, kGeneral, 1},
      {"histogram", {"transcription.decode.tokens_per_chunk", {}}, kGeneral, 42},
  };
  EXPECT_EQ(recorder->samples(), expected);
}

TEST(MetricsTest, PolcTimeTruncatesMillisecondsForTheGauge) {
  auto recorder = std::make_shared<CapturingRecorder>();
  ScopedThreadMetricsRecorder scope(recorder);
  // This is 1999.9 ms. The histogram keeps the fraction as 1.9999 s, while the gauge and the
  // process record cut it to 1999; rounding would give 2000.
  record_polc_processing_time(std::chrono::nanoseconds(1'999'900'000));
  EXPECT_EQ(ingestion_metrics().polc_processing_time_ms.load(), 1999u);
  const std::vector<Sample> expected = {
      {"histogram", {"ingestion.polc.processing_time", {}}, kIngest, 1.9999},
      {"gauge", {"ingestion.polc.processing_time_ms", {}}, kIngest, 1999},
  };
  EXPECT_EQ(recorder->samples(), expected);
}

TEST(MetricsTest, BackpressureReportsACounterPerSourceAndOneTotalGauge) {
  auto recorder = std::make_shared<CapturingRecorder>();
  ScopedThreadMetricsRecorder scope(recorder);
  // Earlier tests in the same process may have raised this total, so a fixed expected number would
  // depend on test order.
  const std::uint64_t before = ingestion_metrics().backpressure_events_total.load();
  increment_backpressure_events("decoder");
  increment_backpressure_events("analyzer");
  auto samples = recorder->samples();
  // Two calls give two samples each, the counter first and then the gauge: counters sit at 0 and
  // 2, gauges at 1 and 3.
  ASSERT_EQ(samples.size(), 4u);
  EXPECT_EQ(samples[0].key.labels, (decltype(samples[0].key.labels){{"source", "decoder"}}));
  EXPECT_EQ(samples[2].key.labels, (decltype(samples[2].key.labels){{"source", "analyzer"}}));
  EXPECT_EQ(samples[3].kind, "gauge");
  EXPECT_TRUE(samples[3].key.labels.empty());
  // The gauge carries the running total over both sources, which is why it has no source label.
  EXPECT_EQ(samples[3].value, static_cast<double>(before + 2));
}

// Relies on no recorder being installed at this point. The total, the queue depth and the last
// time must be stored even when there is nobody to report to.
TEST(MetricsTest, WithoutARecorderTheProcessRecordStillAdvances) {
  const std::uint64_t before = ingestion_metrics().backpressure_events_total.load();
  increment_backpressure_events("x");
  set_frame_queue_depth(3);
  record_polc_processing_time(5ms);
  EXPECT_EQ(ingestion_metrics().backpressure_events_total.load(), before + 1);
  EXPECT_EQ(ingestion_metrics().frame_queue_depth.load(), 3u);
  EXPECT_EQ(ingestion_metrics().polc_processing_time_ms.load(), 5u);
}

TEST(MetricsTest, ThreadRecorderWinsOverTheGlobalOneAndTimerReportsOnScopeExit) {
  auto global = std::make_shared<CapturingRecorder>();
  auto local = std::make_shared<CapturingRecorder>();
  set_global_metrics_recorder(global);
  increment_prefilter_drop_reason("g");
  {
    // The scope must be declared before the timer. Locals are destroyed in reverse order, so the
    // timer reports while the thread recorder is still installed; swapped, its sample would go to
    // the global one.
    ScopedThreadMetricsRecorder scope(local);
    MetricsTimer timer("polc_compressed_domain_analysis");
  }
  // Clears the process-wide recorder so that later tests do not report into it.
  set_global_metrics_recorder(nullptr);
  // Just the call made before the scope reached the global recorder; the timer's sample was not
  // sent to both.
  ASSERT_EQ(global->samples().size(), 1u);
  auto samples = local->samples();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].key,
            (MetricKey{"ingestion.timer", {{"operation", "polc_compressed_domain_analysis"}}}));
  EXPECT_GE(samples[0].value, 0.0);
  // The value is in seconds, so an empty block stays well below 1; a figure in finer units could
  // exceed it.
  EXPECT_LT(samples[0].value, 1.0);
}

}  // namespace
}  // namespace zarvo::runtime
