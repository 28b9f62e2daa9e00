/*
 * Keeps mode, profile and custom limits in three separate cells, each a function-local static with
 * its own lock, behind free getters and setters. No lock spans two cells, so a caller that reads
 * the mode and then the settings may see a concurrent change in one and not the other.
 */
#include "runtime/performance_state.h"

#include <mutex>
#include <shared_mutex>

namespace zarvo::runtime {
namespace {

// One value behind its own reader-writer lock; readers copy it out.
template <typename T>
class Guarded {
 public:
  explicit Guarded(T value) : value_(value) {}
  // The returned copy is made before the lock is released, so a reader never sees a half-written
  // settings struct.
  T get() const {
    std::shared_lock lock(mu_);
    return value_;
  }
  void set(const T& value) {
    std::unique_lock lock(mu_);
    value_ = value;
  }

 private:
  mutable std::shared_mutex mu_;
  T value_;
};

Guarded<PerformanceMode>& mode_cell() {
  static Guarded<PerformanceMode> cell(PerformanceMode::kPreset);
  return cell;
}
Guarded<PerformanceProfile>& profile_cell() {
  static Guarded<PerformanceProfile> cell(PerformanceProfile::kBalanced);
  return cell;
}
Guarded<CustomPerformanceSettings>& custom_cell() {
  static Guarded<CustomPerformanceSettings> cell(CustomPerformanceSettings{});
  return cell;
}

}  // namespace

PerformanceMode get_performance_mode() { return mode_cell().get(); }
PerformanceProfile get_performance_profile() { return profile_cell().get(); }
CustomPerformanceSettings get_custom_performance_settings() { return custom_cell().get(); }

void set_performance_mode(PerformanceMode mode) { mode_cell().set(mode); }
void set_performance_profile(PerformanceProfile profile) { profile_cell().set(profile); }
void set_custom_performance_settings(const CustomPerformanceSettings& settings) {
  custom_cell().set(settings);
}

}  // namespace zarvo::runtime
