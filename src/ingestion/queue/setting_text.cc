/*
 * Text is trimmed before lowering, and only A to Z change, so other bytes and the locale play no
 * part.
 */
#include "ingestion/queue/setting_text.h"

#include "base/unicode.h"

namespace zarvo::ingestion::queue {

std::string trimmed_ascii_lower(std::string_view text) {
  std::string out(base::trim(text));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace zarvo::ingestion::queue
