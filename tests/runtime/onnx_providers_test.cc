/*
 * Checks which execution provider each hardware lane ends up with and what status is reported for
 * it. A scripted registrar takes the place of the Core ML registration, so acceptance can be
 * chosen per attempt and the attempts counted; the last test passes no registrar and expects the
 * real runtime to refuse. The status comes from a free function that reflects the latest configure
 * call, so each test reads it before configuring again.
 */
#include "runtime/onnx_providers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/console.h"

namespace zarvo::runtime {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Records each registration attempt and accepts or refuses it.
struct ScriptedRegistrar {
  bool accept_neural_engine = false;
  bool accept_all_units = false;
  std::vector<std::optional<std::string>> attempts;

  // The returned callable captures this, so the registrar must stay in place until configuration
  // has finished.
  CoreMlRegistrar fn() {
    return [this](Ort::SessionOptions&, const std::optional<std::string>& units) -> Status {
      attempts.push_back(units);
      // A present value restricts the attempt to the named compute units; nullopt asks for Core ML
      // without a restriction.
      bool accept = units ? accept_neural_engine : accept_all_units;
      if (accept) return ok();
      return make_error("not in this build", ErrorKind::kUnavailable);
    };
  }
};

TEST(OnnxProvidersTest, CpuLimitedLaneNeverTriesCoreMl) {
  ScriptedRegistrar registrar;
  ASSERT_TRUE(configure_onnx_providers(Ort::SessionOptions(), HalLane::kCpuLimited,
                                       registrar.fn()));
  EXPECT_TRUE(registrar.attempts.empty());
  EXPECT_EQ(onnx_provider_status(),
            (OnnxProviderStatus{"CPU", "hal_cpu_limited: HAL forced CPU-limited fallback lane"}));
}

TEST(OnnxProvidersTest, DefaultLaneIsCpuLimited) {
  EXPECT_EQ(active_hal_lane(), HalLane::kCpuLimited);
}

TEST(OnnxProvidersTest, LanesAndRegistrationOutcomes) {
  struct Case {
    HalLane lane;
    bool accept_ne, accept_all;
    std::size_t attempts;
    OnnxProviderStatus status;
  };
  // In the second row the neural engine attempt is refused and an unrestricted one follows, hence
  // two attempts. The integrated lane goes straight to the unrestricted attempt even though the
  // other would be accepted, and its status keeps a detail despite the success.
  const Case cases[] = {
      {HalLane::kNpuOrDedicatedGpu, true, true, 1, {"CoreML(ANE)", std::nullopt}},
      {HalLane::kNpuOrDedicatedGpu, false, true, 2, {"CoreML", std::nullopt}},
      {HalLane::kIntegratedGpu, true, true, 1,
       {"CoreML", "hal_integrated_gpu_lane: HAL fallback to integrated GPU lane"}},
  };
  for (const Case& c : cases) {
    ScriptedRegistrar registrar{c.accept_ne, c.accept_all, {}};
    ASSERT_TRUE(configure_onnx_providers(Ort::SessionOptions(), c.lane, registrar.fn()));
    EXPECT_EQ(registrar.attempts.size(), c.attempts);
    // Only the first row ends on the restricted attempt; the other two finish with nullopt.
    EXPECT_EQ(registrar.attempts.back(),
              c.attempts == 1 && c.lane == HalLane::kNpuOrDedicatedGpu
                  ? std::optional<std::string>("CPUAndNeuralEngine")
                  : std::nullopt);
    EXPECT_EQ(onnx_provider_status(), c.status);
  }
}

TEST(OnnxProvidersTest, RealRuntimeRefusesCoreMlHereAndFallsBackToCpuWithAWarning) {
  for (HalLane lane : {HalLane::kNpuOrDedicatedGpu, HalLane::kIntegratedGpu}) {
    // Created inside the loop so that each lane's warning is matched from the start of an empty
    // capture.
    base::ScopedConsoleCapture console;
    auto builder = configure_onnx_providers(Ort::SessionOptions(), lane);
    std::string err = console.err();
    // A refused registration is not an error for the caller: session options still come back, for
    // the CPU.
    ASSERT_TRUE(builder);
    EXPECT_THAT(err, StartsWith("[ONNX] WARN: coreml_provider_registration_failed: CoreML "
                                "provider registration failed: "));
    EXPECT_THAT(err, HasSubstr(". Falling back to CPU.\n"));
    auto status = onnx_provider_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->provider, "CPU");
    EXPECT_THAT(status->detail.value_or(""),
                StartsWith("coreml_provider_registration_failed: CoreML provider registration "
                           "failed: "));
  }
}

}  // namespace
}  // namespace zarvo::runtime
