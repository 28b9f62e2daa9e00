/*
 * Cleans or rejects model answers by plain text search, without parsing them. strip_think_blocks
 * and normalize_summary_output are independent steps that do not call each other: the first cuts
 * reasoning out and keeps the rest, the second flattens an answer to one line and refuses it when
 * it looks unusable. Searches run on a lower-cased copy, and because ASCII lowering keeps each
 * byte in place, an offset found there also fits the original text.
 */
#include "llm/summary.h"

#include <array>
#include <span>
#include <vector>

#include "base/ascii.h"
#include "base/unicode.h"

namespace zarvo::llm {
namespace {

constexpr std::string_view kThinkOpen = "<think>";
constexpr std::string_view kThinkClose = "</think>";

// Markers of an answer that still reasons about the task.
constexpr std::array<std::string_view, 6> kReasoningMarkers = {
    "thinking process", "analyze the request", "analysis:", "reasoning:", "task:", "constraints:"};

bool contains_any(std::string_view text, std::span<const std::string_view> needles) {
  for (std::string_view needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

// Removes each occurrence of `from` and inserts nothing. `from` must not be empty, because an
// empty needle is found at the same place again and the loop would not end.
std::string replace_all(std::string_view text, std::string_view from) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
    out.append(text.substr(start, at - start));
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

std::string_view trim_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

}  // namespace

std::string strip_think_blocks(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  std::string_view rest = text;
  while (true) {
    const std::size_t open = rest.find(kThinkOpen);
    if (open == std::string_view::npos) {
      kept.append(rest);
      break;
    }
    kept.append(rest.substr(0, open));
    // The closing tag is searched only behind the opening one: "A<think>x</think>B" gives "AB",
    // and in "<think>a<think>b</think>c" the first closing tag ends everything, leaving "c".
    std::string_view after = rest.substr(open + kThinkOpen.size());
    const std::size_t close = after.find(kThinkClose);
    if (close == std::string_view::npos) {
      // An unclosed block: the tag goes, what follows it stays.
      kept.append(after);
      break;
    }
    rest = after.substr(close + kThinkClose.size());
  }
  // The loop leaves tags without a partner: "plan</think>Hi" becomes "planHi", and
  // "<think>a<think>b" becomes "ab". The result needs a name because `cleaned` is a view into it.
  const std::string untagged = replace_all(replace_all(kept, kThinkClose), kThinkOpen);
  const std::string_view cleaned = base::trim(untagged);

  const std::string lower = base::to_ascii_lower(cleaned);
  constexpr std::array<std::string_view, 3> kPreambleMarkers = {
      "thinking process", "analyze the request", "constraints:"};
  if (!contains_any(lower, kPreambleMarkers)) return std::string(cleaned);
  // A reasoning preamble carries its answer after the last answer marker.
  for (std::string_view marker : {"final answer:", "answer:", "description:"}) {
    // Marker order outranks position: once "final answer:" occurs, a later plain "answer:" is
    // ignored. Within one marker the last occurrence counts.
    const std::size_t at = lower.rfind(marker);
    if (at != std::string::npos) return std::string(base::trim(cleaned.substr(at + marker.size())));
  }
  return {};
}

std::optional<std::string> normalize_summary_output(std::string_view text) {
  // The inner trim exposes the quotes and the outer one removes blanks that stood inside them.
  const std::string_view unquoted = base::trim(trim_quotes(base::trim(text)));
  if (unquoted.empty()) return std::nullopt;

  std::vector<std::string_view> lines;
  std::string_view rest = unquoted;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::trim(line);
    if (!line.empty()) lines.push_back(line);
    // This must leave the loop before remove_prefix, since npos + 1 wraps to 0 and `rest` would
    // never shrink.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  std::string joined;
  for (std::string_view line : lines) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(line);
  }
  if (joined.empty()) return std::nullopt;
  if (contains_any(base::to_ascii_lower(joined), kReasoningMarkers)) return std::nullopt;

  // Only non-empty lines count. Four lines with a single bullet among them are rejected, while
  // three bulleted lines pass and are joined.
  if (lines.size() > 3) {
    for (std::string_view line : lines) {
      for (std::string_view bullet : {"1.", "2.", "3.", "*", "-"}) {
        if (line.starts_with(bullet)) return std::nullopt;
      }
    }
  }
  std::string_view summary = joined;
  constexpr std::string_view kSummaryPrefix = "Summary:";
  if (summary.starts_with(kSummaryPrefix)) summary = base::trim(summary.substr(kSummaryPrefix.size()));
  summary = base::trim(summary);
  // An answer of just "Summary:" ends here as no summary.
  if (summary.empty()) return std::nullopt;
  return std::string(summary);
}

bool output_contains_reasoning_markers(std::string_view text) {
  const std::string_view trimmed = base::trim(text);
  if (trimmed.empty()) return false;
  const std::string lower = base::to_ascii_lower(trimmed);
  if (contains_any(lower, kReasoningMarkers)) return true;
  return lower.find(kThinkOpen) != std::string::npos || lower.find(kThinkClose) != std::string::npos;
}

}  // namespace zarvo::llm
