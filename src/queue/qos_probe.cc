/*
 * Gathers power, battery, Low Power Mode and thermal facts into one QosProbeReading. PmsetQosProbe
 * runs the tool twice and passes its text to the parsers, while SystemQosProbe copies the values a
 * SystemProbe reports. PmsetQosProbe reports no error for a failed run: the fields which that run
 * would have filled keep their defaults.
 */
#include "queue/qos_probe.h"

#include <chrono>
#include <sstream>

#include "base/ascii.h"
#include "base/unicode.h"
#include "queue/setting_text.h"

namespace zarvo::queue {
namespace {

using platform::system::PowerSource;
using platform::system::ThermalState;

// pmset answers at once; the limit only guards against a hung tool.
constexpr std::chrono::seconds kPmsetLimit{10};

// Takes one optional '+' and then one to three digits: "+87" gives 87, while "256" and the
// four-digit "0100" give none. The length limit keeps the sum at 999 or less, so it cannot
// overflow before the test against 255.
std::optional<std::uint8_t> parse_u8(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

}  // namespace

PowerSource parse_pmset_power_source(std::string_view batt_output) {
  const std::string lower = base::to_ascii_lower(batt_output);
  // Mains power is tested first, so it wins when a text holds both phrases.
  if (lower.find("ac power") != std::string::npos) return PowerSource::kAc;
  if (lower.find("battery power") != std::string::npos) return PowerSource::kBattery;
  return PowerSource::kUnknown;
}

std::optional<std::uint8_t> parse_pmset_battery_percent(std::string_view batt_output) {
  std::istringstream pieces{std::string(batt_output)};
  for (std::string piece; pieces >> piece;) {
    while (!piece.empty() && piece.back() == ';') piece.pop_back();
    if (piece.empty() || piece.back() != '%') continue;
    // A piece that ends in '%' but does not parse, such as "300%", is passed over and the search
    // goes on. "87%;" has lost its ';' by now and gives 87; values from 101 to 255 are let through
    // as well.
    if (auto value = parse_u8(std::string_view(piece).substr(0, piece.size() - 1))) return value;
  }
  return std::nullopt;
}

bool parse_pmset_low_power_mode(std::string_view settings_output) {
  std::istringstream lines{std::string(settings_output)};
  for (std::string line; std::getline(lines, line);) {
    // Trimming has to come first, because the two tests below look at the very ends of the line
    // and an indented setting would otherwise be missed.
    const std::string text = trimmed_ascii_lower(line);
    if (text.starts_with("lowpowermode") && text.ends_with("1")) return true;
  }
  return false;
}

std::optional<std::string> run_command_stdout(const platform::system::CommandRunner& runner,
                                              const std::vector<std::string>& args) {
  std::vector<std::string> argv{"pmset"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto output = runner.run(argv, kPmsetLimit);
  if (!output || !output->success()) return std::nullopt;
  return base::from_utf8_lossy(output->stdout_data);
}

QosProbeReading PmsetQosProbe::probe() const {
  QosProbeReading reading;
  if (auto batt = run_command_stdout(runner_, {"-g", "batt"})) {
    reading.power_source = parse_pmset_power_source(*batt);
    reading.battery_percent = parse_pmset_battery_percent(*batt);
  }
  // Independent of the first run: when that one fails, the power source stays unknown and the
  // percentage absent, but Low Power Mode can still be read.
  if (auto settings = run_command_stdout(runner_, {"-g"})) {
    reading.low_power_mode = parse_pmset_low_power_mode(*settings);
  }
  const ThermalState thermal = thermal_.thermal_state();
  // Folds any number above 3 into kUnknown, so later code meets only the known states.
  reading.thermal_state =
      static_cast<std::uint8_t>(thermal) > 3 ? ThermalState::kUnknown : thermal;
  return reading;
}

QosProbeReading SystemQosProbe::probe() const {
  const platform::system::PowerStatus power = system_.power_status();
  QosProbeReading reading;
  reading.power_source = power.source;
  reading.battery_percent = power.battery_percent;
  reading.low_power_mode = system_.low_power_mode();
  reading.thermal_state = system_.thermal_state();
  return reading;
}

}  // namespace zarvo::queue
