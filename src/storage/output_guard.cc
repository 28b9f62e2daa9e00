#include "storage/output_guard.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "storage/file_io.h"

namespace zarvo::storage {
namespace {

// The path with every link and "." or ".." resolved as far as it exists.
std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return path.lexically_normal();
  std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : canonical;
}

// The (device, inode) of what `path` names, links followed; none when it
// cannot be read.
std::optional<std::pair<dev_t, ino_t>> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// Whether `inner` is `outer` or lies below it, component by component.
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto it = inner.begin();
  for (const auto& part : outer) {
    if (part.empty()) continue;  // the empty last part of a trailing "/"
    if (it == inner.end() || *it != part) return false;
    ++it;
  }
  return true;
}

}  // namespace

Status check_output_is_not_input(const std::filesystem::path& output, std::span<const GuardedPath> inputs) {
  const std::filesystem::path out = resolved(output);
  const auto out_identity = file_identity(output);
  for (const GuardedPath& input : inputs) {
    bool same = out == resolved(input.path);
    if (!same && out_identity) same = out_identity == file_identity(input.path);
    if (same) {
      return make_error(fmt::format("The output JSON {} is {} {}; the report never replaces its input",
                                    output.string(), input.what, input.path.string()),
                        ErrorKind::kInvalidInput);
    }
  }
  return {};
}

Status check_output_outside_folders(const std::filesystem::path& output, std::span<const GuardedPath> folders) {
  const std::filesystem::path out = resolved(output);
  // The folders that exist above the output, by identity.
  std::vector<std::pair<dev_t, ino_t>> above;
  for (std::filesystem::path folder = out;; folder = folder.parent_path()) {
    if (auto identity = file_identity(folder)) above.push_back(*identity);
    if (!folder.has_relative_path()) break;
  }
  for (const GuardedPath& folder : folders) {
    bool inside = is_within(out, resolved(folder.path));
    if (!inside) {
      const auto identity = file_identity(folder.path);
      inside = identity && std::find(above.begin(), above.end(), *identity) != above.end();
    }
    if (inside) {
      return make_error(fmt::format("The output JSON {} lies in {} {}; write the report outside it",
                                    output.string(), folder.what, folder.path.string()),
                        ErrorKind::kInvalidInput);
    }
  }
  return {};
}

Status check_output_replaces_only_a_report(const std::filesystem::path& output, const ReportKind& kind) {
  const auto refuse = [&](std::string_view why) -> Status {
    return make_error(fmt::format("The output JSON {} is an existing file that is not {} ({}); "
                                  "the report replaces only an earlier report",
                                  output.string(), kind.name, why),
                      ErrorKind::kInvalidInput);
  };
  // The metadata alone decides for anything but a regular file: opening a
  // device node can act on the device.
  struct stat st {};
  if (::stat(output.c_str(), &st) != 0) {
    // Nothing there yet (or a parent that is a file, which the write names).
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return refuse(os_error(errno).message());
  }
  if (S_ISDIR(st.st_mode)) return refuse("a folder, not a regular file");
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  auto text = read_regular_file_bounded(output.native(), kind.max_bytes);
  if (!text) return refuse(text.error().message());
  if (text->empty() || (kind.is_report && kind.is_report(*text))) return {};
  return refuse("its content is not a report");
}

}  // namespace zarvo::storage
