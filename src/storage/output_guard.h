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
#include <vector>

#include "base/result.h"
#include "platform/process/unique_fd.h"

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
// replace and that is not an earlier report of `kind`: anything but a
// regular file (a device node, a FIFO, a socket, a folder; links followed)
// is refused from its metadata alone, without opening it, and a regular
// file is read through the bounded reader and must be a report. An empty
// file is refused too: the program never leaves one (its write puts the
// whole report in place at once), so an empty file is someone else's, a
// lock or hold file of another program as often as not. A missing file is
// fine.
Status check_output_replaces_only_a_report(const std::filesystem::path& output, const ReportKind& kind);

// How a program's failures to make or write its report read: "Failed to
// create output directory for {}" and "Failed to write {}" style contexts,
// each given the report path as typed.
struct ReportWording {
  std::function<std::string(const std::filesystem::path&)> folder_context;
  std::function<std::string(const std::filesystem::path&)> write_context;
};

// A report path checked when the command line is read and held until the
// report is written. The nearest folder of the path that exists is opened
// then (O_PATH) and everything later happens relative to that open folder:
// the checks below, the folders still missing (made only when the report is
// written, so a failed run leaves no empty folder), the temporary file, the
// rename and the folder's sync. A folder renamed, or swapped for a link to
// somewhere else, while the run goes on cannot send the report elsewhere.
class ReportTarget {
 public:
  // Refuses, before any work: a path that names no file (empty, or ending
  // in "/", ".", ".."), a path whose folders cannot hold it (a file on the
  // way, a kernel file system such as /proc or /sys, a folder where no file
  // can be made, shown by making and removing one), and a missing folder
  // named "." or "..".
  static Result<ReportTarget> open(const std::filesystem::path& output, ReportKind kind, ReportWording wording);

  const std::filesystem::path& path() const { return output_; }

  // As the free functions above, but by the held folder: the file at the
  // name is the one in that folder, and a folder counts as inside a guarded
  // one when it is there on the same file system, whatever names or mounts
  // lead to it (a bind mount of a guarded folder elsewhere is inside it).
  Status check_not_input(std::span<const GuardedPath> inputs) const;
  Status check_outside_folders(std::span<const GuardedPath> folders) const;
  Status check_replaces_only_a_report() const;

  // Makes the missing folders, writes `text` to a temporary file in the
  // held folder, syncs it, checks again that what is at the name may be
  // replaced (it may have changed during the run; a kind without
  // `is_report` skips this), renames it over the name and syncs the folder. On failure nothing is left: not the
  // temporary file, not a folder made here.
  Status write(std::string_view text) const;

 private:
  ReportTarget() = default;

  std::filesystem::path output_;          // as given
  platform::process::UniqueFd folder_;    // the nearest existing folder, O_PATH
  std::filesystem::path folder_path_;     // its path as found
  std::vector<std::string> missing_;      // folders below it, outermost first
  std::string name_;                      // the report's file name
  ReportKind kind_;
  ReportWording wording_;
};

}  // namespace zarvo::storage
