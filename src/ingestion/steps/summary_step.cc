/*
 * Joins the transcript into one text, has the engine summarize it and stores the normalized answer
 * in the run's outputs. With no engine or a failed call it stores an absent summary and still
 * reports completion, whereas a disabled step or an empty transcript returns before the stored
 * summary is touched.
 */
#include "ingestion/steps/summary_step.h"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "base/console.h"
#include "base/debug_text.h"
#include "llm/summary.h"
#include "runtime/metrics.h"

namespace zarvo::ingestion::steps {
namespace {

constexpr std::string_view kMetricStep = "summary";

std::string transcript_text(const std::optional<records::TranscriptionResult>& transcription) {
  std::string text;
  if (!transcription) return text;
  for (const records::TranscriptionSegment& segment : transcription->segments) {
    // Comparing addresses identifies the first segment even when its text is empty or repeated
    // later.
    if (&segment != &transcription->segments.front()) text += ' ';
    text += segment.text;
  }
  return text;
}

}  // namespace

Status SummaryStep::process(scheduler::IngestionContext& context) const {
  if (!enabled_) {
    base::print_console_line("Skipping Summary (flag disabled)");
    return ok();
  }
  // The helper returns its own string, so the engine call below works without holding on to the
  // shared transcription.
  const std::string text = transcript_text(context.outputs->transcription.read().value);
  if (text.empty()) return ok();

  context.emit_progress("analysis", "Starting summary generation...", 0);
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::string> summary;
  if (engine_) {
    Result<std::string> answer = engine_->summarize(text);
    if (answer) summary = llm::normalize_summary_output(*answer);
  }
  // A failed run clears an earlier summary rather than keeping a stale one.
  context.outputs->summary.set(std::move(summary));
  context.emit_progress("analysis", "Summary complete", 100);

  const auto elapsed = std::chrono::steady_clock::now() - started;
  base::print_console_line(fmt::format("[Summary] Step completed in {}", base::debug_duration(elapsed)));
  runtime::record_ingestion_step_duration(kMetricStep, elapsed);
  runtime::increment_ingestion_step(kMetricStep, "completed");
  return ok();
}

}  // namespace zarvo::ingestion::steps
