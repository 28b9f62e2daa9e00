/*
 * Keeps one table from request key to cancel token, shared by the whole process and guarded by its
 * mutex. Registering a key cancels and replaces the token already there, and unregistering
 * compares tokens before it erases.
 */
#include "static_scan/registry.h"

#include <mutex>
#include <unordered_map>

#include "base/unicode.h"

namespace zarvo::static_scan {
namespace {

struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, concurrency::CancelToken> tokens;  // guarded by mu
};

Registry& registry() {
  // Never deleted, so a scan thread still running at process exit finds a live mutex and map.
  static Registry* r = new Registry();  // lives as long as the process
  return *r;
}

}  // namespace

Error static_camera_scan_cancelled_error() {
  return Error(std::string(kStaticScanCancelledMessage), ErrorKind::kCancelled);
}

std::optional<std::string> normalize_request_key(std::optional<std::string_view> key) {
  if (!key) return std::nullopt;
  std::string_view trimmed = base::trim(*key);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

concurrency::CancelToken register_static_camera_scan_cancellation(std::string key) {
  concurrency::CancelToken token;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto [it, inserted] = r.tokens.try_emplace(std::move(key), token);
  // try_emplace leaves an existing entry untouched, so the older token is still there to cancel.
  // The cancel must come before the assignment, which drops the map's hold on that token.
  if (!inserted) {
    it->second.cancel();
    it->second = token;
  }
  return token;
}

void unregister_static_camera_scan_cancellation(std::string_view key,
                                                const concurrency::CancelToken& token) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.tokens.find(std::string(key));
  if (it != r.tokens.end() && it->second == token) r.tokens.erase(it);
}

bool static_camera_scan_registered(std::string_view key) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.tokens.contains(std::string(key));
}

}  // namespace zarvo::static_scan
