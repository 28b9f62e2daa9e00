/*
 * Measures a proxy file and records its path and size in the run's shared outputs.
 */
#include "records/outputs.h"

#include <system_error>

#include <fmt/format.h>

#include "base/unicode.h"

namespace zarvo::records {

Result<std::string> IngestionOutputs::stage_proxy_artifact(const std::filesystem::path& proxy) {
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(proxy, ec);
  if (ec) {
    return make_errorf(ErrorKind::kIo, "{}: {}", proxy.string(), ec.message());
  }
  // Invalid UTF-8 is replaced, so the recorded text can differ from the name on disk.
  std::string text = base::from_utf8_lossy(proxy.string());
  proxy_path.set(text);
  proxy_size_bytes.set(static_cast<std::uint64_t>(size));
  return text;
}

}  // namespace zarvo::records
