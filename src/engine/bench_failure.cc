#include "engine/bench_failure.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "base/unicode.h"
#include "engine/bench_flow.h"
#include "ingestion/prescan/prescan_sample_points.h"
#include "ingestion/steps/proxy_generator.h"
#include "ingestion/steps/proxy_task.h"
#include "model_store/checksum.h"
#include "platform/shell/app_paths.h"

namespace zarvo::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "app_lib::ingestion::runtime::visual_search_bench";

// How the tools and the libraries word a full disk: strerror's ENOSPC and
// EDQUOT texts (ffmpeg, our own file writes, the database layer) and
// SQLite's own SQLITE_FULL message.
constexpr std::array<std::string_view, 3> kFullDiskTexts = {
    ingestion::steps::kNoSpaceLeftOnDevice, "database or disk is full", "Disk quota exceeded"};

bool names_full_disk(std::string_view error) {
  return std::any_of(kFullDiskTexts.begin(), kFullDiskTexts.end(),
                     [&](std::string_view text) { return error.find(text) != std::string_view::npos; });
}

// Free bytes for an unprivileged writer on the disk of `folder`, or of its
// nearest existing parent when the run had not made it yet.
std::optional<std::uint64_t> free_bytes(const fs::path& folder) {
  for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
    struct statvfs st {};
    if (::statvfs(at.c_str(), &st) == 0) return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    if (at == at.parent_path()) break;
  }
  return std::nullopt;
}

// The folder a path in the chain lies in, the deepest candidate first.
std::optional<fs::path> named_folder(std::string_view error, std::span<const fs::path> folders) {
  std::optional<fs::path> best;
  for (const fs::path& folder : folders) {
    const std::string text = folder.lexically_normal().string();
    if (text.empty() || text == "/") continue;
    for (std::size_t at = error.find(text); at != std::string_view::npos; at = error.find(text, at + 1)) {
      const std::size_t end = at + text.size();
      // A folder of its own, not the start of a longer name.
      const bool whole = end == error.size() || error[end] == '/' || error[end] == ' ' || error[end] == '\'' ||
                         error[end] == '"' || error[end] == ':' || error[end] == ')' || error[end] == '\n';
      if (whole && (!best || text.size() > best->string().size())) best = folder.lexically_normal();
      if (whole) break;
    }
  }
  return best;
}

std::optional<fs::path> fullest_folder(std::span<const fs::path> folders) {
  std::optional<fs::path> best;
  std::uint64_t least = std::numeric_limits<std::uint64_t>::max();
  for (const fs::path& folder : folders) {
    const std::optional<std::uint64_t> free = free_bytes(folder);
    if (free && *free < least) {
      least = *free;
      best = folder;
    }
  }
  return best;
}

std::string megabytes(std::uint64_t bytes) { return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20)); }

}  // namespace

std::vector<fs::path> bench_write_folders(const fs::path& app_data_dir) {
  std::vector<fs::path> folders{fs::absolute(app_data_dir)};
  for (const GuardedPath& guarded : bench_guarded_folders(app_data_dir)) folders.push_back(guarded.path);
  // The proxies are the run's largest files: their folder is named itself.
  const platform::shell::SystemAppPaths shell_paths(platform::shell::SystemAppPaths::Options{});
  if (auto dir = shell_paths.app_data_dir()) {
    folders.push_back(ingestion::steps::proxy_output_path(*dir, "proxy").parent_path());
  }
  std::error_code ec;
  if (fs::path temp = fs::temp_directory_path(ec); !ec) folders.push_back(std::move(temp));
  return folders;
}

// What a failed run leaves of the video: settle_failed_ingestion keeps its
// row, marked failed, and removes its proxy; a thumbnail made before the
// failure stays beside the row, as the application shows failed videos.
constexpr std::string_view kWhatStays =
    "the library keeps its row, marked failed, and its thumbnail if one was made; nothing else was stored for it";

// The line for a video whose own content ended the run, with what stays of
// it: pictures that end before its stated length (the prescan's words), or
// pictures past the bound (the proxy step's refusal). Each is cut at the
// next task's error of the graph's list.
std::optional<std::string> video_content_notice(std::string_view error) {
  if (const std::size_t at = error.find(ingestion::prescan::kDamagedOrIncomplete); at != std::string_view::npos) {
    std::string_view what = error.substr(at);
    what = what.substr(0, what.find(" | "));
    return fmt::format("The video is {}; {} (the full error is logged above)", what, kWhatStays);
  }
  const std::string refused = fmt::format("{}: ", ingestion::steps::kSourceRefusedLead);
  if (const std::size_t at = error.find(refused); at != std::string_view::npos) {
    std::string_view what = error.substr(at);
    what = what.substr(0, what.find(" | "));
    return fmt::format("{}; {} (the full error is logged above)", what, kWhatStays);
  }
  return std::nullopt;
}

std::optional<std::string> bench_failure_cause(std::string_view error, std::span<const fs::path> write_folders) {
  if (std::optional<std::string_view> notice = model_store::find_set_aside_notice(error)) return std::string(*notice);
  if (std::optional<std::string> content = video_content_notice(error)) return content;
  if (!names_full_disk(error)) return std::nullopt;
  const bool quota = error.find("Disk quota exceeded") != std::string_view::npos &&
                     error.find(ingestion::steps::kNoSpaceLeftOnDevice) == std::string_view::npos;
  std::optional<fs::path> folder = named_folder(error, write_folders);
  if (!folder) folder = fullest_folder(write_folders);
  if (!folder) {
    return fmt::format("{}: the run could not write its files; make room and run again (the full error is "
                       "logged above)",
                       quota ? "Disk quota exceeded" : "Disk full");
  }
  const std::string where = base::from_utf8_lossy(folder->native());
  const std::optional<std::uint64_t> free = free_bytes(*folder);
  const std::string left = free ? fmt::format(", {} free there now", megabytes(*free)) : "";
  if (quota) {
    return fmt::format("Disk quota exceeded: the run ran out of quota writing in {}{}; free some of it and run "
                       "again (the full error is logged above)",
                       where, left);
  }
  return fmt::format("Disk full: no space left on the disk holding {}{}; make room there (or give the run folders "
                     "on a larger disk) and run again (the full error is logged above)",
                     where, left);
}

std::string bench_failure_text(const Error& error, std::span<const fs::path> write_folders) {
  std::optional<std::string> cause = bench_failure_cause(error.message(), write_folders);
  if (!cause) return error.message();
  ZARVO_ERROR(kLogTarget, "the run failed: {}", error.message());
  return *cause;
}

}  // namespace zarvo::engine
