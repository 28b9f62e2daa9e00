// A configured-but-not-yet-committed ONNX Runtime session: execution
// providers, graph optimisation level and thread counts. Committing it to a
// model file is create_onnx_session_with_error_handling.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "base/result.h"

namespace zarvo::ai::onnx {

// The runtime's levels. kLevel3 is its raw level 3 (layout optimisations on
// top of extended ones, below the "all" level 99): the 1.23 runtime accepts it
// but the installed header has no name for it.
enum class GraphOptimization : std::uint8_t { kDisabled, kBasic, kExtended, kLevel3, kAll };

// Execution providers a caller may ask for. The CPU provider is always there;
// CoreML exists only in Apple builds of the runtime and is refused elsewhere.
enum class ProviderRequest : std::uint8_t {
  kCoreMlNeuralEngine,  // CoreML with "MLComputeUnits" = "CPUAndNeuralEngine"
  kCoreMlAllUnits,      // CoreML with its default compute units
  kCpu,
};

// The runtime's session settings for whether its pool threads spin while
// they wait for work ("1") or sleep ("0").
inline constexpr const char* kIntraOpSpinningKey = "session.intra_op.allow_spinning";
inline constexpr const char* kInterOpSpinningKey = "session.inter_op.allow_spinning";

class SessionBuilder {
 public:
  // A default builder: CPU provider only, its pool threads sleeping rather
  // than spinning while they wait. Fails when the runtime cannot make one.
  static Result<SessionBuilder> create();

  SessionBuilder(SessionBuilder&&) = default;
  SessionBuilder& operator=(SessionBuilder&&) = default;

  // Registers the provider on this builder; kCpu always succeeds. A refusal
  // carries the runtime's text and leaves the builder as it was.
  Status register_provider(ProviderRequest request);

  Status set_intra_op_threads(std::size_t threads);
  Status set_optimization_level(GraphOptimization level);

  Ort::SessionOptions& options() { return options_; }

 private:
  SessionBuilder() = default;
  Ort::SessionOptions options_{nullptr};
};

// The result of walking a preference chain of providers.
struct ProviderSelection {
  ProviderRequest used = ProviderRequest::kCpu;
  // Requests the runtime refused before `used` was accepted, with its text.
  std::vector<std::pair<ProviderRequest, std::string>> refused;
};

// Tries `chain` in order, each on a fresh builder, and returns the builder of
// the first accepted request; a chain that ends without one falls back to a
// fresh CPU builder. Fails only when a builder cannot be created.
Result<std::pair<SessionBuilder, ProviderSelection>> builder_for_providers(
    std::span<const ProviderRequest> chain);

}  // namespace zarvo::ai::onnx
