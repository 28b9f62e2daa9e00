// The evaluation programs' start-up hardware probe: picks the execution lane
// once per process and records it as the process-wide HAL status.
#pragma once

#include "ai/hardware/hal_status.h"

namespace zarvo::eval {

// Stores the probed status (stamped with the time of storing) and returns it
// unstamped (probedAtUnixMs 0). A failed step only selects the next lane.
ai::hardware::HalProbeStatus run_startup_probe();

}  // namespace zarvo::eval
