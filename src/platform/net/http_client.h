// HTTP over libcurl for the model hub and the local model servers: a GET with
// a total time limit, a POST of JSON, and a file fetch that resumes a cut
// transfer with Range, reports progress and stops on cancellation.
//
// Only http and https are spoken, and a redirect must keep the scheme of the
// request, so an https endpoint can never be sent on to plain http.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "concurrency/cancel_token.h"

namespace zarvo::platform::net {

struct HttpResponse {
  long status = 0;
  std::string content_type;
  std::string body;
};

struct HttpRequestOptions {
  // The whole exchange, connection included; zero means no limit.
  std::chrono::milliseconds total_limit{30000};
  std::chrono::milliseconds connect_limit{10000};
  // Cancelling it ends the request with an error of kind kCancelled.
  std::optional<concurrency::CancelToken> cancel{};
  std::vector<std::pair<std::string, std::string>> headers{};
};

// Any answer with a status is a response, 4xx and 5xx included; transport
// failures, time-outs (kTimeout) and refused URLs (kInvalidInput) are errors.
Result<HttpResponse> http_get(std::string_view url, const HttpRequestOptions& options = {});
Result<HttpResponse> http_post_json(std::string_view url, std::string_view json,
                                    const HttpRequestOptions& options = {});

// Told how a file fetch goes; called on the fetching thread.
class FetchProgress {
 public:
  virtual ~FetchProgress() = default;
  // Once, when the answer's body starts (or is known to be empty): the bytes
  // already held from an earlier cut fetch and the full size (0: unknown).
  virtual void on_start(std::uint64_t resumed_bytes, std::uint64_t total) = 0;
  // Each time new bytes have been received (and are about to be written),
  // in order, so a receiver can digest the content as it arrives.
  virtual void on_data(std::string_view chunk) = 0;
};

struct FileFetchRequest {
  std::string url;
  // Where the bytes go. A non-empty file there is taken as the start of the
  // content and only the rest is asked for (Range); a server that answers
  // with the whole content instead starts the file over.
  std::filesystem::path partial_path;
  FetchProgress* progress = nullptr;
  std::optional<concurrency::CancelToken> cancel{};
  std::chrono::milliseconds connect_limit{10000};
  // Bytes per write to the file (and the receive buffer size asked of curl).
  std::size_t buffer_bytes = 512 * 1024;
};

struct FileFetchOutcome {
  std::uint64_t size = 0;           // of the complete file
  std::uint64_t resumed_bytes = 0;  // taken over from the earlier fetch
  long status = 0;
};

// Fetches the whole content into `partial_path`. The file is complete (and
// synced to stable storage) only when this succeeds; on failure it keeps what
// arrived, for a later resume.
// An HTTP status of 400 or more is an error ("HTTP status 404 for <url>").
Result<FileFetchOutcome> fetch_to_file(const FileFetchRequest& request);

}  // namespace zarvo::platform::net
