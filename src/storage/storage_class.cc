/*
 * Decides what kind of storage a path lives on by trying text rules and `df` in turn. A network
 * form of the path settles it at once; otherwise the `df` output is searched for markers, and the
 * path's local form is the last resort. Since that last rule always picks a class,
 * determine_storage_class does not return Unknown.
 */
#include "storage/storage_class.h"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/console.h"
#include "base/unicode.h"
#include "platform/process/command.h"
#include "storage/file_io.h"

namespace zarvo::storage {
namespace fs = std::filesystem;

namespace {

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
  // of failing.
  return text.substr(0, prefix.size()) == prefix;
}

bool names_mounted_volume(std::string_view text) {
  // "/System/Volumes/Data" also contains "/Volumes/", so the second test keeps system volumes from
  // counting as external.
  return contains(text, "/Volumes/") && !contains(text, "/System/Volumes/");
}

StorageClass classify(const fs::path& path, std::string_view text) {
  if (is_network_path_form(text)) return StorageClass::NetworkShare;
  if (metadata_readable(path)) {
    // "--" keeps a path that begins with "-" from being read as an option.
    auto output =
        platform::process::Command("df").args({"-h", "--", path.string()}).run();
    if (output) {
      StorageClass from_df = classify_df_output(output->stdout_data);
      if (from_df != StorageClass::Unknown) return from_df;
    }
  }
  return classify_local_path_form(text);
}

}  // namespace

std::string_view storage_class_name(StorageClass storage_class) {
  switch (storage_class) {
    case StorageClass::InternalSsd: return "InternalSsd";
    case StorageClass::ExternalHdd: return "ExternalHdd";
    case StorageClass::Nas: return "Nas";
    case StorageClass::NetworkShare: return "NetworkShare";
    case StorageClass::Unknown: return "Unknown";
  }
  return "Unknown";
}

bool is_network_path_form(std::string_view text) {
  return starts_with(text, "\\\\") || starts_with(text, "//") || starts_with(text, "smb://") ||
         starts_with(text, "nfs://") || starts_with(text, "afp://") || contains(text, "@");
}

StorageClass classify_df_output(std::string_view out) {
  // Share markers are tested before volume names: "//user@host/share" mounted on "/Volumes/share"
  // gives Nas, although the mount point alone would give ExternalHdd.
  for (std::string_view marker :
       {"smb://", "nfs://", "afp://", "//", ":", "@", "._smb._tcp.local"}) {
    if (contains(out, marker)) return StorageClass::Nas;
  }
  if (names_mounted_volume(out)) return StorageClass::ExternalHdd;
  if (contains(out, "external") || contains(out, "USB") || contains(out, "FireWire")) {
    return StorageClass::ExternalHdd;
  }
  return StorageClass::Unknown;
}

StorageClass classify_local_path_form(std::string_view text) {
  if (contains(text, "/mnt/") || contains(text, "/media/") || names_mounted_volume(text)) {
    return StorageClass::ExternalHdd;
  }
  return StorageClass::InternalSsd;
}

StorageClass determine_storage_class(const fs::path& path) {
  // The lossy text serves matching and printing; the `df` lookup receives the original path, so
  // replaced bytes cannot point it at another name.
  const std::string text = base::from_utf8_lossy(path.native());
  StorageClass result = classify(path, text);
  base::print_console_line(fmt::format("[STORAGE_CLASS] Path '{}' classified as {}", text,
                                       storage_class_name(result)));
  return result;
}

}  // namespace zarvo::storage
