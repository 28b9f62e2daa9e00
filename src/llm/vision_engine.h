// The vision-language engine: a GGUF model (with its projector) served by one
// llama-server child on 127.0.0.1, started on the first description request
// and described to through its chat-completions endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/model_lock.h"
#include "ai/unloadable_engine.h"
#include "base/result.h"
#include "image/image.h"
#include "llm/server_child.h"
#include "llm/server_ready.h"
#include "platform/shell/app_handle.h"

namespace zarvo::llm {

struct VisionStatus {
  std::string warm_state;  // "cold", "warming" or "hot"
  std::optional<std::string> loaded_model;
  std::optional<std::string> cold_start_reason;
  bool is_running = false;
};

struct VisionRequestOptions {
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::uint32_t max_image_side = 384;
};

// Waits the engine uses; the defaults are the production values.
struct VisionTimings {
  ReadinessPollOptions readiness{};
  std::chrono::milliseconds health_limit{15000};
  std::chrono::milliseconds stop_grace{1200};
  std::chrono::milliseconds request_limit{120000};
  std::chrono::milliseconds retry_pause{1000};
};

// The 18 launch arguments of a vision server.
std::vector<std::string> build_llama_server_launch_args(const std::filesystem::path& model_path,
                                                        std::uint16_t port,
                                                        std::string_view batch,
                                                        std::string_view ctx,
                                                        std::string_view parallel);

// Black, or not an image at all: the sampled mean luma is below 8.
bool is_black_frame(std::span<const std::uint8_t> bytes);
// The same test on an image already decoded, for callers that need its
// pixels too and would otherwise decode it twice.
bool is_black_image(const image::Image& decoded);

// Appends {"text": prompt, "type": "text"}.
void append_vision_text_prompt_part(nlohmann::json& parts, std::string_view prompt);

// The chat-completions body (keys sorted) for these content parts.
std::string build_vision_request_body(const nlohmann::json& parts,
                                      const VisionRequestOptions& options);

// The content parts for `images` (black or undecodable -> "[Black screen]",
// larger than `max_image_side` -> scaled JPEG q75) followed by the prompt.
nlohmann::json build_vision_content_parts(const std::vector<std::vector<std::uint8_t>>& images,
                                          std::string_view prompt, std::uint32_t max_image_side);

class VisionEngine final : public ai::UnloadableEngine {
 public:
  VisionEngine(std::optional<platform::shell::AppHandle> app, ai::ModelLock model_lock,
               VisionTimings timings = {});
  ~VisionEngine() override;
  VisionEngine(const VisionEngine&) = delete;
  VisionEngine& operator=(const VisionEngine&) = delete;

  // Chooses the model (a .gguf file, or a folder holding one) and the
  // projector beside it; a different model stops the running child.
  Status load_model(std::string_view path);
  // Stops the child (if any) and clears the server cells; keeps the model.
  void unload_model();
  bool is_available() const;
  bool is_loaded() const override;
  VisionStatus status() const;
  std::string server_ready_state_summary() const;
  void unregister_vision_pid(std::uint32_t pid) const;

  // The port of a server for the current model that answered its health
  // request, starting one when needed. Blocks until ready or failed. Every
  // request to it carries the child's key (see ServerEndpoint).
  Result<std::uint16_t> ensure_server_running();

  // One chat-completions request for `images` and `prompt`; the answer text
  // as a one-element list. Holds the model lock for the whole call.
  Result<std::vector<std::string>> describe_images_from_memory(
      std::vector<std::vector<std::uint8_t>> images, std::string_view prompt,
      std::optional<VisionRequestOptions> options = std::nullopt);

  Status unload() override {
    unload_model();
    return ok();
  }

  // Tests: the current model and projector.
  std::optional<std::filesystem::path> model_path() const;
  std::optional<std::filesystem::path> mmproj_path() const;

 private:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) const;
  void stop_recorded_child(const std::shared_ptr<ServerChild>& child) const;
  void on_child_exit(const std::shared_ptr<ServerChild>& child);
  // The pid of the current child, 0 when there is none.
  pid_t recorded_child_pid() const;
  // The port and key of a healthy server, starting one when needed.
  Result<ServerEndpoint> ensure_server_endpoint();
  Result<ServerEndpoint> start_server();

  const std::optional<platform::shell::AppHandle> app_;
  const ai::ModelLock model_lock_;
  const VisionTimings timings_;

  // Lock order: pid_mu_ first; every other cell is locked alone.
  mutable std::mutex pid_mu_;
  std::shared_ptr<ServerChild> child_;  // guarded by pid_mu_ (the pid cell)
  mutable std::mutex port_mu_;
  std::optional<std::uint16_t> port_;  // guarded by port_mu_
  std::string api_key_;                // guarded by port_mu_: the key of the child on port_
  mutable std::mutex model_mu_;
  std::optional<std::filesystem::path> model_path_;  // guarded by model_mu_
  mutable std::mutex mmproj_mu_;
  std::optional<std::filesystem::path> mmproj_path_;  // guarded by mmproj_mu_
  mutable std::mutex ready_mu_;
  std::shared_ptr<ServerReadyState> ready_;  // guarded by ready_mu_
  mutable std::mutex available_mu_;
  bool available_ = true;  // guarded by available_mu_
  mutable std::mutex reason_mu_;
  std::optional<std::string> last_cold_start_reason_;  // guarded by reason_mu_

  // Serialises whole server starts.
  std::mutex start_mu_;
  // Declared last so it is destroyed first: stopping the children runs
  // their exit watchers, which still touch the cells above.
  ServerChildren children_;
};

}  // namespace zarvo::llm
