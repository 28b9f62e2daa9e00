/*
 * Lower-cases the text once, then searches it for five fixed phrases and, failing those, for two
 * separate words.
 */
#include "llm/chat_compat.h"

#include <array>
#include <string>

#include "base/ascii.h"

namespace zarvo::llm {

bool is_chat_model_compatibility_error(std::string_view text) {
  const std::string lower = base::to_ascii_lower(text);
  static constexpr std::array<std::string_view, 5> kMarkers = {
      "unknown model architecture", "unsupported architecture", "unsupported feature",
      "unsupported model", "chat translation model unsupported"};
  for (std::string_view marker : kMarkers) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  // The words may stand apart and in either order, so "codec x is unsupported" matches too.
  return lower.find("unsupported") != std::string::npos &&
         lower.find("codec") != std::string::npos;
}

}  // namespace zarvo::llm
