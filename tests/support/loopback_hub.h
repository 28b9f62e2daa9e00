// A model hub on 127.0.0.1 (ephemeral port) for download tests: serves
// "/{owner}/{name}/resolve/{rev}/{path}" from memory and can be told to fail,
// stall, cut or corrupt its next answers, honours Range and counts every
// request it gets.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zarvo::testing {

class LoopbackHub {
 public:
  enum class Mode {
    kNormal,
    kFail,      // 500
    kStall,     // headers, then nothing until released
    kTruncate,  // half the body under the full Content-Length, then the connection closes
    kCorrupt,   // one byte changed
    kLongLength,  // Content-Length larger than the body
  };

  LoopbackHub() {
    server_.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      serve(req, res);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    EXPECT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 500 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~LoopbackHub() {
    release_stalls();
    server_.stop();
    thread_.join();
  }
  LoopbackHub(const LoopbackHub&) = delete;
  LoopbackHub& operator=(const LoopbackHub&) = delete;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // `path` without the leading "/": "owner/name/resolve/<rev>/dir/file".
  void put(const std::string& path, std::string content) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(content);
  }
  // The next answers, in order; after them every answer is normal.
  void plan(std::vector<Mode> modes) {
    std::lock_guard lock(mu_);
    plan_.assign(modes.begin(), modes.end());
  }
  void set_corrupt_always(bool corrupt) { corrupt_always_ = corrupt; }

  int requests() const { return requests_; }
  int requests_for(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
  }
  // The Range header of every request ("" when none), in arrival order.
  std::vector<std::string> ranges() const {
    std::lock_guard lock(mu_);
    return ranges_;
  }
  int stalled_now() const { return stalled_; }
  bool wait_for_stalled(int n) const {
    for (int i = 0; i < 2000; ++i) {
      if (stalled_ >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  void release_stalls() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    ++requests_;
    const std::string path = req.path.substr(1);
    std::string content;
    Mode mode = Mode::kNormal;
    {
      std::lock_guard lock(mu_);
      ++counts_[path];
      ranges_.push_back(req.has_header("Range") ? req.get_header_value("Range") : "");
      if (!plan_.empty()) {
        mode = plan_.front();
        plan_.pop_front();
      }
      auto it = files_.find(path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      content = it->second;
    }
    if (mode == Mode::kFail) {
      res.status = 500;
      res.set_content("hub failure", "text/plain");
      return;
    }
    if (mode == Mode::kCorrupt || corrupt_always_) {
      if (!content.empty()) content[content.size() / 2] ^= 0x5a;
    }
    // cpp-httplib answers Range itself (206 and Content-Range, or 416).
    auto body = std::make_shared<std::string>(std::move(content));
    std::size_t declared = body->size();
    std::size_t sent_limit = body->size();
    if (mode == Mode::kTruncate) sent_limit = body->size() / 2;
    if (mode == Mode::kLongLength) declared = body->size() + 1000;
    res.set_content_provider(
        declared, "application/octet-stream",
        [this, body, mode, sent_limit](std::size_t offset, std::size_t length,
                                       httplib::DataSink& sink) {
          if (mode == Mode::kStall) {
            std::unique_lock lock(mu_);
            ++stalled_;
            cv_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
            --stalled_;
            return false;
          }
          if (offset >= sent_limit) return false;
          const std::size_t n = std::min({length, sent_limit - offset, std::size_t{64 * 1024}});
          return sink.write(body->data() + offset, n);
        });
  }

  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> files_;      // guarded by mu_
  std::map<std::string, int> counts_;             // guarded by mu_
  std::vector<std::string> ranges_;               // guarded by mu_
  std::deque<Mode> plan_;                         // guarded by mu_
  bool released_ = false;                         // guarded by mu_
  std::atomic<int> stalled_{0};
  std::atomic<int> requests_{0};
  std::atomic<bool> corrupt_always_{false};
};

}  // namespace zarvo::testing
