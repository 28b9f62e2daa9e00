// The three events the model store sends to the user interface, and the
// progress receiver that turns a hub fetch into throttled progress events.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "concurrency/clock.h"
#include "model_store/hub_client.h"
#include "platform/shell/app_handle.h"

namespace zarvo::model_store {

inline constexpr std::string_view kProvisioningStatusEvent = "provisioning-status";
inline constexpr std::string_view kDownloadProgressEvent = "provisioning-download-progress";
inline constexpr std::string_view kModelLoadingProgressEvent = "model-loading-progress";

// Progress events come at least this many bytes apart, except the first, the
// last and those sent while the total is unknown.
inline constexpr std::uint64_t kProgressEventStepBytes = 51200;

// Each sender does nothing without an application handle; a failed delivery
// is logged and otherwise ignored.
void emit_provisioning_status(const std::optional<platform::shell::AppHandle>& app,
                              std::string_view file_name, std::string_view status,
                              std::optional<std::string_view> error = std::nullopt,
                              std::optional<std::uint32_t> attempt = std::nullopt,
                              std::optional<std::uint64_t> next_retry_delay_sec = std::nullopt);
void emit_download_progress(const std::optional<platform::shell::AppHandle>& app,
                            std::string_view file_name, std::uint64_t downloaded,
                            std::uint64_t total);
void emit_model_loading_progress(const std::optional<platform::shell::AppHandle>& app,
                                 std::string_view file_name, std::string_view status,
                                 std::optional<double> percentage);

// Copies share one progress state, so the parallel writers of one fetch
// count into the same totals.
class HfHubProgressEmitter final : public HubProgress {
 public:
  HfHubProgressEmitter(std::optional<platform::shell::AppHandle> app, std::string file_name,
                       std::shared_ptr<const concurrency::Clock> clock);

  void init(std::uint64_t total) override;
  void update(std::uint64_t bytes) override;
  void finish() override;

  // The instant of the last progress (creation, init or update).
  concurrency::Clock::TimePoint last_progress() const;

 private:
  struct State {
    std::mutex mu;
    // guarded by mu
    std::uint64_t total = 0;
    std::uint64_t downloaded = 0;
    std::uint64_t last_event = 0;
    concurrency::Clock::TimePoint last_progress;
  };

  void emit(std::uint64_t downloaded, std::uint64_t total) const;

  std::optional<platform::shell::AppHandle> app_;
  std::string file_name_;
  std::shared_ptr<const concurrency::Clock> clock_;
  std::shared_ptr<State> state_;
};

}  // namespace zarvo::model_store
