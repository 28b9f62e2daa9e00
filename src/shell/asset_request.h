// How the shell answers a page or resource request of the application's own
// windows from the embedded table: the path is normalised into a key and,
// when nothing is stored under it, the single-page fallbacks end at the
// entry page, so client-side routes load the interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/embedded_assets.h"

namespace zarvo::shell {

struct ServedAsset {
  std::string key;           // the table key that answered
  std::vector<uint8_t> body;  // served as stored, after decompression
  std::string content_type;
};

// The table key for a request path: one trailing "/" dropped, percent-escapes
// decoded (ill-formed UTF-8 becomes U+FFFD), a leading "/" added when absent.
std::string asset_key_for_request(std::string_view request_path);

// Tries the key, then path + ".html", path + "/index.html" and "index.html";
// the first present one is served. Fails with kNotFound when none is.
Result<ServedAsset> serve_asset_request(const EmbeddedAssetTable& table,
                                        std::string_view request_path);

// The content type: from the bytes when they tell one, otherwise (and always
// for ".svg") from the key's extension.
std::string asset_content_type(std::string_view key, std::span<const uint8_t> body);

}  // namespace zarvo::shell
