// Text forms of the network-volume autotune: its state and aggressiveness
// names, the boolean setting reader, the time-out test of an error message,
// and the wall clock its rows are stamped with.
#pragma once

#include <cstdint>
#include <string_view>

namespace zarvo::queue {

enum class NasAutotuneAggressiveness : std::uint8_t { kConservative, kBalanced, kAggressive };
enum class NasAutotuneState : std::uint8_t { kRampUp, kSteady, kBackoff, kRecovery };

std::string_view text_of(NasAutotuneState state);  // "ramp_up", "steady", ...
std::string_view text_of(NasAutotuneAggressiveness aggressiveness);

// Trimmed, any letter case; unknown texts give RampUp / Balanced.
NasAutotuneState parse_nas_autotune_state(std::string_view text);
NasAutotuneAggressiveness parse_nas_autotune_aggressiveness(std::string_view text);

// "1", "on", "yes", "true" (trimmed, any case); everything else false.
bool parse_boolish(std::string_view text);

// Mentions "timeout", "timed out", "deadline exceeded" or "operation
// canceled by timeout", in any letter case.
bool is_timeout_error_message(std::string_view message);

}  // namespace zarvo::queue
