// What a failed ostrevane run says first. A late failure arrives as a long
// chain (a graph of tasks, each with its context, then a tool's whole error
// output); where the chain holds a cause the user can act on, that cause is
// told in one line, and the chain goes to the log.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zarvo::engine {

// The folders a run with this data directory writes in: the library, the
// application's data and cache folders (proxies among them), the models
// folder and the temporary folder.
std::vector<std::filesystem::path> bench_write_folders(const std::filesystem::path& app_data_dir);

// The one line for an error chain whose cause is known, nullopt otherwise:
// - a full disk (or quota): which folder's disk, and how much is free there
//   now. The folder is the deepest of `write_folders` that the chain names,
//   or else the one with the least free space;
// - a model file that failed its digest check and was set aside: the model
//   store's own notice (which file, where it went, what to set);
// - a video whose pictures end before the length it states (a copy cut
//   short): where they end; or whose pictures pass the bound: their size.
//   Both say what the library keeps of the video.
std::optional<std::string> bench_failure_cause(std::string_view error,
                                               std::span<const std::filesystem::path> write_folders);

// The text to print for a failed run: the one line of bench_failure_cause,
// with the whole chain logged first; or the error's own message when its
// cause is not one of those.
std::string bench_failure_text(const Error& error, std::span<const std::filesystem::path> write_folders);

}  // namespace zarvo::engine
