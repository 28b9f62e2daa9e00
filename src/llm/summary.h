// Clean-up of language-model answers: reasoning blocks and preambles are
// removed, and answers that still read like reasoning or a list are rejected.
// Pure functions on UTF-8 text; marker matches ignore ASCII letter case.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarvo::llm {

// `text` without "<think>...</think>" blocks and stray tags, trimmed. A text
// that reads as a reasoning preamble keeps only what follows its last answer
// marker ("final answer:", else "answer:", else "description:"), or becomes
// empty when it has none.
std::string strip_think_blocks(std::string_view text);

// A one-sentence summary made from a model answer: quotes and a leading
// "Summary:" dropped, lines joined with spaces. Nothing when the answer is
// empty, still shows reasoning, or is a list of more than three lines.
std::optional<std::string> normalize_summary_output(std::string_view text);

// True when the trimmed answer still contains reasoning markers or think tags.
bool output_contains_reasoning_markers(std::string_view text);

}  // namespace zarvo::llm
