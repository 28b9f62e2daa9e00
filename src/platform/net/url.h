// Splitting an absolute URL into the parts callers check (scheme, host, port,
// path) without normalising the path, so "." and ".." segments stay visible.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zarvo::platform::net {

struct ParsedUrl {
  std::string scheme;  // lower case, as the URL parser reports it
  std::string host;    // empty when the URL has none
  std::optional<std::string> port;
  std::string path;    // as written, "/" when empty; never percent-decoded
};

// Fails with the URL parser's own message ("Bad scheme", "Port number was not
// a decimal number between 0 and 65535", ...).
Result<ParsedUrl> parse_url(std::string_view url);

// "scheme://host[:port]" of a parsed URL.
std::string origin_of(const ParsedUrl& url);

}  // namespace zarvo::platform::net
