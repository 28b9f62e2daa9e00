/*
 * Turns images and a prompt into one chat-completions request and turns the reply into text. Each
 * image is decoded once, then becomes either a "[Black screen]" text part or a base64 image part,
 * and the prompt goes last. describe_images_from_memory takes the model lock before it asks for a
 * server endpoint and keeps it through the retries, so callers sharing that lock wait for the
 * whole exchange. Transport failures and 503 answers are retried against the same endpoint; every
 * other outcome returns at once.
 */
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/json/dump.h"
#include "base/unicode.h"
#include "image/decode.h"
#include "image/jpeg.h"
#include "image/resize.h"
#include "llm/vision_engine.h"
#include "platform/net/http_client.h"

namespace zarvo::llm {
namespace {

constexpr std::size_t kErrorBodyChars = 512;
// Counts repeats after the first attempt, so at most six requests are sent.
constexpr int kRetryLimit = 5;

// An empty result means the code is not in the table; the caller then prints the bare number.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// JSON has no NaN or infinity, so a non-finite value is sent as null, just like an unset one.
nlohmann::json optional_number(const std::optional<float>& value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return static_cast<double>(*value);
}

}  // namespace

bool is_black_frame(std::span<const std::uint8_t> bytes) {
  auto decoded = image::decode_image(bytes);
  return !decoded || is_black_image(*decoded);
}

// Samples about a thousand evenly spaced pixels instead of reading them all. For 1920x1080, n is
// 2073600, stride 2073 and count 1001, so the last index read is 2073000, still inside the
// picture. Below 2000 pixels the stride is 1 and every pixel counts.
bool is_black_image(const image::Image& decoded) {
  image::Image luma = image::to_gray8(decoded);
  const std::uint32_t w = luma.width();
  const std::uint32_t h = luma.height();
  if (w == 0 || h == 0) return true;
  // 64-bit, so a picture of 2^32 pixels or more cannot wrap to no samples.
  const std::uint64_t n = std::uint64_t{w} * h;
  const std::uint64_t stride = std::max<std::uint64_t>(n / 1000, 1);
  // Rounded up, so count is at least 1 for a non-empty picture and the division below cannot be by
  // zero; (count - 1) * stride stays below n.
  const std::uint64_t count = (n + stride - 1) / stride;
  std::uint64_t sum = 0;
  auto pixels = luma.data();
  for (std::uint64_t k = 0; k < count; ++k) sum += pixels[k * stride];
  // The integer division drops the fraction without changing the verdict: a mean of 7.9 becomes 7
  // and is black, while 8.0 is not.
  return sum / count < 8;
}

void append_vision_text_prompt_part(nlohmann::json& parts, std::string_view prompt) {
  parts.push_back(nlohmann::json{{"text", std::string(prompt)}, {"type", "text"}});
}

nlohmann::json build_vision_content_parts(const std::vector<std::vector<std::uint8_t>>& images,
                                          std::string_view prompt,
                                          std::uint32_t max_image_side) {
  nlohmann::json parts = nlohmann::json::array();
  for (const auto& bytes : images) {
    // Decoded once, for the black test and the scaling: an image that does
    // not decode counts as black, as is_black_frame has it.
    auto decoded = image::decode_image(bytes);
    if (!decoded || is_black_image(*decoded)) {
      // The marker takes the image's place, so the parts keep the order and number of the input
      // images.
      parts.push_back(nlohmann::json{{"text", "[Black screen]"}, {"type", "text"}});
      continue;
    }
    std::string encoded;
    // One side over the limit is enough; an image of exactly max_image_side on both sides is sent
    // with its original bytes.
    if (decoded->width() > max_image_side || decoded->height() > max_image_side) {
      auto scaled = image::resize_to_fit(*decoded, max_image_side, max_image_side,
                                         image::FilterType::kTriangle);
      if (scaled) {
        auto jpeg = image::encode_jpeg(image::to_rgb8(*scaled), 75);
        if (jpeg) encoded = base::base64_encode(std::span<const std::uint8_t>(*jpeg));
      }
    }
    // Empty here means that no scaling was needed, or that resizing or JPEG encoding failed. In
    // both cases the original bytes are sent, so a failed scaling does not lose the image.
    if (encoded.empty()) encoded = base::base64_encode(std::span<const std::uint8_t>(bytes));
    parts.push_back(nlohmann::json{
        {"image_url", {{"url", "data:image/jpeg;base64," + encoded}}}, {"type", "image_url"}});
  }
  append_vision_text_prompt_part(parts, prompt);
  return parts;
}

std::string build_vision_request_body(const nlohmann::json& parts,
                                      const VisionRequestOptions& options) {
  nlohmann::json body;
  body["cache_prompt"] = true;
  // An unset limit is written as an explicit null; the key is always present.
  body["max_tokens"] =
      options.max_tokens ? nlohmann::json(*options.max_tokens) : nlohmann::json(nullptr);
  body["messages"] = nlohmann::json::array({{{"content", parts}, {"role", "user"}}});
  body["model"] = "qwen2-vl";
  body["stream"] = false;
  body["temperature"] = optional_number(options.temperature);
  body["top_p"] = optional_number(options.top_p);
  return json::dump(body);
}

Result<std::vector<std::string>> VisionEngine::describe_images_from_memory(
    std::vector<std::vector<std::uint8_t>> images, std::string_view prompt,
    std::optional<VisionRequestOptions> options) {
  if (!is_available()) {
    return make_error(
        "Vision server is unavailable. llama-server could not be started. Vision features are "
        "disabled.",
        ErrorKind::kUnavailable);
  }
  // These defaults apply only when no options are passed at all. A caller that passes options
  // with, say, temperature unset sends null for it, not 0.1.
  const VisionRequestOptions opts =
      options ? *options : VisionRequestOptions{128, 0.1f, 0.9f, 384};
  // Taken before the endpoint is looked up, so the server start, the request and the pauses
  // between retries all happen under the lock.
  ai::ModelLockGuard held = model_lock_.acquire();
  ZARVO_ASSIGN_OR_RETURN(ServerEndpoint server, ensure_server_endpoint());

  nlohmann::json parts = build_vision_content_parts(images, prompt, opts.max_image_side);
  // The parts already hold encoded copies, so the input buffers are released before the possibly
  // long wait for the server.
  images.clear();
  const std::string body = build_vision_request_body(parts, opts);
  const std::string url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", server.port);
  platform::net::HttpRequestOptions request;
  request.total_limit = timings_.request_limit;
  authorize(request, server.api_key);

  // Both kinds of retry share this counter: two transport failures followed by three 503 answers
  // use up all five.
  for (int retries = 0;; ++retries) {
    auto answer = platform::net::http_post_json(url, body, request);
    if (!answer) {
      if (retries < kRetryLimit) {
        std::this_thread::sleep_for(timings_.retry_pause);
        continue;
      }
      return std::unexpected(answer.error());
    }
    if (answer->status == 503) {
      if (retries < kRetryLimit) {
        std::this_thread::sleep_for(timings_.retry_pause);
        continue;
      }
      return make_error("Server 503 after retries", ErrorKind::kUnavailable);
    }
    if (answer->status < 200 || answer->status > 299) {
      // Bodies are read as UTF-8 whatever charset the server names.
      std::string text = base::from_utf8_lossy(answer->body);
      // Cut after the UTF-8 conversion, so the limit applies to decoded text and not to raw bytes.
      std::string_view cut = base::prefix_chars(text, kErrorBodyChars);
      std::string_view phrase = reason_phrase(answer->status);
      // Gives "404 Not Found" for a listed code and just "418" for one that is not.
      std::string status_text = phrase.empty() ? std::to_string(answer->status)
                                               : fmt::format("{} {}", answer->status, phrase);
      return make_error(fmt::format("Server error: {}: {}", status_text, cut),
                        ErrorKind::kUnavailable);
    }
    // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
    // check turns into a parse error.
    nlohmann::json reply = nlohmann::json::parse(answer->body, nullptr, false);
    if (reply.is_discarded()) {
      return make_error("error decoding response body: expected value", ErrorKind::kParse);
    }
    // Each level is checked for presence and type before it is indexed, because nlohmann's
    // operator[] on a const object requires the key to exist. Any mismatch falls through to the
    // format error below.
    if (reply.is_object() && reply.contains("choices") && reply["choices"].is_array() &&
        !reply["choices"].empty()) {
      const auto& first = reply["choices"][0];
      if (first.is_object() && first.contains("message") && first["message"].is_object()) {
        const auto& message = first["message"];
        if (message.contains("content") && message["content"].is_string()) {
          // An empty content string is still a success and yields a list holding one empty string.
          return std::vector<std::string>{message["content"].get<std::string>()};
        }
      }
    }
    return make_error("Invalid response format", ErrorKind::kParse);
  }
}

}  // namespace zarvo::llm
