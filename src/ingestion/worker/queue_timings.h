// The lease, heartbeat and loop periods of the queue worker. The defaults are
// the product's; tests shorten them and drive them with a manual clock.
#pragma once

#include <chrono>
#include <cstdint>

namespace zarvo::ingestion::worker {

struct QueueTimings {
  std::int64_t lease_secs = 120;
  std::chrono::milliseconds heartbeat_period{30'000};
  std::chrono::milliseconds heartbeat_retry{5'000};
  std::chrono::milliseconds lease_poll{250};
  std::chrono::milliseconds stale_recovery_period{30'000};
  std::chrono::milliseconds stats_period{10'000};
  std::chrono::milliseconds repair_period{60'000};
  std::chrono::milliseconds battery_notice_period{120'000};
  std::chrono::milliseconds idle_wait{10'000};
  std::chrono::milliseconds busy_wait{2'000};
  std::int64_t retry_cap_secs = 300;
  // For stale-lease recovery; 0 requeues at once.
  std::int64_t stale_retry_cap_secs = 300;
};

}  // namespace zarvo::ingestion::worker
