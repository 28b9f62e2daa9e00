#include "shell/asset_request.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "base/ascii.h"
#include "base/unicode.h"

namespace zarvo::shell {
namespace {

// "%41" becomes "A"; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = base::hex_digit_value(text[i + 1]);
      const int lo = base::hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string with_leading_slash(std::string path) {
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  return path;
}

std::string_view extension_of(std::string_view key) {
  auto slash = key.rfind('/');
  auto dot = key.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return key.substr(dot + 1);
}

std::string_view type_from_extension(std::string_view key) {
  struct Known {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr std::array<Known, 13> kKnown{{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"png", "image/png"},
      {"ico", "image/vnd.microsoft.icon"},
      {"svg", "image/svg+xml"},
      {"ttf", "font/ttf"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"mp4", "video/mp4"},
  }};
  std::string extension = base::to_lower(extension_of(key));
  for (const Known& k : kKnown) {
    if (k.extension == extension) return k.type;
  }
  return "application/octet-stream";
}

bool starts_with_bytes(std::span<const uint8_t> body, std::string_view magic) {
  return body.size() >= magic.size() &&
         std::equal(magic.begin(), magic.end(), body.begin(),
                    [](char m, uint8_t b) { return static_cast<uint8_t>(m) == b; });
}

// Types the bytes themselves announce; empty when they tell nothing useful.
std::string_view type_from_content(std::span<const uint8_t> body) {
  using namespace std::string_view_literals;
  if (starts_with_bytes(body, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with_bytes(body, "\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
  if (starts_with_bytes(body, "wOF2"sv)) return "font/woff2";
  if (starts_with_bytes(body, "wOFF"sv)) return "font/woff";
  if (body.size() >= 8 && starts_with_bytes(body.subspan(4), "ftyp"sv)) return "video/mp4";
  // Markup is left to the extension: sniffing it can only say "text".
  return {};
}

}  // namespace

std::string asset_key_for_request(std::string_view request_path) {
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  return with_leading_slash(base::from_utf8_lossy(percent_decode(request_path)));
}

std::string asset_content_type(std::string_view key, std::span<const uint8_t> body) {
  if (!key.ends_with(".svg")) {
    std::string_view sniffed = type_from_content(body);
    if (!sniffed.empty()) return std::string(sniffed);
  }
  return std::string(type_from_extension(key));
}

Result<ServedAsset> serve_asset_request(const EmbeddedAssetTable& table,
                                        std::string_view request_path) {
  const std::string key = asset_key_for_request(request_path);
  const std::array<std::string, 4> candidates{key, key + ".html", key + "/index.html",
                                              with_leading_slash("index.html")};
  for (const std::string& candidate : candidates) {
    if (auto body = table.get(candidate)) {
      std::string type = asset_content_type(candidate, *body);
      return ServedAsset{candidate, std::move(*body), std::move(type)};
    }
  }
  return make_errorf(ErrorKind::kNotFound, "asset not found: {}", key);
}

}  // namespace zarvo::shell
