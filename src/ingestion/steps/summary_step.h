// The "Summary" step: one sentence describing the video, written by the
// in-process text model from the run's transcript. It never fails: without a
// usable answer the run's summary is left empty.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "ingestion/scheduler/context.h"
#include "ingestion/scheduler/task.h"
#include "ingestion/steps/chapter_text_engine.h"

namespace zarvo::ingestion::steps {

class SummaryStep final : public scheduler::IngestionStep {
 public:
  SummaryStep(std::shared_ptr<StepTextEngine> engine, bool enabled)
      : engine_(std::move(engine)), enabled_(enabled) {}

  std::string node_name() const override { return scheduler::node_names::kSummary; }
  Status process(scheduler::IngestionContext& context) const override;

 private:
  std::shared_ptr<StepTextEngine> engine_;
  bool enabled_;
};

}  // namespace zarvo::ingestion::steps
