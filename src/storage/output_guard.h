// The checks a program makes before it writes a report file it was told to
// write: the report never replaces one of the run's inputs, never lands in a
// folder the run must leave alone, and never replaces anything but an
// earlier report of the same program. Every program that writes a report
// named on its command line calls these, with its arguments, before any work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zarvo::storage {

// A path the report must never replace or be written into, and what it is
// to the run ("the benchmark video", "the manifest", "the model folder").
struct GuardedPath {
  std::filesystem::path path;
  std::string what;
};

// Refuses a report path that is one of the run's input files: the same path
// once resolved (links, ".", ".." and the working folder), or the same file
// (device and inode, so a hard link too).
Status check_output_is_not_input(const std::filesystem::path& output, std::span<const GuardedPath> inputs);

// Refuses a report path that is one of `folders` or lies inside one: by the
// paths once resolved (a folder need not exist yet), and by the device and
// inode of every existing folder above the output, so that another name of
// a folder (a link, a bind mount) is caught too.
Status check_output_outside_folders(const std::filesystem::path& output, std::span<const GuardedPath> folders);

// How a program knows its own report again.
struct ReportKind {
  // As the refusal names it: "an ostrevane report".
  std::string_view name;
  // Whether a file's whole text is a report this program wrote.
  std::function<bool(std::string_view)> is_report;
  // A report is never larger; a larger file is not one.
  std::uint64_t max_bytes = std::uint64_t{64} << 20;
};

// Refuses a report path where something exists that the write would
// replace and that is not an earlier report of `kind` nor an empty file:
// anything but a regular file (a device node, a FIFO, a socket, a folder;
// links followed) is refused from its metadata alone, without opening it,
// and a regular file is read through the bounded reader and must be a
// report. A missing file is fine.
Status check_output_replaces_only_a_report(const std::filesystem::path& output, const ReportKind& kind);

}  // namespace zarvo::storage
