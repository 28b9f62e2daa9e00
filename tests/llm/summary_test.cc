// Clean-up of model answers, and the streaming UTF-8 decoder of generation.
#include "llm/summary.h"

#include <gtest/gtest.h>

#include "llm/utf8_stream.h"

namespace zarvo::llm {
namespace {

// A closed block goes with its content, but a lone tag loses just the tag. In
// "a<think>open<think>inner</think>b" the block runs from the first opening tag to the closing
// one, which leaves "ab".
TEST(StripThinkBlocksTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Tags go first, then preamble markers are looked for. In "<think>Thinking process</think>Final
  // answer: z" the marker vanishes with its block, so the rest is kept whole. A preamble with no
  // answer marker gives an empty text.
  const Case cases[] = {
      {"plain answer", "plain answer"},
      {"  spaced\n", "spaced"},
      {"<think>plan it</think>\nThe answer.", "The answer."},
      {"A<think>x</think>B<think>y</think>C", "ABC"},
      {"before<think>unclosed and kept", "beforeunclosed and kept"},
      {"a<think>open<think>inner</think>b", "ab"},
      {"left</think>right", "leftright"},
      {"x</think>y<think>", "xy"},
      {"<think></think>", ""},
      // A reasoning preamble keeps what follows its last answer marker.
      {"Thinking Process: step 1.\nFinal Answer: A dog runs.", "A dog runs."},
      {"THINKING PROCESS ... final answer: one. Final answer:  two. ", "two."},
      {"Analyze the request. Answer: yes", "yes"},
      {"Constraints: short. Description: A red car.", "A red car."},
      {"thinking process: answer: a final answer: b", "b"},
      {"Constraints: none given, nothing else", ""},
      // Without a preamble marker, answer markers mean nothing.
      {"Answer: kept as is", "Answer: kept as is"},
      {"<think>Thinking process</think>Final answer: z", "Final answer: z"},
      {"Thinking process: é. Final answer: Ünïcode", "Ünïcode"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_think_blocks(c.in), c.out) << c.in;
}

// An empty optional means the text cannot serve as a summary: nothing is left after trimming, it
// holds a reasoning marker, or it is a list that is too long.
TEST(NormalizeSummaryOutputTest, Table) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // Outer quotes are peeled before the "Summary:" prefix, which matches in that exact case. Lines
  // are trimmed and joined with one space. Rejecting a list takes both a list item and a fourth
  // line: "* a\nb\nc" passes with three lines, "a\nb\nc\nd" passes without an item, and "1.
  // a\nb\nc\nd" fails.
  const Case cases[] = {
      {"A cat sleeps.", "A cat sleeps."},
      {"\"Summary: A cat sleeps.\"", "A cat sleeps."},
      {"  \"\"Summary:   quoted twice\"\"  ", "quoted twice"},
      {"summary: lower case prefix stays", "summary: lower case prefix stays"},
      {"SUMMARY: upper stays", "SUMMARY: upper stays"},
      {"Summary:", std::nullopt},
      {"line one\r\n\r\n  line two  \n", "line one line two"},
      {"- one\n- two\n- three", "- one - two - three"},
      {"- one\n- two\n- three\n- four", std::nullopt},
      {"1. a\nb\nc\nd", std::nullopt},
      {"* a\nb\nc", "* a b c"},
      {"a\nb\nc\nd", "a b c d"},
      {"The TASK: was easy", std::nullopt},
      {"Reasoning: because", std::nullopt},
      {"analysis: done", std::nullopt},
      {"Thinking process aside", std::nullopt},
      {"Please analyze the request", std::nullopt},
      {"Constraints: none", std::nullopt},
      {"  \"  \"  ", std::nullopt},
      {"\"\"\"\"", std::nullopt},
      {"", std::nullopt},
      {"\"inner \"quotes\" stay\"", "inner \"quotes\" stay"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_summary_output(c.in), c.out) << c.in;
}

// Markers match in any case and inside longer text. The colon belongs to the marker for
// "analysis:", so "analysis without colon" is false.
TEST(OutputContainsReasoningMarkersTest, Table) {
  struct Case {
    const char* in;
    bool out;
  };
  const Case cases[] = {
      {"", false},
      {" \n\t ", false},
      {"A calm beach at dusk", false},
      {"ANALYSIS: x", true},
      {"Analysis: x", true},
      {"analysis without colon", false},
      {"<THINK>", true},
      {"done</Think>", true},
      {"Task: title", true},
      {"reasoning: a", true},
      {"my thinking process", true},
      {"Analyze The Request", true},
      {"CONSTRAINTS: few", true},
  };
  for (const Case& c : cases) EXPECT_EQ(output_contains_reasoning_markers(c.in), c.out) << c.in;
}

TEST(Utf8StreamDecoderTest, HoldsBackOnlyIncompleteCharacters) {
  // The two lists run in step: every push gives one output, which is empty while a character is
  // still incomplete.
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> out;
  };
  // For "x\xE2", "\x82", "\xAC!" the first push returns "x" and holds E2, the second holds E2 82,
  // and the third completes the character and adds "!". A held C3 followed by "a" can no longer be
  // completed, so it turns into U+FFFD before the "a".
  const std::vector<Case> cases = {
      {{"abc", "d"}, {"abc", "d"}},
      {{"\xC3", "\xA9"}, {"", "\xC3\xA9"}},
      {{"x\xE2", "\x82", "\xAC!"}, {"x", "", "\xE2\x82\xAC!"}},
      {{"\xF0\x9F", "\x98\x80"}, {"", "\xF0\x9F\x98\x80"}},
      // Bytes that can never start or continue a character become U+FFFD.
      {{"\xFF", "a"}, {"\xEF\xBF\xBD", "a"}},
      {{"\xC3", "a"}, {"", "\xEF\xBF\xBD" "a"}},
      {{"\xE0\x80", "a"}, {"\xEF\xBF\xBD\xEF\xBF\xBD", "a"}},  // over-long form
      {{"\xED\xA0", "\x80"}, {"\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD"}},  // surrogate
      {{"\x80"}, {"\xEF\xBF\xBD"}},
  };
  for (const Case& c : cases) {
    // Held bytes carry over from push to push, so a decoder shared between cases would leak one
    // case's remainder into the next.
    Utf8StreamDecoder decoder;
    std::vector<std::string> out;
    for (const std::string& piece : c.pieces) out.push_back(decoder.push(piece));
    EXPECT_EQ(out, c.out) << c.pieces[0];
  }
}

}  // namespace
}  // namespace zarvo::llm
