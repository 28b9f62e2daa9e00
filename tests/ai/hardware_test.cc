/*
 * Checks hardware detection from the raw tool output up to the chosen compute device. Parser tests
 * take plain text, while detection tests give a FakeCommandRunner canned output per command line,
 * or a FakeSystemProbe fixed figures, so that results don't depend on the host. The HAL status is
 * shared by the whole process; tests that use or change it run in a fixture that puts the default
 * back. Backend, memory and display text together decide the VRAM estimate, and that estimate
 * decides the batch size.
 */
#include <algorithm>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/hardware/compute_device.h"
#include "ai/hardware/hal_status.h"
#include "ai/hardware/hardware_capabilities.h"
#include "ai/hardware/macos_parsers.h"
#include "base/json/dump.h"
#include "platform/system/fake_command_runner.h"

namespace zarvo::ai::hardware {
namespace {

using platform::system::FakeCommandRunner;

// The fake runner is keyed by the full argument list, so these must match what the detection code
// runs word for word. The JSON and the plain report are separate commands with separate answers:
// the first decides the backend, the second feeds the VRAM estimate.
const std::vector<std::string> kProfilerJson = {"system_profiler", "SPDisplaysDataType", "-json"};
const std::vector<std::string> kProfilerText = {"system_profiler", "SPDisplaysDataType"};
const std::vector<std::string> kMemsize = {"sysctl", "-n", "hw.memsize"};
const std::vector<std::string> kAne = {"sysctl", "-n", "hw.optional.ane"};
const std::vector<std::string> kVmStat = {"vm_stat"};

constexpr std::uint64_t kGiB = 1ull << 30;

// A Mac whose JSON display report names Metal, with the given memory.
void make_metal_mac(FakeCommandRunner& runner, std::optional<std::uint64_t> memory_bytes) {
  // Only the JSON report is set here. A test that wants a chipset or VRAM line must set
  // kProfilerText itself, otherwise the estimate takes the path for a failed profiler.
  runner.set_output(kProfilerJson,
                    R"({"SPDisplaysDataType":[{"spdisplays_mtlgpufamilysupport":"spdisplays_metal3"}]})");
  if (memory_bytes) runner.set_output(kMemsize, fmt::format("{}\n", *memory_bytes));
}

// Restores the process-wide status after tests that change it.
class HalStatusTest : public ::testing::Test {
 protected:
  // Runs after a failed test too, so a changed lane can't reach later tests that compare against
  // active_hal_lane().
  void TearDown() override { set_hal_probe_status(HalProbeStatus::default_status()); }
};

TEST_F(HalStatusTest, DefaultStatusIsCpuLimitedAndSerialisesInOrder) {
  EXPECT_EQ(active_hal_lane(), HalLane::kCpuLimited);
  EXPECT_TRUE(is_cpu_fallback_active());
  const HalProbeStatus status = get_hal_probe_status();
  EXPECT_GT(status.probed_at_unix_ms, 1'600'000'000'000u);
  // The thread limit and the timestamp vary by machine and by run, so they are copied from the
  // status; the rest of the text, including the key order, is fixed. Doubled braces are literal
  // braces for fmt.
  EXPECT_EQ(json::dump(status.to_json()),
            fmt::format(R"({{"activeLane":"cpu_limited","fallbackChain":["npu_or_dedicated_gpu",)"
                        R"("integrated_gpu","cpu_limited"],"degraded":true,"cpuThreadLimit":{},)"
                        R"("lastError":"HAL not probed yet","probedAtUnixMs":{}}})",
                        status.cpu_thread_limit, status.probed_at_unix_ms));
  HalProbeStatus cleared = status;
  cleared.last_error.reset();
  EXPECT_EQ(cleared.to_json()["lastError"], nullptr);
}

TEST_F(HalStatusTest, ThreadLimitsFollowTheCpuCount) {
  // The limit is half the CPU count, at least 1 and at most 4: 6 CPUs give 3, 1 CPU would give 0
  // and is raised to 1, and 16 CPUs would give 8 and are cut to 4.
  const std::pair<std::size_t, std::uint64_t> cases[] = {{1, 1}, {2, 1}, {6, 3}, {8, 4}, {16, 4}};
  for (const auto& [cpus, limit] : cases) {
    EXPECT_EQ(HalProbeStatus::default_for(cpus).cpu_thread_limit, limit) << cpus;
    EXPECT_EQ(optimal_onnx_threads_for(cpus, limit), limit) << cpus;
  }
  // The limit is itself bounded by the CPUs present, so 2 CPUs with a limit of 4 give 2 threads. A
  // limit of 0 still gives 1 thread.
  EXPECT_EQ(optimal_onnx_threads_for(2, 4), 2u);
  EXPECT_EQ(optimal_onnx_threads_for(16, 0), 1u);
  EXPECT_EQ(optimal_onnx_threads(),
            optimal_onnx_threads_for(logical_cpu_count(),
                                     default_cpu_thread_limit(logical_cpu_count())));
}

TEST_F(HalStatusTest, SetReplacesTheWholeStatusAndStampsIt) {
  HalProbeStatus probed;
  probed.active_lane = HalLane::kIntegratedGpu;
  probed.degraded = false;
  probed.cpu_thread_limit = 0;
  probed.last_error.reset();
  // A deliberately old timestamp: the setter must replace it with its own, which the later
  // comparison against 7 proves. The zero thread limit above is likewise read back as 1 through
  // cpu_fallback_thread_limit().
  probed.probed_at_unix_ms = 7;
  set_hal_probe_status(probed);
  EXPECT_EQ(active_hal_lane(), HalLane::kIntegratedGpu);
  EXPECT_FALSE(is_cpu_fallback_active());
  EXPECT_EQ(cpu_fallback_thread_limit(), 1u);
  EXPECT_GT(get_hal_probe_status().probed_at_unix_ms, 7u);
  EXPECT_FALSE(get_hal_probe_status().last_error.has_value());
}

TEST(MacosParsersTest, VmStatValues) {
  // The value is the text between the first colon and the next one or the line end, with blanks
  // and trailing dots removed. A leading plus is accepted; a minus sign, words or a missing colon
  // give 0 rather than an error.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"Pages free:                               12345.", 12345},
      {"Pages active:                             12.", 12},
      {"Pages active:                             twelve.", 0},
      {"Pages active 12", 0},
      {"Pages wired down: +42", 42},
      {"Pages wired down: 42..", 42},
      {"Weird: 5: 6", 5},
      {"Pages active: -3.", 0},
  };
  for (const auto& [line, value] : cases) EXPECT_EQ(parse_vm_stat_value(line), value) << line;
}

TEST(MacosParsersTest, UsedMemoryFromVmStat) {
  // The input mixes line endings and repeats the active count, so neither a carriage return nor
  // the small first count may spoil the sum. Free pages are present to show that they aren't
  // added.
  const std::string output =
      "Mach Virtual Memory Statistics: (page size of 16384 bytes)\r\n"
      "Pages free:                               99999.\r\n"
      "Pages active:                                 1.\n"
      "Pages active:                            100000.\n"
      "Pages wired down:                         50000.\n"
      "Pages occupied by compressor:             25600.\n";
  EXPECT_EQ(used_memory_mb_from_vm_stat(output), 685u);
  EXPECT_EQ(used_memory_mb_from_vm_stat(""), 0u);
}

TEST(MacosParsersTest, VramEstimates) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> memory;
    std::optional<std::string> display;
    // Holds the VRAM in MB, then the batch size that follows from it.
    VramEstimate expected;
  };
  // Without a usable display text the estimate is half the memory, so 32 GiB gives 16384 MB, or
  // 4096 MB if memory is unknown. An Apple M chipset gets three quarters, so 16 GiB gives 12288
  // MB, or 8192 MB if unknown. Otherwise the first VRAM line with a whole number and a unit wins,
  // with GB multiplied by 1024. A stated 0 MB counts as an answer and doesn't fall through to the
  // memory rule.
  const Case cases[] = {
      {"profiler failed, 16 GiB", 16 * kGiB, std::nullopt, {8192, 16}},
      {"profiler failed, unknown memory", std::nullopt, std::nullopt, {4096, 8}},
      {"Apple M, 16 GiB", 16 * kGiB, "Chipset Model: Apple M2\n", {12288, 24}},
      {"Apple M, 8 GiB", 8 * kGiB, "Chipset Model: Apple M1\n", {6144, 16}},
      {"Apple M, unknown memory", std::nullopt, "Chipset Model: Apple M1\n", {8192, 16}},
      {"4 GB", 16 * kGiB, "Graphics:\n  VRAM (Total): 4 GB\n", {4096, 8}},
      {"1536 MB", 16 * kGiB, "  VRAM (Dynamic, Max): 1536 MB\r\n", {1536, 4}},
      {"0 MB", 16 * kGiB, "  VRAM: 0 MB\n", {0, 0}},
      {"fraction skipped", 16 * kGiB, "  VRAM: 1.5 GB\n  VRAM (Total): 2048 MB\n", {2048, 4}},
      {"no colon skipped", 16 * kGiB, "  VRAM 4 GB\n  VRAM: 8 GB\n", {8192, 16}},
      {"second colon ends value", 16 * kGiB, "  VRAM: 6 GB: extra\n", {6144, 16}},
      {"no usable line", 32 * kGiB, "  VRAM: lots\n", {16384, 32}},
      {"no usable line, unknown memory", std::nullopt, "Intel Iris\n", {4096, 8}},
  };
  for (const Case& c : cases) {
    // Keeps "the profiler failed" (nullopt) distinct from a report that has no usable line. The
    // view points into c, which outlives the call.
    std::optional<std::string_view> display;
    if (c.display) display = *c.display;
    EXPECT_EQ(estimate_metal_vram(c.memory, display), c.expected) << c.name;
  }
}

