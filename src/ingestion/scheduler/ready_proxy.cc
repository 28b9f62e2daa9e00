/*
 * Finds a proxy video that a job can use and stages it in the job's outputs.
 * resolve_ready_proxy_path tries the already staged file, then the database records, then the
 * conventional path under the app data directory, and stops at the first that works. Candidates
 * pass through try_stage_ready_proxy_path, which checks validity and age before staging; only a
 * staged file that still looks the same skips this. An empty optional means "try the next source",
 * while an error ends the resolution at once. Rejections are collected for the final error text.
 */
#include "ingestion/scheduler/ready_proxy.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/unicode.h"
#include "db/records/library_reads.h"
#include "ingestion/scheduler/context.h"
#include "media/av_input.h"
#include "media/tool_runner.h"

namespace zarvo::ingestion::scheduler {
namespace {

namespace fs = std::filesystem;

std::string path_text(const fs::path& path) { return media::lossy_utf8(path.native()); }

// What ffprobe needs before it lists a file's streams, done in process: a
// proxy checked after every encode costs no child.
bool probe_reads_media(const fs::path& path) {
  return media::open_local_media(path_text(path), "ready-proxy check could not read the video").has_value();
}

// A row is usable only when marked exactly "ready" with a path that is not
// blank.
bool usable_row(const std::optional<std::string>& path, const std::optional<std::string>& status) {
  // The match is exact: "Ready" or "ready " with a trailing space makes the row unusable.
  if (!path || !status || *status != "ready") return false;
  return !base::trim(*path).empty();
}

}  // namespace

// The cheap file system checks come first, so the media open runs only on a non-empty regular
// file. Status follows symbolic links, so a link to such a file is accepted.
bool is_valid_proxy_artifact(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) return false;
  auto status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  const auto size = fs::file_size(path, ec);
  if (ec || size == 0) return false;
  return probe_reads_media(path);
}

bool is_proxy_fresh_against_source(const fs::path& source, const fs::path& proxy) {
  struct stat source_stat {};
  struct stat proxy_stat {};
  if (::stat(source.c_str(), &source_stat) != 0) return false;
  if (::stat(proxy.c_str(), &proxy_stat) != 0) return false;
  const auto& s = source_stat.st_mtim;
  const auto& p = proxy_stat.st_mtim;
  // Nanoseconds count only within the same second: a proxy at 101 s + 100 ns is newer than a
  // source at 100 s + 900 ns although its nanosecond part is smaller. Equal times count as fresh.
  if (p.tv_sec != s.tv_sec) return p.tv_sec > s.tv_sec;
  return p.tv_nsec >= s.tv_nsec;
}

// Compares neither content nor age, so it suits only a path that was fully checked when it was
// staged.
bool has_staged_proxy_artifact(const fs::path& path, std::optional<std::uint64_t> expected_size) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  const auto size = fs::file_size(path, ec);
  if (ec || size == 0) return false;
  return !expected_size || size == *expected_size;
}

// Returns the path text given back by stage_proxy_artifact, or empty when the file fails a check.
// Staging happens only after both checks pass, so a rejected candidate leaves the outputs as they
// were.
Result<std::optional<std::string>> IngestionContext::try_stage_ready_proxy_path(
    const fs::path& path) const {
  if (!is_valid_proxy_artifact(path) || !is_proxy_fresh_against_source(video_path, path)) {
    return std::optional<std::string>();
  }
  ZARVO_ASSIGN_OR_RETURN(std::string staged, outputs->stage_proxy_artifact(path));
  return std::optional<std::string>(std::move(staged));
}

// The query must take the video id as its one parameter and select the path first and the status
// second, because the columns are read by position. A missing pool, a missing row and an unusable
// row all give empty rather than an error.
Result<std::optional<std::string>> IngestionContext::try_stage_ready_proxy_from_query(
    std::string_view query) const {
  if (!db_pool) return std::optional<std::string>();
  db::DbPool pool = *db_pool;
  ZARVO_ASSIGN_OR_RETURN(auto row, pool.fetch_optional(query, video_id));
  if (!row) return std::optional<std::string>();
  ZARVO_ASSIGN_OR_RETURN(auto stored_path, row->get<std::optional<std::string>>(std::size_t{0}));
  ZARVO_ASSIGN_OR_RETURN(auto stored_status, row->get<std::optional<std::string>>(std::size_t{1}));
  if (!usable_row(stored_path, stored_status)) return std::optional<std::string>();
  return try_stage_ready_proxy_path(*stored_path);  // exactly as stored, untrimmed
}

