// The state every copy of a ModelManager shares (private to the store).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "concurrency/cancel_token.h"
#include "model_store/model_manager.h"

namespace zarvo::model_store {

constexpr std::string_view kManagerLogTarget = "zarvo::model_store::manager";

struct ModelManager::Shared {
  // Lock order: tokens_mu, then active_mu (only while claiming a transfer).
  // The others are always taken alone; none is held across a wait.
  std::mutex tokens_mu;
  std::map<std::string, concurrency::CancelToken, std::less<>> download_tokens;  // guarded by tokens_mu

  std::mutex active_mu;
  std::set<std::string, std::less<>> active_downloads;  // guarded by active_mu

  std::mutex verified_mu;
  std::set<std::string, std::less<>> verified_files;  // guarded by verified_mu

  // Targets this process swapped into place itself: a digest mismatch on
  // one of them is a bad copy and is deleted, where a file found on disk is
  // only set aside.
  std::mutex downloaded_mu;
  std::set<std::string, std::less<>> downloaded_files;  // guarded by downloaded_mu
  // The digest of a just swapped-in target, taken from the bytes as they
  // arrived; the owner of the transfer checks it instead of reading the
  // file again, and removes the entry.
  std::map<std::string, std::string, std::less<>> arrival_digests;  // guarded by downloaded_mu

  std::atomic<bool> models_workspace_scoped{false};
};

}  // namespace zarvo::model_store
