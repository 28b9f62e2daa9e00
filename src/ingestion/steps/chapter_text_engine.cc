/*
 * Adapts a shared LlmEngine to StepTextEngine by passing each call and its Result through
 * unchanged, so engine errors reach the step as they are.
 */
#include "ingestion/steps/chapter_text_engine.h"

#include <utility>

namespace zarvo::ingestion::steps {
namespace {

class LlmTextEngine final : public StepTextEngine {
 public:
  explicit LlmTextEngine(std::shared_ptr<llm::LlmEngine> engine) : engine_(std::move(engine)) {}
  Result<std::string> generate(std::string_view prompt, std::uint32_t max_tokens) override {
    return engine_->generate(prompt, max_tokens);
  }
  Result<std::string> summarize(std::string_view transcript) override {
    return engine_->summarize(transcript);
  }

 private:
  std::shared_ptr<llm::LlmEngine> engine_;
};

}  // namespace

// The engine must not be null, because both adapter methods dereference it directly.
std::shared_ptr<StepTextEngine> step_text_engine(std::shared_ptr<llm::LlmEngine> engine) {
  return std::make_shared<LlmTextEngine>(std::move(engine));
}

}  // namespace zarvo::ingestion::steps
