// Turns the byte pieces of generated tokens into text as they arrive. A
// character whose bytes are split over two tokens comes out whole with the
// later piece; bytes that can never form a character become U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace zarvo::llm {

class Utf8StreamDecoder {
 public:
  // The text completed by `bytes`: everything up to a trailing sequence that
  // is still incomplete, which is held back for the next call.
  std::string push(std::string_view bytes);

  // Bytes held back so far (an incomplete character).
  std::size_t pending() const { return pending_.size(); }

 private:
  std::string pending_;
};

}  // namespace zarvo::llm