TEST(MacosParsersTest, BatchTiers) {
  // Upper bounds belong to the lower tier: 2048 MB still gives 4 and 2049 MB gives 8; 12288 MB
  // gives 24 and one more gives 32. Zero VRAM gives a batch size of 0, not the smallest tier.
  const std::pair<std::uint64_t, std::uint32_t> cases[] = {
      {0, 0}, {1, 4}, {2048, 4}, {2049, 8}, {4096, 8}, {8192, 16}, {12288, 24}, {12289, 32}};
  for (const auto& [vram, batch] : cases) EXPECT_EQ(batch_size_for_vram(vram), batch) << vram;
}

TEST(HardwareCapabilitiesTest, MacosDetectionThroughTheTools) {
  FakeCommandRunner runner;
  make_metal_mac(runner, 16 * kGiB);
  runner.set_output(kAne, "1\n");
  runner.set_output(kProfilerText, "Graphics/Displays:\n    Chipset Model: Apple M2 Pro\n");
  runner.set_output(kVmStat, "Pages active: 100000.\nPages wired down: 50000.\n"
                             "Pages occupied by compressor: 25600.\n");
  const HardwareCapabilities caps = HardwareCapabilities::detect_with_macos_tools(runner, 8);
  EXPECT_EQ(caps.backend, HardwareBackend::kMetal);
  EXPECT_TRUE(caps.metal_available);
  EXPECT_TRUE(caps.gpu_available);
  EXPECT_TRUE(caps.neural_engine_available);
  // Three quarters of 16384 MB, by the Apple M rule, which falls in the tier for a batch of 24.
  EXPECT_EQ(caps.vram_mb, 12288u);
  EXPECT_EQ(caps.recommended_batch_size, 24u);
  EXPECT_EQ(caps.cpu_count, 8u);
  EXPECT_EQ(caps.total_memory_mb, 16384u);
  // The three counts add up to 175600 pages; at 4096 bytes each that is 685.9 MB, cut to 685.
  EXPECT_EQ(caps.used_memory_mb, 685u);
  EXPECT_EQ(caps.graphics_api, "Metal");
  EXPECT_EQ(caps.hal_lane, active_hal_lane());
}

