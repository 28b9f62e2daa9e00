// Recognises the messages a llama.cpp server prints when it cannot run a
// chat model at all, so callers stop retrying and tell the user instead.
#pragma once

#include <string_view>

namespace zarvo::llm {

// True for texts that name an unknown or unsupported model architecture,
// feature or codec (ASCII letters compared without case).
bool is_chat_model_compatibility_error(std::string_view text);

}  // namespace zarvo::llm
