// libFuzzer target for the worker's request reader: any bytes in, no crash,
// no leak, no overflow; what is read must be written back and read again
// to the same thing, and every refusal must make an encodable reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "media/worker_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarvo::media;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  // The worker only reads lines that are UTF-8; anything else ends it.
  if (!zarvo::base::is_valid_utf8(line)) return 0;
  auto read = parse_worker_request_envelope(line);
  if (!read) {
    WorkerResponseEnvelope reply{1, "unknown",
                                 worker_response::Error{"invalid_request", "request json parse error: " + read.error().message()}};
    if (!serialize_worker_response_envelope(reply)) std::abort();
    return 0;
  }
  const std::string written = serialize_worker_request_envelope(*read);
  auto again = parse_worker_request_envelope(written);
  if (!again || again->request.index() != read->request.index()) std::abort();
  if (serialize_worker_request_envelope(*again) != written) std::abort();
  return 0;
}
