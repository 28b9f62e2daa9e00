/*
 * Maps the autotune's enum values to lower-case words and back, and reads loosely typed settings
 * and error messages. The parsers normalise the text first and then compare whole words, so each
 * word that text_of gives reads back as the same value. A text that matches nothing ends in a
 * default, not an error.
 */
#include "queue/nas_autotune_text.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "base/ascii.h"
#include "base/time.h"
#include "queue/setting_text.h"

namespace zarvo::queue {

std::string_view text_of(NasAutotuneState state) {
  switch (state) {
    case NasAutotuneState::kRampUp:
      return "ramp_up";
    case NasAutotuneState::kSteady:
      return "steady";
    case NasAutotuneState::kBackoff:
      return "backoff";
    case NasAutotuneState::kRecovery:
      return "recovery";
  }
  // Reached only by a value outside the four enumerators, such as a number cast to the enum; it
  // falls back to the parser's default.
  return "ramp_up";
}

std::string_view text_of(NasAutotuneAggressiveness aggressiveness) {
  switch (aggressiveness) {
    case NasAutotuneAggressiveness::kConservative:
      return "conservative";
    case NasAutotuneAggressiveness::kBalanced:
      return "balanced";
    case NasAutotuneAggressiveness::kAggressive:
      return "aggressive";
  }
  return "balanced";
}

NasAutotuneState parse_nas_autotune_state(std::string_view text) {
  const std::string state = trimmed_ascii_lower(text);
  if (state == "steady") return NasAutotuneState::kSteady;
  if (state == "backoff") return NasAutotuneState::kBackoff;
  if (state == "recovery") return NasAutotuneState::kRecovery;
  // "ramp_up" has no test of its own: it arrives here along with empty and unknown texts, so a
  // caller cannot tell them apart.
  return NasAutotuneState::kRampUp;
}

NasAutotuneAggressiveness parse_nas_autotune_aggressiveness(std::string_view text) {
  const std::string value = trimmed_ascii_lower(text);
  if (value == "conservative") return NasAutotuneAggressiveness::kConservative;
  if (value == "aggressive") return NasAutotuneAggressiveness::kAggressive;
  return NasAutotuneAggressiveness::kBalanced;
}

bool parse_boolish(std::string_view text) {
  const std::string value = trimmed_ascii_lower(text);
  return value == "1" || value == "on" || value == "yes" || value == "true";
}

bool is_timeout_error_message(std::string_view message) {
  const std::string lower = base::to_ascii_lower(message);
  for (std::string_view needle :
       {"timeout", "timed out", "deadline exceeded", "operation canceled by timeout"}) {
    // A plain substring search: "Request Timed Out after 5 s" matches through "timed out".
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}


}  // namespace zarvo::queue
