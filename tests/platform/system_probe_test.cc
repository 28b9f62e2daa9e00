// System facts: the Linux probe on this machine and on prepared /proc and
// /sys trees, and the command-runner seam.
#include "platform/system/linux_system_probe.h"

#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/system/fake_command_runner.h"
#include "test_support.h"

namespace zarvo::platform::system {
namespace {

using namespace std::chrono_literals;

// A scratch directory tree removed at the end of the test.
class ScratchTree {
 public:
  ScratchTree() {
    // The pid keeps parallel test processes apart and the counter keeps trees within one process
    // apart. Removing the path first clears leftovers of an earlier process that had the same pid.
    root_ = std::filesystem::temp_directory_path() /
            ("zarvo-probe-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  ~ScratchTree() { std::filesystem::remove_all(root_); }

  void write(const std::string& relative, const std::string& text) const {
    auto path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // probe can read the file straight away.
    std::ofstream(path) << text;
  }
  const std::filesystem::path& root() const { return root_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path root_;
};

TEST(LinuxSystemProbe, ThisMachineLooksPlausible) {
  // Without arguments the probe reads the real machine, so the checks below are bounds and
  // relations between values, not fixed numbers.
  LinuxSystemProbe probe;
  auto total = probe.total_memory_bytes();
  auto available = probe.available_memory_bytes();
  ASSERT_TRUE(total.has_value());
  ASSERT_TRUE(available.has_value());
  // The shift gives 64 MiB, or 67,108,864 bytes.
  EXPECT_GT(*total, 64ull << 20);
  EXPECT_LE(*available, *total);
  EXPECT_GE(probe.logical_cpu_count(), 1u);
  // hardware_concurrency() may return 0 when the count is not known, hence the floor of 1.
  EXPECT_LE(probe.logical_cpu_count(), std::max(1u, std::thread::hardware_concurrency()));
  if (auto physical = probe.physical_cpu_count()) {
    EXPECT_GE(*physical, 1u);
  }
  EXPECT_EQ(probe.thermal_state(), ThermalState::kUnknown);
  EXPECT_FALSE(probe.low_power_mode());
  auto power = probe.power_status();
  if (power.battery_percent) {
    EXPECT_LE(*power.battery_percent, 100);
  }
}

TEST(LinuxSystemProbe, ReadsMeminfoAndCpuinfo) {
  ScratchTree proc;
  // MemFree is there as a decoy: the available figure must come from MemAvailable, 1024 kB, and
  // not from the 100 kB that are free. A kB in this file is 1024 bytes, so the total is 2,097,152.
  proc.write("meminfo",
             "MemTotal:        2048 kB\nMemFree:          100 kB\nMemAvailable:    1024 kB\n");
  std::string cpuinfo;
  // Two sockets with two cores of two threads make eight entries. Core ids 0 and 1 occur on both
  // sockets, so a physical core is known only by its pair of socket and core id: four pairs, where
  // core ids alone would give two.
  for (int socket = 0; socket < 2; ++socket) {
    for (int core = 0; core < 2; ++core) {
      for (int thread = 0; thread < 2; ++thread) {
        cpuinfo += "processor\t: x\nphysical id\t: " + std::to_string(socket) +
                   "\ncore id\t\t: " + std::to_string(core) + "\n\n";
      }
    }
  }
  proc.write("cpuinfo", cpuinfo);
  LinuxSystemProbe probe(proc.root(), proc.root());
  EXPECT_EQ(probe.total_memory_bytes(), 2048u * 1024);
  EXPECT_EQ(probe.available_memory_bytes(), 1024u * 1024);
  EXPECT_EQ(probe.physical_cpu_count(), 4u);
}

TEST(LinuxSystemProbe, MissingMeminfoLeavesAvailableUnknown) {
  ScratchTree proc;
  LinuxSystemProbe probe(proc.root(), proc.root());
  // A missing file gives no value, which callers can tell apart from a real zero.
  EXPECT_EQ(probe.available_memory_bytes(), std::nullopt);
  EXPECT_EQ(probe.physical_cpu_count(), std::nullopt);
  EXPECT_TRUE(probe.total_memory_bytes().has_value());  // from sysconf
}

TEST(LinuxSystemProbe, PowerSourceFromPowerSupplies) {
  using Files = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    // Each pair is a path below class/power_supply and its text. The texts end in a newline, as
    // they do in sysfs, so the reader has to cope with it.
    Files files;
    PowerSource source;
    std::optional<std::uint8_t> percent;
  };
  // An online mains or USB supply gives kAc whatever the battery says, and a full battery counts
  // as kAc even with no mains entry. A battery of scope Device belongs to a peripheral and gives
  // neither source nor percentage. An unreadable capacity loses the percentage but not the source.
  const Case cases[] = {
      {"no supplies", {}, PowerSource::kUnknown, std::nullopt},
      {"mains online with battery",
       {{"AC/type", "Mains\n"}, {"AC/online", "1\n"}, {"BAT0/type", "Battery\n"},
        {"BAT0/status", "Charging\n"}, {"BAT0/capacity", "55\n"}},
       PowerSource::kAc, 55},
      {"on battery",
       {{"AC/type", "Mains\n"}, {"AC/online", "0\n"}, {"BAT0/type", "Battery\n"},
        {"BAT0/status", "Discharging\n"}, {"BAT0/capacity", "40\n"}},
       PowerSource::kBattery, 40},
      {"battery full without mains entry",
       {{"BAT1/type", "Battery\n"}, {"BAT1/status", "Full\n"}, {"BAT1/capacity", "100\n"}},
       PowerSource::kAc, 100},
      {"usb supply online", {{"usb/type", "USB\n"}, {"usb/online", "1\n"}}, PowerSource::kAc,
       std::nullopt},
      {"only a mouse battery",
       {{"hid/type", "Battery\n"}, {"hid/scope", "Device\n"}, {"hid/status", "Discharging\n"},
        {"hid/capacity", "10\n"}},
       PowerSource::kUnknown, std::nullopt},
      {"unreadable capacity",
       {{"BAT0/type", "Battery\n"}, {"BAT0/status", "Discharging\n"}, {"BAT0/capacity", "n/a\n"}},
       PowerSource::kBattery, std::nullopt},
  };
  for (const auto& c : cases) {
    ScratchTree sys;
    // The directory is made even when there are no files, so the first case tests an empty
    // directory and not a missing one. A new tree per case keeps supplies from carrying over.
    std::filesystem::create_directories(sys.root() / "class" / "power_supply");
    for (const auto& [file, text] : c.files) sys.write("class/power_supply/" + file, text);
    LinuxSystemProbe probe(sys.root(), sys.root());
    PowerStatus status = probe.power_status();
    EXPECT_EQ(status.source, c.source) << c.name;
    EXPECT_EQ(status.battery_percent, c.percent) << c.name;
  }
}

TEST(FakeCommandRunner, AnswersByExactArgumentVector) {
  FakeCommandRunner runner;
  runner.set_output({"sysctl", "-n", "hw.memsize"}, "17179869184\n");
  // The trailing arguments are the exit code and the text on standard error. When they are left
  // out, as above, the run counts as a success.
  runner.set_output({"pmset", "-g", "batt"}, "", 1, "not supported");
  runner.set_failure({"system_profiler", "SPDisplaysDataType"},
                     Error("timed out", ErrorKind::kTimeout));

  auto memsize = runner.run({"sysctl", "-n", "hw.memsize"}, 5s);
  ASSERT_TRUE(memsize.has_value());
  EXPECT_TRUE(memsize->success());
  EXPECT_EQ(memsize->stdout_data, "17179869184\n");

  // A non-zero exit is still a result that can be inspected; an error is kept for runs that gave
  // no result, such as the timeout below.
  auto batt = runner.run({"pmset", "-g", "batt"}, 5s);
  ASSERT_TRUE(batt.has_value());
  EXPECT_EQ(batt->status.code(), 1);
  EXPECT_EQ(batt->stderr_data, "not supported");

  auto profiler = runner.run({"system_profiler", "SPDisplaysDataType"}, 5s);
  ASSERT_FALSE(profiler.has_value());
  EXPECT_TRUE(profiler.error().is(ErrorKind::kTimeout));

  // This differs from a prepared command in the last argument alone, which shows that there is no
  // prefix matching.
  auto unknown = runner.run({"sysctl", "-n", "hw.optional.ane"}, 5s);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().is(ErrorKind::kNotFound));

  // The log holds unanswered and failing runs as well as successful ones, in call order, so the
  // unknown command sits at index 3.
  EXPECT_EQ(runner.calls().size(), 4u);
  EXPECT_EQ(runner.calls()[3], (std::vector<std::string>{"sysctl", "-n", "hw.optional.ane"}));
}

TEST(SystemCommandRunner, RunsRealCommands) {
  SystemCommandRunner runner;
  auto failed = runner.run({testing::probe_tool(), "exit", "3", "oops"}, 60s);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->status.code(), 3);
  EXPECT_EQ(failed->stderr_data, "oops");

  auto missing = runner.run({"zarvo-not-installed-anywhere", "-g"}, 60s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ErrorKind::kNotFound));

  // The probe would sleep for a minute, so the error can come only from the 50 ms limit.
  auto slow = runner.run({testing::probe_tool(), "sleep", "60"}, 50ms);
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(slow.error().is(ErrorKind::kTimeout));

  // With no program name there is nothing to run, and this too is reported as an error.
  EXPECT_FALSE(runner.run({}, 1s).has_value());
}

}  // namespace
}  // namespace zarvo::platform::system
