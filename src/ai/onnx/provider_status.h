// The process-wide record of which ONNX execution provider was chosen for
// sessions, written by the provider choice and read by hardware detection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarvo::ai::onnx {

struct OnnxProviderStatus {
  std::string provider;               // "CoreML(ANE)", "CoreML" or "CPU"
  std::optional<std::string> detail;  // why, or what went wrong
  friend bool operator==(const OnnxProviderStatus&, const OnnxProviderStatus&) = default;
};

// Replaces the recorded status whole. Never reset once set.
void set_onnx_provider_status(std::string_view provider, std::optional<std::string> detail);
// A copy of the recorded status; nothing before the first set.
std::optional<OnnxProviderStatus> get_onnx_execution_provider_status();

}  // namespace zarvo::ai::onnx
