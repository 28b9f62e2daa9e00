/*
 * Keeps one mutex-guarded slot that the setter overwrites and the getter copies out under the
 * lock, so a reader never sees provider and detail from different calls.
 */
#include "ai/onnx/provider_status.h"

#include <mutex>

namespace zarvo::ai::onnx {
namespace {

struct StatusSlot {
  std::mutex mu;
  std::optional<OnnxProviderStatus> status;
};

StatusSlot& slot() {
  static StatusSlot* s = new StatusSlot();  // lives until exit, used from any thread
  return *s;
}

}  // namespace

void set_onnx_provider_status(std::string_view provider, std::optional<std::string> detail) {
  // Built before locking, so the provider string is copied outside the lock.
  OnnxProviderStatus next{std::string(provider), std::move(detail)};
  std::lock_guard lock(slot().mu);
  slot().status = std::move(next);
}

std::optional<OnnxProviderStatus> get_onnx_execution_provider_status() {
  std::lock_guard lock(slot().mu);
  return slot().status;
}

}  // namespace zarvo::ai::onnx
