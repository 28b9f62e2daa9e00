/*
 * Turns configuration text into checked records. The address and version parsers cut the text into
 * pieces from the outside in, stop at the first broken rule and return an error that quotes the
 * whole input with the reason. Their numeric parts go through one strict helper, while the title
 * bar style has a fallback instead of an error.
 */
#include "shell/config.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/ascii.h"

namespace zarvo::shell {
namespace {

template <typename T>
bool parse_number(std::string_view text, T& out) {
  // Success needs the whole text to be digits that fit T: "80a" and, for a 16-bit port, "70000"
  // both fail. After a failure out may already hold a partial value, as with 80 from "80a", so
  // callers must discard it.
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool is_semver_identifier_char(char c) {
  return base::is_ascii_alnum(c) || c == '-' || c == '.';
}

}  // namespace

TitleBarStyle parse_title_bar_style(std::string_view text) {
  const std::string lower = base::to_ascii_lower(text);
  if (lower == "overlay") return TitleBarStyle::kOverlay;
  if (lower == "transparent") return TitleBarStyle::kTransparent;
  return TitleBarStyle::kVisible;
}

std::string WebUrl::text() const {
  std::string out = scheme + "://" + host;
  // A port is printed whenever one was given, even the scheme's default.
  if (port) out += fmt::format(":{}", *port);
  return out + path;
}

Result<WebUrl> parse_web_url(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return make_errorf(ErrorKind::kParse, "invalid web address `{}`: {}", text, why);
  };
  for (char c : text) {
    // The cast matters where char is signed: bytes above 0x7f would otherwise be negative and
    // count as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return fail("blank or control character");
  }
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return fail("no scheme");
  WebUrl url;
  url.scheme = base::to_ascii_lower(text.substr(0, sep));
  if (url.scheme != "http" && url.scheme != "https") return fail("scheme is not http or https");
  std::string_view rest = text.substr(sep + 3);
  auto path_start = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_start);
  url.path = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
  if (!url.path.starts_with('/')) url.path.insert(url.path.begin(), '/');
  if (authority.find('@') != std::string_view::npos) return fail("credentials are not accepted");
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 host contains colons itself, so its port is sought only after the bracket.
  // "[::1]:1420" gives host "[::1]", brackets kept for text(), and port 1420.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("unclosed IPv6 host");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return fail("junk after host");
      port = after.substr(1);
      if (port.empty()) return fail("empty port");
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return fail("empty port");
  }
  if (host.empty() || host == "[]") return fail("empty host");
  url.host = base::to_ascii_lower(host);
  if (!port.empty()) {
    uint16_t value = 0;
    if (!parse_number(port, value)) return fail("invalid port");
    url.port = value;
  }
  return url;
}

Result<SemVer> parse_semver(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return make_errorf(ErrorKind::kParse, "invalid version `{}`: {}", text, why);
  };
  SemVer version;
  std::string_view core = text;
  // Build metadata is cut off before the pre-release because it may contain a dash:
  // "1.0.0-rc.1+b-7" gives build "b-7" and pre "rc.1".
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    version.build = std::string(core.substr(plus + 1));
    if (version.build.empty()) return fail("empty build metadata");
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    version.pre = std::string(core.substr(dash + 1));
    if (version.pre.empty()) return fail("empty pre-release");
    core = core.substr(0, dash);
  }
  for (const std::string* part : {&version.pre, &version.build}) {
    if (!std::all_of(part->begin(), part->end(), is_semver_identifier_char)) {
      return fail("invalid character");
    }
  }
  uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    std::string_view number = i < 2 ? core.substr(0, dot) : core;
    if (i < 2 && dot == std::string_view::npos) return fail("expected MAJOR.MINOR.PATCH");
    if (number.size() > 1 && number.front() == '0') return fail("leading zero");
    if (!parse_number(number, *fields[i])) return fail("expected MAJOR.MINOR.PATCH");
    if (i < 2) core = core.substr(dot + 1);
  }
  return version;
}

}  // namespace zarvo::shell
