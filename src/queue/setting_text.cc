/*
 * Reduces setting text to one comparable form; blank text comes out empty.
 */
#include "queue/setting_text.h"

#include "base/ascii.h"
#include "base/unicode.h"

namespace zarvo::queue {

std::string trimmed_ascii_lower(std::string_view text) {
  return base::to_ascii_lower(base::trim(text));
}

}  // namespace zarvo::queue
