/*
 * Finds an ffmpeg file that has its ffprobe beside it and builds commands from the result. The
 * configured path is tried first, then a fixed set of file names under each directory derived from
 * the bundle root, and the first pair with both files present wins. The configured path and the
 * bundle root are process-wide settings behind one lock. A successful ffmpeg resolution stores its
 * path as the configured one, so the next resolution starts with it.
 */
#include "media/tool_paths.h"

#include <sys/stat.h>

#include <mutex>
#include <shared_mutex>

#include "base/ascii.h"
#include "base/log.h"
#include "platform/host.h"
#include "storage/bundle_paths.h"

namespace zarvo::media {
namespace {

constexpr std::string_view kLogTarget = "app_lib::media::extract";

struct ToolSettings {
  // Guards both settings. The functions that use them lock for themselves and the mutex is not
  // recursive, so none of them may be called with it held.
  std::shared_mutex mu;
  std::optional<std::string> ffmpeg_path;
  std::optional<std::filesystem::path> bundle_root;
};

ToolSettings& settings() {
  // Never freed, so a thread still running while static objects are destroyed at exit can go on
  // using it.
  static ToolSettings* s = new ToolSettings();
  return *s;
}

std::optional<std::filesystem::path> bundle_root() {
  std::shared_lock lock(settings().mu);
  // A copy made under the lock: the caller can keep using it while another thread replaces the
  // setting.
  return settings().bundle_root;
}

bool has_separator(std::string_view text) {
  return text.find('/') != std::string_view::npos || text.find('\\') != std::string_view::npos;
}

}  // namespace

void set_ffmpeg_path(std::string path) {
  std::unique_lock lock(settings().mu);
  settings().ffmpeg_path = std::move(path);
}

void set_ffmpeg_bundle_root(std::filesystem::path root) {
  std::unique_lock lock(settings().mu);
  settings().bundle_root = std::move(root);
}

void reset_ffmpeg_tool_settings() {
  std::unique_lock lock(settings().mu);
  settings().ffmpeg_path.reset();
  settings().bundle_root.reset();
}

std::optional<std::string> configured_ffmpeg_path() {
  std::shared_lock lock(settings().mu);
  return settings().ffmpeg_path;
}

void push_ffmpeg_candidate(std::vector<FfmpegCandidate>& list, std::string path,
                           std::string_view source) {
  // A bare "ffmpeg" is dropped because the later stat would look for it in the current directory,
  // not along PATH.
  if (path.empty() || !has_separator(path)) return;
  // The first entry for a path keeps its source, so a bundled file that is also the configured
  // path stays "configured".
  for (const FfmpegCandidate& c : list) {
    if (c.path == path) return;
  }
  list.push_back({std::move(path), source});
}

std::vector<std::filesystem::path> ffmpeg_candidate_roots() {
  std::vector<std::filesystem::path> roots;
  std::optional<std::filesystem::path> root = bundle_root();
  // An empty root would turn the entries below into paths relative to the current directory, such
  // as "binaries/ffmpeg".
  if (!root || root->empty()) return roots;
  if (auto exe_dir = storage::bundle_executable_dir_from_resource_dir(*root)) {
    storage::push_unique(roots, *exe_dir);
  }
  storage::push_unique(roots, *root);
  storage::push_unique(roots, *root / "binaries" / "ffmpeg");
  storage::push_unique(roots, *root / "binaries");
  return roots;
}

std::vector<std::string> ffmpeg_candidate_file_names() {
  std::vector<std::string> names;
  for (std::string name : {std::string("ffmpeg"), "ffmpeg-" + std::string(platform::host_triple()),
                           std::string("ffmpeg-universal-apple-darwin"),
                           std::string("ffmpeg-aarch64-apple-darwin"),
                           std::string("ffmpeg-x86_64-apple-darwin")}) {
    bool seen = false;
    // The host's own triple may repeat one of the fixed names: on "aarch64-apple-darwin" the list
    // has four names, not five, and that one keeps its earlier place.
    for (const std::string& n : names) seen = seen || n == name;
    if (!seen) names.push_back(std::move(name));
  }
  return names;
}

// Keeps the directory and any suffix after "ffmpeg-": "/opt/ffmpeg-x86_64-apple-darwin" gives
// "/opt/ffprobe-x86_64-apple-darwin". Another file name, such as "/opt/ffmpeg6", gives
// "/opt/ffprobe".
std::optional<std::string> ffprobe_path_from_ffmpeg(std::string_view ffmpeg_path) {
  std::string_view trimmed = base::trim_ascii(ffmpeg_path);
  if (trimmed.empty()) return std::nullopt;
  // A bare name is answered with a bare name. The resolver does not reach this case, since
  // push_ffmpeg_candidate has already dropped such paths.
  if (!has_separator(trimmed)) return std::string("ffprobe");
  // Trailing separators name the same file; a path of separators only is
  // the root, which has no parent.
  std::size_t last = trimmed.find_last_not_of("/");
  if (last == std::string_view::npos) return std::nullopt;
  std::filesystem::path path(std::string(trimmed.substr(0, last + 1)));
  // Catches "ffmpeg/", which is cut to "ffmpeg" above, and on POSIX also "bin\ffmpeg", where the
  // backslash is an ordinary character of the name.
  if (!path.has_parent_path()) return std::nullopt;
  std::filesystem::path parent = path.parent_path();
  std::string file_name = path.filename().string();
  constexpr std::string_view kPrefix = "ffmpeg-";
  std::filesystem::path probe =
      file_name.starts_with(kPrefix)
          ? parent / ("ffprobe-" + file_name.substr(kPrefix.size()))
          : parent / "ffprobe";
  return probe.string();
}

bool is_ffmpeg_path_healthy(std::string_view path) {
  if (path.empty()) return false;
  struct stat st;
  // Healthy means that stat succeeds, following symbolic links; the tool is not run. The copy
  // supplies the terminating NUL that a string_view does not promise.
  return ::stat(std::string(path).c_str(), &st) == 0;
}

bool is_ffprobe_path_healthy(std::string_view path) { return is_ffmpeg_path_healthy(path); }

std::optional<ResolvedAvTools> resolve_ffmpeg_tools_internal(bool log_rejections) {
  std::vector<FfmpegCandidate> candidates;
  if (std::optional<std::string> configured = configured_ffmpeg_path()) {
    push_ffmpeg_candidate(candidates, *configured, "configured");
  }
  std::vector<std::filesystem::path> package_paths;
  for (const auto& root : ffmpeg_candidate_roots()) {
    for (const auto& name : ffmpeg_candidate_file_names()) {
      storage::push_unique(package_paths, root / name);
    }
  }
  for (const auto& path : package_paths) push_ffmpeg_candidate(candidates, path.string(), "bundled");

  for (const FfmpegCandidate& c : candidates) {
    // The tools are accepted as a pair: an ffmpeg without its ffprobe is passed over even if it
    // exists, and the next candidate is tried.
    std::optional<std::string> probe = ffprobe_path_from_ffmpeg(c.path);
    if (!probe) {
      if (log_rejections) {
        ZARVO_WARN(kLogTarget,
                   "phase=startup tool=ffmpeg check=resolve result=rejected source={} ffmpeg='{}' "
                   "reason=ffprobe-path-unresolvable",
                   c.source, c.path);
      }
      continue;
    }
    bool ffmpeg_ok = is_ffmpeg_path_healthy(c.path);
    bool ffprobe_ok = is_ffprobe_path_healthy(*probe);
    if (ffmpeg_ok && ffprobe_ok) return ResolvedAvTools{c.path, *probe, c.source};
    if (log_rejections) {
      ZARVO_WARN(kLogTarget,
                 "phase=startup tool=ffmpeg check=resolve result=rejected source={} ffmpeg='{}' "
                 "ffprobe='{}' ffmpeg_healthy={} ffprobe_healthy={}",
                 c.source, c.path, *probe, ffmpeg_ok, ffprobe_ok);
    }
  }
  return std::nullopt;
}

Result<std::string> resolve_ffmpeg_path_string_internal(bool log_rejections) {
  std::optional<ResolvedAvTools> tools = resolve_ffmpeg_tools_internal(log_rejections);
  if (!tools) return make_error(std::string(kNoHealthyFfmpeg), ErrorKind::kUnavailable);
  // Should this file disappear later, the next call rejects it and goes on to the bundled
  // candidates.
  set_ffmpeg_path(tools->ffmpeg_path);
  return tools->ffmpeg_path;
}

Result<std::string> resolve_ffprobe_path_string_internal() {
  // Replaces the configured path when a healthy bundled pair exists, so asking for ffprobe puts
  // the bundle ahead of an earlier set_ffmpeg_path. Asking for ffmpeg does not prime and tries the
  // configured path first.
  prime_ffmpeg_path_from_bundled_sidecars();
  std::optional<ResolvedAvTools> tools = resolve_ffmpeg_tools_internal(false);
  if (!tools || base::trim_ascii(tools->ffprobe_path).empty()) {
    return make_error(std::string(kNoHealthyFfprobe), ErrorKind::kUnavailable);
  }
  return tools->ffprobe_path;
}

// Looks at bundled files only, taking all names under one root before the next root. The first
// healthy pair becomes the configured path; if there is none, the setting stays as it was.
void prime_ffmpeg_path_from_bundled_sidecars() {
  if (!bundle_root()) {
    ZARVO_WARN(kLogTarget,
               "phase=startup tool=ffmpeg check=prime result=skipped reason=no_owned_bundle_root");
    return;
  }
  for (const auto& root : ffmpeg_candidate_roots()) {
    for (const auto& name : ffmpeg_candidate_file_names()) {
      std::string path = (root / name).string();
      if (!is_ffmpeg_path_healthy(path)) continue;
      std::optional<std::string> probe = ffprobe_path_from_ffmpeg(path);
      if (!probe || !is_ffprobe_path_healthy(*probe)) continue;
      set_ffmpeg_path(path);
      ZARVO_INFO(kLogTarget, "phase=startup tool=ffmpeg check=prime result=ok ffmpeg='{}' ffprobe='{}'",
                 path, *probe);
      return;
    }
  }
}

Result<std::string> get_ffmpeg_path_string() { return resolve_ffmpeg_path_string_internal(false); }

Result<std::string> get_ffprobe_path_string() { return resolve_ffprobe_path_string_internal(); }

Result<platform::process::Command> get_ffmpeg_command() {
  ZARVO_ASSIGN_OR_RETURN(std::string path, get_ffmpeg_path_string());
  platform::process::Command command(path);
  configure_background_process(command);
  return command;
}

Result<platform::process::Command> get_ffmpeg_async_command() {
  ZARVO_ASSIGN_OR_RETURN(std::string path, get_ffmpeg_path_string());
  return get_ffmpeg_async_command_with_path(path);
}

// Sets neither the priority nor the OpenMP pool size, unlike get_ffmpeg_command; a caller that
// wants them applies configure_background_process to the result.
platform::process::Command get_ffmpeg_async_command_with_path(const std::string& path) {
  return platform::process::Command(path);
}

void configure_background_process(platform::process::Command& command) {
  command.nice(19);
  // Some ffmpeg builds pull in an OpenMP runtime whose worker pool starts
  // with every run and spins on sched_yield: for a one-frame extraction that
  // costs more CPU than the decode. None of the work asked of these tools
  // uses OpenMP, so the pool gets one thread unless the user chose a size.
  if (!command.child_env(std::string(kOpenMpThreadsVariable))) {
    command.env(std::string(kOpenMpThreadsVariable), "1");
  }
}

}  // namespace zarvo::media
