// A scripted job runner: each video's run is a function of its cancel token,
// so a test can make a job succeed, fail with a chosen text or block until
// it is cancelled.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "concurrency/cancel_token.h"
#include "ingestion/worker/job_runner.h"

namespace zarvo::ingestion::worker::testing {

class FakeRunner final : public IngestionJobRunner {
 public:
  using Script =
      std::function<Status(const std::string& video_id, const concurrency::CancelToken& cancel)>;

  void script(const std::string& video_id, Script script) {
    std::lock_guard lock(mu_);
    scripts_[video_id] = std::move(script);
  }

  Status run_local_pipeline_with_bundle_import(std::string_view video_id, std::string_view,
                                               const records::IngestionOptions&, bool) override {
    Script script;
    concurrency::CancelToken token;
    {
      std::lock_guard lock(mu_);
      runs_.emplace_back(video_id);
      tokens_[std::string(video_id)] = token;
      auto it = scripts_.find(std::string(video_id));
      if (it != scripts_.end()) script = it->second;
    }
    {
      std::lock_guard lock(mu_);
      ++running_[std::string(video_id)];
    }
    Status result = script ? script(std::string(video_id), token) : ok();
    std::lock_guard lock(mu_);
    if (--running_[std::string(video_id)] == 0) running_.erase(std::string(video_id));
    return result;
  }

  bool has_running_job(std::string_view video_id) const override {
    std::lock_guard lock(mu_);
    return running_.contains(std::string(video_id));
  }

  void cancel_job(std::string_view video_id) override {
    std::lock_guard lock(mu_);
    cancels_.emplace_back(video_id);
    auto it = tokens_.find(std::string(video_id));
    if (it != tokens_.end()) it->second.cancel();
  }

  std::vector<std::string> runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }
  std::vector<std::string> cancels() {
    std::lock_guard lock(mu_);
    return cancels_;
  }

  // A script that waits for cancellation and ends as a cancelled run does.
  static Status block_until_cancelled(const concurrency::CancelToken& cancel) {
    cancel.wait();
    return make_error("Canceled by user");
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, int> running_;                      // guarded by mu_
  std::map<std::string, Script> scripts_;                   // guarded by mu_
  std::map<std::string, concurrency::CancelToken> tokens_;  // guarded by mu_
  std::vector<std::string> runs_;                           // guarded by mu_
  std::vector<std::string> cancels_;                        // guarded by mu_
};

}  // namespace zarvo::ingestion::worker::testing