TEST(HardwareCapabilitiesTest, MissingToolsFallBack) {
  // Nothing installed: the backend is still Metal, memory unknown.
  FakeCommandRunner none;
  const HardwareCapabilities caps = HardwareCapabilities::detect_with_macos_tools(none, 4);
  EXPECT_EQ(caps.backend, HardwareBackend::kMetal);
  EXPECT_FALSE(caps.neural_engine_available);
  EXPECT_EQ(caps.vram_mb, 4096u);
  EXPECT_EQ(caps.total_memory_mb, 0u);
  EXPECT_EQ(caps.used_memory_mb, 0u);

  // system_profiler missing but memory known.
  FakeCommandRunner memory_only;
  // This is 16 GiB in bytes. With no display report the estimate is half of it, 8192 MB, where the
  // fully unknown machine above got 4096 MB.
  memory_only.set_output(kMemsize, "17179869184\n");
  const HardwareCapabilities half = HardwareCapabilities::detect_with_macos_tools(memory_only, 4);
  EXPECT_EQ(half.vram_mb, 8192u);
  EXPECT_EQ(half.recommended_batch_size, 16u);
}

TEST(HardwareCapabilitiesTest, NeuralEngineNeedsExactlyOne) {
  // The output is trimmed and then compared as a whole, so "11" doesn't pass for starting with 1.
  // No output at all counts as no engine.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"1\n", true}, {" 1 ", true}, {"0\n", false}, {"11", false}, {std::nullopt, false}};
  for (const auto& [output, expected] : cases) {
    FakeCommandRunner runner;
    if (output) runner.set_output(kAne, *output);
    EXPECT_EQ(HardwareCapabilities::detect_with_macos_tools(runner, 1).neural_engine_available,
              expected);
  }
  FakeCommandRunner failing;
  // The exit code outranks the output: a failing command that prints 1 is still a no.
  failing.set_output(kAne, "1\n", /*exit_code=*/1);
  EXPECT_FALSE(HardwareCapabilities::detect_with_macos_tools(failing, 1).neural_engine_available);
}

