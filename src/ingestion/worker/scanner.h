// The library scanner service the engine holds for its whole life. Scans
// themselves are not run by this system; the service keeps its session table.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "db/pool.h"
#include "platform/shell/app_handle.h"

namespace zarvo::ingestion::worker {

// The record of one scan.
struct ScannerSession {
  std::string source_id;
};

class Scanner {
 public:
  struct SessionTable {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<ScannerSession>> sessions;  // guarded by mu
  };

  Scanner(std::shared_ptr<db::DbPool> pool, platform::shell::AppHandle app)
      : pool_(std::move(pool)), app_(std::move(app)), table_(std::make_shared<SessionTable>()) {}

  // A holder may keep using a session after it has left the table.
  std::shared_ptr<ScannerSession> session(const std::string& key) const {
    std::lock_guard lock(table_->mu);
    auto it = table_->sessions.find(key);
    return it == table_->sessions.end() ? nullptr : it->second;
  }
  std::size_t session_count() const {
    std::lock_guard lock(table_->mu);
    return table_->sessions.size();
  }

 private:
  std::shared_ptr<db::DbPool> pool_;
  platform::shell::AppHandle app_;
  std::shared_ptr<SessionTable> table_;
};

}  // namespace zarvo::ingestion::worker
