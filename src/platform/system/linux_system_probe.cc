/*
 * Answers memory, CPU and power questions by parsing small text files under the two roots, with
 * sysconf and sched_getaffinity as sources for some values. Nothing is cached, so each call reads
 * the current state. What can't be read or parsed becomes an empty optional, an unknown power
 * source or a fallback value rather than an error.
 */
#include "platform/system/linux_system_probe.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/ascii.h"

namespace zarvo::platform::system {
namespace {

std::optional<std::string> read_trimmed(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  return std::string(base::trim_ascii(buffer.str()));
}

// Accepts only text that is a decimal number from start to end: "97" parses, while "97%", " 97",
// an empty string and a value beyond 64 bits give nothing.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A "Key:   123 kB" line of /proc/meminfo, in bytes.
std::optional<std::uint64_t> meminfo_bytes(const std::filesystem::path& proc_root,
                                           std::string_view key) {
  std::ifstream in(proc_root / "meminfo");
  std::string line;
  while (std::getline(in, line)) {
    std::string_view view(line);
    // The colon must follow the key directly, so a longer key that merely starts with the same
    // text doesn't match.
    if (view.size() <= key.size() || view.substr(0, key.size()) != key ||
        view[key.size()] != ':') {
      continue;
    }
    std::istringstream fields(line.substr(key.size() + 1));
    std::string number;
    std::string unit;
    fields >> number >> unit;
    auto value = parse_u64(number);
    if (!value) return std::nullopt;
    // The kernel's kB means 1024 bytes: "16384 kB" gives 16777216. A number without that unit is
    // taken as bytes.
    return unit == "kB" ? *value * 1024 : *value;
  }
  return std::nullopt;
}

}  // namespace

LinuxSystemProbe::LinuxSystemProbe(std::filesystem::path proc_root, std::filesystem::path sys_root)
    : proc_root_(std::move(proc_root)), sys_root_(std::move(sys_root)) {}

std::optional<std::uint64_t> LinuxSystemProbe::total_memory_bytes() const {
  if (auto total = meminfo_bytes(proc_root_, "MemTotal")) return total;
  // This fallback asks the running kernel and ignores proc_root_, so a prepared tree without
  // MemTotal yields the real machine's memory.
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

std::optional<std::uint64_t> LinuxSystemProbe::available_memory_bytes() const {
  return meminfo_bytes(proc_root_, "MemAvailable");
}

std::size_t LinuxSystemProbe::logical_cpu_count() const {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  // Reached when the mask can't be read, for example because the kernel's mask is larger than
  // cpu_set_t. The final 1 keeps the promise of at least one CPU.
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::size_t>(online) : 1;
}

std::optional<std::size_t> LinuxSystemProbe::physical_cpu_count() const {
  std::ifstream in(proc_root_ / "cpuinfo");
  if (!in) return std::nullopt;
  std::set<std::pair<std::string, std::string>> cores;
  std::string physical_id;
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Cuts the padding before the colon: in "physical id\t: 0" the colon is at index 12 and the
    // last key character at 10, so the key is the first 11 characters.
    std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
    // Skips the colon and the space after it. The min is needed for lines that end at the colon,
    // where substr would otherwise throw for a start past the end.
    std::string value = line.substr(std::min(line.size(), colon + 2));
    if (key == "physical id") physical_id = value;
    // Hyper-threads of one core repeat the same pair and collapse in the set, while core 0 of two
    // sockets stays two entries. The pair uses the last physical id seen, so that line has to come
    // before the core id.
    if (key == "core id") cores.emplace(physical_id, value);
  }
  if (cores.empty()) return std::nullopt;
  return cores.size();
}

PowerStatus LinuxSystemProbe::power_status() const {
  PowerStatus status;
  std::error_code ec;
  std::filesystem::directory_iterator it(sys_root_ / "class" / "power_supply", ec);
  if (ec) return status;
  bool external_online = false;
  bool have_battery = false;
  std::optional<std::string> battery_state;
  std::vector<std::filesystem::path> supplies;
  for (const auto& entry : it) supplies.push_back(entry.path());
  // Directory order is unspecified; sorting makes the choice of the first system battery
  // repeatable.
  std::sort(supplies.begin(), supplies.end());
  for (const auto& supply : supplies) {
    std::string type = read_trimmed(supply / "type").value_or("");
    if (type != "Battery") {
      // A missing file gives an empty optional, which doesn't equal "1", so a supply without a
      // readable online value counts as offline.
      if (read_trimmed(supply / "online") == "1") external_online = true;
      continue;
    }
    // Batteries of mice and keyboards report scope "Device".
    if (read_trimmed(supply / "scope") == "Device" || have_battery) continue;
    have_battery = true;
    battery_state = read_trimmed(supply / "status");
    if (auto capacity = read_trimmed(supply / "capacity")) {
      if (auto value = parse_u64(*capacity)) {
        status.battery_percent = static_cast<std::uint8_t>(std::min<std::uint64_t>(*value, 100));
      }
    }
  }
  // An online external supply decides before the battery's own state. A battery state outside the
  // listed ones leaves the source unknown.
  if (external_online) {
    status.source = PowerSource::kAc;
  } else if (battery_state == "Discharging") {
    status.source = PowerSource::kBattery;
  } else if (battery_state == "Charging" || battery_state == "Full" ||
             battery_state == "Not charging") {
    status.source = PowerSource::kAc;
  }
  return status;
}

}  // namespace zarvo::platform::system
