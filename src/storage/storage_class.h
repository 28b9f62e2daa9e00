// The kind of storage a media path lives on, as the proxy plan needs it:
// told from the path's form and from what `df` says about its mount.
#pragma once

#include <filesystem>
#include <string_view>

namespace zarvo::storage {

enum class StorageClass {
  InternalSsd,
  ExternalHdd,
  Nas,
  NetworkShare,
  Unknown,
};

// "InternalSsd", "ExternalHdd", "Nas", "NetworkShare", "Unknown".
std::string_view storage_class_name(StorageClass storage_class);

// Classifies `path`; never fails. Network path forms need no `df`; an existing
// path is looked up with `df -h -- <path>`; the rest falls back to the path's
// form. Prints one "[STORAGE_CLASS] ..." line on standard output.
StorageClass determine_storage_class(const std::filesystem::path& path);

// The classification rules on their own, for callers that already hold the
// text: the network forms of a path, a `df` output, and the local path form.
bool is_network_path_form(std::string_view path_text);
// Nas / ExternalHdd when the `df` output says so, Unknown when it does not decide.
StorageClass classify_df_output(std::string_view df_output);
StorageClass classify_local_path_form(std::string_view path_text);

}  // namespace zarvo::storage
