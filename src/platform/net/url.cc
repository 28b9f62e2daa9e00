/*
 * Hands a URL to libcurl's parser and copies the wanted parts into plain strings. One handle
 * serves one parse: the text is set once, then each part is asked for through a helper that frees
 * libcurl's buffer. A part that is not there comes back as none, and parse_url decides whether it
 * stays so or gets a default.
 */
#include "platform/net/url.h"

#include <curl/curl.h>

#include <memory>

namespace zarvo::platform::net {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  CurlString owned(raw);
  return std::string(owned.get());
}

}  // namespace

Result<ParsedUrl> parse_url(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return make_error("out of memory", ErrorKind::kInternal);
  // curl_url_set needs a terminated string, which a string_view does not promise.
  const std::string text(url);
  // PATH_AS_IS keeps dot segments so callers can refuse them; NON_SUPPORT
  // lets any scheme parse, the callers decide which ones they accept.
  const CURLUcode parsed = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(),
                                        CURLU_PATH_AS_IS | CURLU_NON_SUPPORT_SCHEME);
  if (parsed != CURLUE_OK) return make_error(curl_url_strerror(parsed), ErrorKind::kParse);
  ParsedUrl out;
  out.scheme = part(handle.get(), CURLUPART_SCHEME).value_or("");
  out.host = part(handle.get(), CURLUPART_HOST).value_or("");
  out.port = part(handle.get(), CURLUPART_PORT);
  out.path = part(handle.get(), CURLUPART_PATH).value_or("/");
  return out;
}

std::string origin_of(const ParsedUrl& url) {
  std::string origin = url.scheme + "://" + url.host;
  if (url.port) origin += ":" + *url.port;
  return origin;
}

}  // namespace zarvo::platform::net