Result<std::optional<std::string>> IngestionContext::try_stage_ready_proxy_from_any_db_source()
    const {
  if (!db_pool) return std::optional<std::string>();
  db::DbPool pool = *db_pool;
  // The table name is filled in for this pool. If that row is absent, unusable or points to a
  // rejected file, the plain videos table is asked as well.
  const std::string query = db::resolve_videos_read_query(
      pool, "SELECT proxy_path, proxy_status FROM {videos} WHERE id = ?");
  ZARVO_ASSIGN_OR_RETURN(auto found, try_stage_ready_proxy_from_query(query));
  if (found) return found;
  return try_stage_ready_proxy_from_query("SELECT proxy_path, proxy_status FROM videos WHERE id = ?");
}

Result<std::string> IngestionContext::resolve_ready_proxy_path() const {
  std::vector<std::string> attempts;

  if (auto staged = outputs->proxy_path.get()) {
    const auto expected = outputs->proxy_size_bytes.get();
    // The quick way out for repeated calls: an unchanged size is enough, with no media open and no
    // second staging. If the size was 1000 when staged and is 1200 now, the file goes through the
    // full check and is staged again with its present state.
    if (has_staged_proxy_artifact(*staged, expected)) return *staged;
    attempts.push_back(fmt::format("staged output {} rejected (expected_size={})", *staged,
                                   expected ? fmt::format("Some({})", *expected) : "None"));
    ZARVO_ASSIGN_OR_RETURN(auto restaged, try_stage_ready_proxy_path(*staged));
    if (restaged) return std::move(*restaged);
    attempts.push_back(diagnose_proxy_path_rejection(*staged));
  } else {
    attempts.emplace_back("staged output missing from in-memory context");
  }

  // Reached both when nothing was staged and when the staged file was rejected, so a stale staged
  // path does not block the other sources.
  ZARVO_ASSIGN_OR_RETURN(auto recorded, try_stage_ready_proxy_from_any_db_source());
  if (recorded) return std::move(*recorded);
  attempts.emplace_back("database lookup did not yield a stageable ready proxy");

  std::optional<fs::path> data_dir;
  if (app_handle) {
    // A failed directory lookup is not returned as an error; data_dir stays empty and the failure
    // becomes one more line in the attempts.
    if (auto dir = app_handle->app_data_dir()) data_dir = std::move(*dir);
  }
  if (data_dir) {
    const fs::path candidate = *data_dir / "proxies" / (video_id + ".mp4");
    ZARVO_ASSIGN_OR_RETURN(auto conventional, try_stage_ready_proxy_path(candidate));
    if (conventional) return std::move(*conventional);
    attempts.push_back(diagnose_proxy_path_rejection(candidate));
  } else {
    attempts.emplace_back("could not derive deterministic proxy path from app data dir");
  }

  return make_errorf(ErrorKind::kNotFound, "Missing ready proxy video for {}. Resolution attempts: {}",
                     video_id, fmt::join(attempts, " | "));
}

// Repeats the checks of is_valid_proxy_artifact and the age test one at a time to name the first
// that fails. It examines the file anew, so the text describes its state now, which may differ
// from the moment of rejection. The order should stay in step with those checks, or the reason
// named may not be the one that caused the rejection.
std::string IngestionContext::diagnose_proxy_path_rejection(const fs::path& path) const {
  const std::string shown = path_text(path);
  std::error_code ec;
  if (!fs::exists(path, ec)) return fmt::format("{}: file does not exist", shown);
  auto status = fs::status(path, ec);
  if (ec) return fmt::format("{}: metadata read failed: {}", shown, ec.message());
  if (!fs::is_regular_file(status)) return fmt::format("{}: path is not a regular file", shown);
  const auto size = fs::file_size(path, ec);
  if (ec) return fmt::format("{}: metadata read failed: {}", shown, ec.message());
  if (size == 0) return fmt::format("{}: file is empty", shown);
  if (!probe_reads_media(path)) {
    return fmt::format("{}: ffprobe validation failed during ready-proxy check", shown);
  }
  if (is_proxy_fresh_against_source(video_path, path)) {
    return fmt::format("{}: proxy candidate passed validation but staging still failed", shown);
  }
  return fmt::format("{}: proxy is older than source {}", shown, video_path);
}

}  // namespace zarvo::ingestion::scheduler
