// The in-process text model as the title, summary and chapter steps call it:
// a small interface so tests can script answers, and the adapter that puts
// the application's LlmEngine behind it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "llm/llm_engine.h"

namespace zarvo::ingestion::steps {

class StepTextEngine {
 public:
  virtual ~StepTextEngine() = default;
  // At most `max_tokens` new tokens after `prompt`; fails when no model is
  // loaded. Callers share one engine from several threads.
  virtual Result<std::string> generate(std::string_view prompt, std::uint32_t max_tokens) = 0;
  // One sentence about `transcript`, or an error when nothing usable came.
  virtual Result<std::string> summarize(std::string_view transcript) = 0;
};

std::shared_ptr<StepTextEngine> step_text_engine(std::shared_ptr<llm::LlmEngine> engine);

}  // namespace zarvo::ingestion::steps
