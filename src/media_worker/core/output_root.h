// Where a request may have the worker write: below the folder its launcher
// names in QUORREL_OUTPUT_ROOT, and never over an entry the worker did not
// make. Requests name their outputs, so without this a request could have
// a JPEG renamed over any file the worker's user can write.
//
// Paths are checked once; the folders they name are then held open and
// every later step (tool output, marks, renames) goes through the held
// descriptor, so replacing a folder of the path with a link while a tool
// runs cannot move the worker's writes anywhere else.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/process/unique_fd.h"

struct open_how;  // <linux/openat2.h>

namespace zarvo::media_worker::core {

inline constexpr std::string_view kOutputRootVariable = "QUORREL_OUTPUT_ROOT";

// The extended attribute the worker puts on every file and folder it makes.
// An entry without it is somebody else's and is never replaced.
inline constexpr std::string_view kWorkerOutputAttribute = "user.zarvo.quorrel-output";

// Where the file system keeps no user attributes, the mark is a hidden
// sibling ".<name>" + this suffix holding the entry's device, inode and
// birth time: a file put in place of the worker's is another file, even on
// a reused inode, and is not taken for the worker's.
inline constexpr std::string_view kWorkerOutputRecordSuffix = ".quorrel-output";

// The output root, created when missing, with its links resolved. Errors:
// "QUORREL_OUTPUT_ROOT must be set by the launcher", "QUORREL_OUTPUT_ROOT
// must not be empty", "failed to create worker output root {}: {}".
Result<std::filesystem::path> output_root();

// `path` made absolute (a relative path is taken from the current
// directory, as the tools take it), the links of its existing part resolved
// and ".." in the rest folded: where the file system would put the entry.
// "an empty path names no {what}" and "path contains a NUL byte" otherwise.
Result<std::filesystem::path> resolve_requested_path(std::string_view path, std::string_view what);

// `path` made absolute (a relative path is taken from the current
// directory, as the tools take it) with the links of its existing part
// resolved, when that lies strictly below the output root: the worker then
// writes at the returned path, never through a link the request named.
// "{path} lies outside the worker output root {root}" otherwise.
Result<std::filesystem::path> confine_to_output_root(std::string_view path);

// A folder the worker writes in, held open by descriptor.
class HeldFolder {
 public:
  // The folder at `path`, its links followed now, once.
  static Result<HeldFolder> open(const std::filesystem::path& path);
  // The folder at `path` (absolute, links resolved, at or below `root`),
  // reached from `root` without following any link, and created when
  // missing and `create`. A link anywhere below `root` fails it.
  static Result<HeldFolder> open_below(const std::filesystem::path& root, const std::filesystem::path& path,
                                       bool create);

  // The folder `name` inside, not followed when it is a link.
  Result<HeldFolder> open_child(std::string_view name) const;

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }  // as named, for messages
  // `name` inside the held folder, for this process's own calls that take a
  // path: it reaches the folder through the descriptor, not its path.
  std::string entry(std::string_view name) const;
  // The same for a tool this process runs (a child reads its parent's
  // descriptors through /proc/<pid>/fd).
  std::string entry_for_tool(std::string_view name) const;

 private:
  HeldFolder(platform::process::UniqueFd fd, std::filesystem::path path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  platform::process::UniqueFd fd_;
  std::filesystem::path path_;
};

// A fresh folder only this user can enter, made inside `parent` under
// `prefix` (a hidden name with ".tmp-" in it) and a random part, marked as
// the worker's and locked (flock) while its maker holds it. Removed with all
// it holds when dropped, unless kept; a worker killed meanwhile leaves it to
// remove_abandoned_staging of the next one.
class PrivateFolder {
 public:
  static Result<PrivateFolder> make(const HeldFolder& parent, std::string_view prefix);
  ~PrivateFolder();
  PrivateFolder(PrivateFolder&&) noexcept;
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  PrivateFolder(const PrivateFolder&) = delete;

  const HeldFolder& folder() const { return folder_; }
  const std::string& name() const { return name_; }  // in the parent
  // After it was renamed away in the parent: it is no longer removed.
  void keep() { kept_ = true; }

 private:
  PrivateFolder(const HeldFolder& parent, HeldFolder folder, std::string name);
  const HeldFolder* parent_;
  HeldFolder folder_;
  std::string name_;
  bool kept_ = false;
};

// Removes, below `root` (links not followed), the staging folders of
// workers that are gone: marked as the worker's, named as PrivateFolder
// names them, and no longer locked by a live maker. Returns how many went.
std::size_t remove_abandoned_staging(const std::filesystem::path& root);

// The folder of a request's output, held, and the output's name in it.
struct ConfinedOutput {
  HeldFolder folder;
  std::string name;
};

// confine_to_output_root, with the output's folder then opened from the
// root without following links (created when missing and `create`).
Result<ConfinedOutput> confine_output(std::string_view path, bool create);

// Marks the entry `name` of `folder` as the worker's.
Status mark_worker_output(const HeldFolder& folder, std::string_view name);
Status mark_worker_output(const std::filesystem::path& path);

// True when the entry itself (a link is not followed) carries the mark.
bool is_worker_output(const HeldFolder& folder, std::string_view name);
bool is_worker_output(const std::filesystem::path& path);

// Nothing is at `name`, or the worker made what is there; otherwise
// "refusing to replace {path}, which the worker did not make". Checked
// before the work, so a refused request costs no tool run, and again by
// install_output.
Status check_replaceable_output(const HeldFolder& folder, std::string_view name);
Status check_replaceable_output(const std::filesystem::path& path);

// Marks the worker's finished file `made` in `from` and renames it to
// `name` in `to`: over an entry there only when the worker made it, and
// when nothing is there, without replacing an entry that appears in the
// meantime.
Status install_output(const HeldFolder& from, std::string_view made, const HeldFolder& to, std::string_view name);

// How marks are read and set (lgetxattr and lsetxattr); tests put in ones
// that fail as on a file system without user attributes.
struct AttributeCalls {
  ssize_t (*get)(const char* path, const char* name, void* value, size_t size);
  int (*set)(const char* path, const char* name, const void* value, size_t size, int flags);
};
AttributeCalls set_attribute_calls_for_testing(AttributeCalls calls);

// How folders below the root are opened in one step (the openat2 system
// call); tests put in one that fails as old kernels and sandboxes do.
using Openat2Call = long (*)(int dir, const char* path, ::open_how* how, std::size_t size);
Openat2Call set_openat2_call_for_testing(Openat2Call call);

}  // namespace zarvo::media_worker::core
