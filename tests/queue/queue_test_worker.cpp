// A queue worker process for the crash and concurrency tests: it recovers
// stale leases, claims jobs and completes them until no active job is left,
// logging each step to a file. In crash mode it kills itself (SIGKILL) at
// random points while it holds a lease; in exclusive mode it proves, with a
// marker file created O_EXCL per held job, that no one else holds its job.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "db/runtime.h"
#include "db/state.h"
#include "db/writer.h"
#include "queue/ingestion_queue_store.h"

namespace {

using zarvo::records::QueueFailureDisposition;
using zarvo::queue::IngestionQueueStore;
namespace db = zarvo::db;

struct Options {
  std::string db_path;
  std::string owner;
  std::string log_path;
  std::string holders_dir;  // exclusive mode when set
  std::int64_t lease_secs = 1;
  unsigned seed = 1;
  int crash_percent = 0;  // chance of dying at each crash point
  int retry_percent = 0;  // chance of a retryable failure instead of success
};

Options parse(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  Options o;
  o.db_path = args["--db"];
  o.owner = args["--owner"];
  o.log_path = args["--log"];
  o.holders_dir = args["--holders"];
  if (args.count("--lease")) o.lease_secs = std::stoll(args["--lease"]);
  if (args.count("--seed")) o.seed = static_cast<unsigned>(std::stoul(args["--seed"]));
  if (args.count("--crash-percent")) o.crash_percent = std::stoi(args["--crash-percent"]);
  if (args.count("--retry-percent")) o.retry_percent = std::stoi(args["--retry-percent"]);
  return o;
}

// Only the queue's own statements run here, so the start-up jobs of a full
// opening are skipped; the connections get the library's settings.
zarvo::Result<db::DbState> open_database(const std::string& path) {
  ZARVO_ASSIGN_OR_RETURN(auto read, db::DbPool::create(path, db::library_connection_options(),
                                                       db::library_pool_options(1)));
  ZARVO_ASSIGN_OR_RETURN(auto write, db::DbPool::create(path, db::library_connection_options(),
                                                        db::library_pool_options(1)));
  ZARVO_ASSIGN_OR_RETURN(auto writer, db::DbWriter::start(write));
  db::DbWriterHandle handle = writer.handle();
  db::DbState state;
  state.set_runtime(
      db::DbRuntime{std::move(read), std::move(write), std::move(handle), std::move(writer)});
  return state;
}

class Worker {
 public:
  Worker(Options options, db::DbState state)
      : o_(std::move(options)), db_(state), store_(state), rng_(o_.seed) {
    log_fd_ = ::open(o_.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  }

  int run() {
    for (;;) {
      if (auto recovered = store_.recover_stale_jobs(0); !recovered) {
        return fail("recover", recovered.error().message());
      }
      auto claimed = store_.claim_next_job(o_.owner, o_.lease_secs);
      if (!claimed) return fail("claim", claimed.error().message());
      if (!*claimed) {
        auto active = db_.read_pool().fetch_scalar<std::int64_t>(
            "SELECT COUNT(*) FROM ingestion_jobs "
            "WHERE state IN ('queued', 'leased', 'running', 'paused')");
        if (!active) return fail("count", active.error().message());
        if (*active == 0) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      if (int rc = process((*claimed)->job.id); rc != 0) return rc;
    }
  }

 private:
  int process(const std::string& id) {
    log("claim " + id);
    maybe_die();
    auto running = store_.mark_running(id, o_.owner);
    if (!running) return fail("mark_running", running.error().message());
    if (!*running) return 0;  // lost to recovery already
    maybe_die();
    if (!o_.holders_dir.empty() && !hold(id)) return 3;
    std::this_thread::sleep_for(std::chrono::microseconds(rng_() % 3000));
    auto beat = store_.heartbeat(id, o_.owner, o_.lease_secs);
    if (!beat) return fail("heartbeat", beat.error().message());
    maybe_die();
    if (!o_.holders_dir.empty()) release(id);
    if (percent() < o_.retry_percent) {
      auto settled = store_.mark_failed_or_retry(id, o_.owner, "transient network hiccup", 1,
                                                 QueueFailureDisposition::kRetryable);
      // Refused when the lease was lost meanwhile: the job is someone else's.
      if (settled) log("retry " + id);
      return 0;
    }
    auto done = store_.mark_succeeded(id, o_.owner);
    if (!done) return fail("mark_succeeded", done.error().message());
    log("settled " + id);
    return 0;
  }

  bool hold(const std::string& id) {
    const std::string marker = o_.holders_dir + "/" + id;
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
      log("overlap " + id);
      return false;
    }
    ::close(fd);
    return true;
  }
  void release(const std::string& id) { ::unlink((o_.holders_dir + "/" + id).c_str()); }

  int percent() { return static_cast<int>(rng_() % 100); }
  void maybe_die() {
    if (percent() < o_.crash_percent) {
      log("die");
      ::kill(::getpid(), SIGKILL);
    }
  }
  void log(const std::string& line) {
    std::string text = line + "\n";
    (void)!::write(log_fd_, text.data(), text.size());
  }
  int fail(const char* step, const std::string& message) {
    log(fmt::format("error {} {}", step, message));
    return 2;
  }

  Options o_;
  db::DbState db_;
  IngestionQueueStore store_;
  std::mt19937 rng_;
  int log_fd_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  auto state = open_database(options.db_path);
  if (!state) {
    std::fprintf(stderr, "open failed: %s\n", state.error().message().c_str());
    return 2;
  }
  return Worker(options, *state).run();
}
