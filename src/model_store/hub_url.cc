/*
 * Turns a download URL into a repository, revision and file path, refusing what does not belong to
 * the configured hub. parse_hf_url narrows step by step: the URL must parse and name a host, host
 * and scheme must equal the endpoint's, and only then is the path cut into segments and checked.
 * is_hub_url_error later recognises the failures by their English openings alone, so those
 * openings are part of the contract.
 */
#include "model_store/hub_url.h"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "model_store/relative_path.h"
#include "platform/net/url.h"

namespace zarvo::model_store {
namespace {

// Each entry must stay the exact beginning of a message built below; rewording a message without
// its entry makes is_hub_url_error answer false for it.
constexpr std::array<std::string_view, 3> kUrlErrorPrefixes = {
    "Invalid Hugging Face URL", "Unsupported download host", "Unsupported Hugging Face URL format"};

// Returns views into `path`, so its storage must outlive the result. One leading slash is dropped
// and empty segments are kept: "/a/b/" gives "a", "b" and "", and an empty path gives one empty
// segment.
std::vector<std::string_view> split_segments(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    // On the last segment slash is npos, so the count is huge and substr clamps it to the end of
    // the text.
    segments.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return segments;
    start = slash + 1;
  }
}

std::string join(const std::vector<std::string_view>& segments, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < segments.size(); ++i) {
    if (i > from) out += '/';
    out += segments[i];
  }
  return out;
}

Error unsupported_host(std::string_view shown_host, std::string_view url,
                       std::string_view configured) {
  return Error(fmt::format("Unsupported download host / Hote de telechargement non pris en charge "
                           "'{}' in '{}': only the configured model hub host '{}' is supported / "
                           "seul l'hote du hub de modeles configure '{}' est pris en charge",
                           shown_host, url, configured, configured),
               ErrorKind::kInvalidInput);
}

}  // namespace

Result<HubFile> parse_hf_url(std::string_view url, std::string_view endpoint) {
  auto parsed = platform::net::parse_url(url);
  if (!parsed) {
    return make_errorf(ErrorKind::kInvalidInput,
                       "Invalid Hugging Face URL / URL Hugging Face invalide '{}': {}", url,
                       parsed.error().message());
  }
  if (parsed->host.empty()) {
    return make_errorf(ErrorKind::kInvalidInput,
                       "Invalid Hugging Face URL / URL Hugging Face invalide '{}': missing host / "
                       "hote manquant",
                       url);
  }
  // An endpoint that does not parse refuses every URL, and its raw text then stands in the message
  // as the host.
  auto configured = platform::net::parse_url(endpoint);
  const std::string configured_host = configured ? configured->host : std::string(endpoint);
  if (!configured || parsed->host != configured->host) {
    return std::unexpected(unsupported_host(parsed->host, url, configured_host));
  }
  // A catalog URL on another scheme (http for an https hub) is refused as
  // firmly as another host: the transfer would lose its transport security.
  if (parsed->scheme != configured->scheme) {
    return std::unexpected(
        unsupported_host(parsed->scheme + "://" + parsed->host, url, configured_host));
  }
  const auto segments = split_segments(parsed->path);
  // "/o/n/resolve/main/sub/x.gguf" has six segments: 0 and 1 make the repository "o/n", 3 is the
  // revision, and 4 onwards rejoin as "sub/x.gguf". Four segments or fewer leave no file part and
  // end in the format error below.
  if (segments.size() > 4 && segments[2] == "resolve") {
    HubFile file{fmt::format("{}/{}", segments[0], segments[1]), std::string(segments[3]),
                 join(segments, 4)};
    // A URL that stops right after "main/" still has a fifth, empty segment, so the size test
    // alone does not catch it.
    if (file.path.empty()) {
      return make_errorf(ErrorKind::kInvalidInput,
                         "Unsupported Hugging Face URL format / Format d'URL Hugging Face non pris "
                         "en charge '{}': missing file path / chemin de fichier manquant",
                         url);
    }
    if (!is_safe_relative_path(file.repo_id) || !is_safe_relative_path(file.revision) ||
        !is_safe_relative_path(file.path)) {
      return make_errorf(ErrorKind::kInvalidInput,
                         "Unsupported Hugging Face URL format / Format d'URL Hugging Face non pris "
                         "en charge '{}': unsafe path segment / segment de chemin non sur",
                         url);
    }
    return file;
  }
  return make_errorf(ErrorKind::kInvalidInput,
                     "Unsupported Hugging Face URL format / Format d'URL Hugging Face non pris en "
                     "charge '{}'. Expected / Attendu: {}/<repo>/resolve/<revision>/<file>",
                     url, configured ? platform::net::origin_of(*configured) : std::string(endpoint));
}

bool is_hub_url_error(std::string_view error) {
  for (std::string_view prefix : kUrlErrorPrefixes) {
    if (error.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace zarvo::model_store