TEST(HardwareCapabilitiesTest, BackendFromTheJsonReport) {
  FakeCommandRunner cpu;
  // A report that arrives but doesn't mention Metal is the way to the CPU backend here; a query
  // that fails leaves the backend at Metal, as the last case shows.
  cpu.set_output(kProfilerJson, R"({"SPDisplaysDataType":[]})");
  EXPECT_EQ(detect_hardware_backend(cpu), HardwareBackend::kCpu);
  const HardwareCapabilities caps = HardwareCapabilities::detect_with_macos_tools(cpu, 2);
  EXPECT_EQ(caps.vram_mb, 0u);
  EXPECT_EQ(caps.recommended_batch_size, 0u);
  EXPECT_FALSE(caps.gpu_available);
  // No display or memory query for a VRAM estimate: memory is asked once, for the total.
  const auto calls = cpu.calls();
  // The runner has served both the direct backend call and the full detection, so these counts
  // cover the two together.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), kProfilerText), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), kMemsize), 1);

  FakeCommandRunner metal;
  // This isn't JSON, and still counts: the word is searched for in the raw text, ignoring case.
  metal.set_output(kProfilerJson, "Supports METAL 3");
  EXPECT_EQ(detect_hardware_backend(metal), HardwareBackend::kMetal);
  FakeCommandRunner failing;
  failing.set_output(kProfilerJson, "", /*exit_code=*/1);
  EXPECT_EQ(detect_hardware_backend(failing), HardwareBackend::kMetal);
}

TEST(HardwareCapabilitiesTest, LinuxDetectionIsCpuOnlyWithProbedMemory) {
  platform::system::FakeSystemProbe probe;
  probe.logical_cpus = 12;
  probe.total_memory = 16 * kGiB;
  probe.available_memory = 6 * kGiB;
  const HardwareCapabilities caps = HardwareCapabilities::detect(probe);
  EXPECT_EQ(caps.backend, HardwareBackend::kCpu);
  EXPECT_FALSE(caps.gpu_available || caps.metal_available || caps.neural_engine_available);
  EXPECT_EQ(caps.vram_mb, 0u);
  EXPECT_EQ(caps.recommended_batch_size, 0u);
  EXPECT_EQ(caps.cpu_count, 12u);
  EXPECT_EQ(caps.total_memory_mb, 16384u);
  // Used memory is total minus available: 16 GiB less 6 GiB is 10240 MB. Without a total there is
  // nothing to subtract from, so the result below is 0.
  EXPECT_EQ(caps.used_memory_mb, 10240u);
  EXPECT_EQ(caps.graphics_api, "Metal");

  probe.total_memory.reset();
  EXPECT_EQ(HardwareCapabilities::detect(probe).used_memory_mb, 0u);
  EXPECT_GT(HardwareCapabilities::detect().total_memory_mb, 0u);
}

TEST(ComputeDeviceTest, ChoosesAndPrints) {
  struct Case {
    HardwareBackend backend;
    HalLane lane;
    std::string out;
    std::string err;
  };
  // The device is the CPU in each case, so the message is what tells the paths apart. A
  // CPU-limited lane overrides even a Metal backend. Deliberate choices are written to the first
  // stream and failed detections to the second.
  const Case cases[] = {
      {HardwareBackend::kMetal, HalLane::kCpuLimited, "[Hardware] HAL forced CPU-limited mode\n",
       ""},
      {HardwareBackend::kCpu, HalLane::kNpuOrDedicatedGpu,
       "[Hardware] Selected device: CPU (no GPU acceleration available)\n", ""},
      {HardwareBackend::kMetal, HalLane::kIntegratedGpu, "",
       "Metal detection failed, falling back to CPU\n"},
      {HardwareBackend::kCuda, HalLane::kNpuOrDedicatedGpu, "",
       "[Hardware] CUDA detection failed, error details: CUDA support is not compiled in, "
       "falling back to CPU\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(select_best_device_for(c.backend, c.lane, out, err), ComputeDevice::kCpu);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
}

}  // namespace
}  // namespace zarvo::ai::hardware
