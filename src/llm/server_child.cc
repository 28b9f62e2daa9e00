/*
 * Handles a server child from its API key and library check through watching its output to
 * stopping and reaping it. ServerChildren keeps the records: adding a child sweeps out those that
 * have finished, and stop_all stops and joins the rest. Stopping ends the process, while joining
 * waits for the threads that watch it, so the stop has to come first. The list's lock is released
 * before any join.
 */
#include "llm/server_child.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/log.h"
#include "base/unicode.h"

namespace zarvo::llm {

namespace fs = std::filesystem;

Result<std::string> new_server_api_key() {
  std::array<std::uint8_t, 32> bytes{};
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal. A short read moves
  // `filled` on, and EINTR passes both branches and tries again.
  while (filled < bytes.size()) {
    // The kernel's random source; it blocks only until it is seeded at boot.
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0 && errno != EINTR) {
      return make_errorf(ErrorKind::kUnavailable, "failed to draw a server API key: {}",
                         std::error_code(errno, std::generic_category()).message());
    }
    if (n > 0) filled += static_cast<std::size_t>(n);
  }
  return base::to_hex(bytes);
}

void authorize(platform::net::HttpRequestOptions& request, std::string_view api_key) {
  // Appends without looking for an existing header, so call it once per request.
  request.headers.emplace_back("Authorization", fmt::format("Bearer {}", api_key));
}

Status ensure_release_bundle_library_path(const platform::shell::AppHandle& app,
                                          const fs::path& library_dir, std::string_view label) {
  auto resources = app.resource_dir();
  if (!resources) {
    return make_error(
        fmt::format("failed to resolve app resource directory: {}", resources.error().message()),
        ErrorKind::kUnavailable);
  }
  std::error_code ec;
  // Resolves symbolic links and ".." so that both paths are compared by their real location.
  fs::path root = fs::canonical(*resources, ec);
  if (ec) root = *resources;
  fs::path dir = fs::canonical(library_dir, ec);
  if (ec) dir = library_dir;
  auto r = root.begin();
  auto d = dir.begin();
  // Compares whole components, not characters. With root /opt/app, /opt/app/lib matches "/", "opt"
  // and "app" and is accepted, while /opt/app2 fails at "app2", which a plain text prefix test
  // would let through. The root folder itself is accepted too.
  for (; r != root.end(); ++r, ++d) {
    // An empty last component comes from a trailing separator.
    if (r->empty() && std::next(r) == root.end()) break;
    if (d == dir.end() || *r != *d) {
      return make_error(fmt::format("refusing to use ambient {} library outside the bundle: {}",
                                    label, library_dir.string()),
                        ErrorKind::kInvalidInput);
    }
  }
  return ok();
}

Status ServerChild::stop(std::chrono::milliseconds grace) {
  // Set before the signal is sent, so a watcher woken by the exit already sees that it was
  // intended.
  stopped_by_engine.store(true);
  auto ended = child->terminate_then_kill(grace);
  if (!ended) return std::unexpected(ended.error());
  return ok();
}

bool ServerChild::finished() const {
  return exited.load() && (!poller || poller->finished());
}

void ServerChild::join() {
  if (poller) poller->stop();
  for (concurrency::Thread* t : {&stdout_watch, &stderr_watch, &exit_watch}) {
    // A thread cannot join itself, so a watcher that gets here skips its own entry. Threads never
    // started or already joined are not joinable, which makes a repeated call harmless.
    if (t->joinable() && !t->is_current()) t->join();
  }
}

void watch_output_lines(platform::process::PipeReader reader,
                        const std::function<void(const std::string&)>& on_line) {
  bool handing_on = true;
  while (true) {
    auto read = reader.read_line();
    // A read error ends the loop just as the end of the stream does.
    if (!read || read->is_end()) return;
    if (!handing_on) continue;
    if (!base::is_valid_utf8(read->line)) {
      handing_on = false;
      continue;
    }
    std::string line(base::trim(read->line));
    if (line.empty()) continue;
    on_line(line);
  }
}

void ServerChildren::add(std::shared_ptr<ServerChild> child) {
  // Holds the finished children past the locked block, so they are joined and released without
  // keeping other users of the list waiting.
  std::vector<std::shared_ptr<ServerChild>> done;
  {
    std::lock_guard lock(mu_);
    std::erase_if(children_, [&](const std::shared_ptr<ServerChild>& c) {
      if (!c->finished()) return false;
      done.push_back(c);
      return true;
    });
    children_.push_back(std::move(child));
  }
  for (auto& c : done) c->join();
}

void ServerChildren::stop_all(std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<ServerChild>> all;
  {
    std::lock_guard lock(mu_);
    // Taking the whole list under the lock leaves a second call nothing to stop. A child added
    // after this point is not covered by this call.
    all.swap(children_);
  }
  for (auto& c : all) {
    if (c->poller) c->poller->stop();
    if (!c->exited.load()) {
      if (auto stopped = c->stop(grace); !stopped) {
        ZARVO_WARN("zarvo::llm::server_child", "graceful pid {} shutdown failed: {}", c->pid,
                   stopped.error().message());
      }
    }
    // Runs even when the stop failed, so it can wait until the child ends by itself.
    c->join();
  }
}

std::string display_file_name(const fs::path& path) {
  // A path ending in a separator has no file name, so "/models/" is shown whole.
  if (path.has_filename()) return base::from_utf8_lossy(path.filename().string());
  return base::from_utf8_lossy(path.string());
}

ServerExit reap_server_child(const ServerChild& child,
                             const std::optional<platform::shell::AppHandle>& app,
                             runtime::SidecarKind kind, std::string_view tag,
                             std::string_view log_target) {
  // Blocks until the process has ended, so this belongs on a thread of its own.
  auto status = child.child->wait();
  ServerExit exit;
  exit.message = status ? fmt::format("Process exited with status: {}", status->to_string())
                        : fmt::format("Process error: {}", status.error().message());
  // A failed wait counts as abnormal as well. stopped_by_engine is not consulted here, so the
  // caller has to weigh it.
  exit.abnormal = !status || !status->success();
  const auto log = base::logger(log_target);
  log->info("{} {}", tag, exit.message);
  if (app) {
    // Done after the wait, when the system may give the pid to another process. A failure is only
    // logged and leaves the result unchanged.
    if (auto removed = runtime::unregister_sidecar(*app, kind, child.pid); !removed) {
      log->warn("{} Warning: failed to unregister terminated sidecar pid {}: {}", tag, child.pid,
                removed.error().message());
    }
  }
  return exit;
}

}  // namespace zarvo::llm
