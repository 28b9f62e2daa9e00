/*
 * Classifies a model load error purely by its text and writes a matching report to the caller's
 * stream. write_session_failure picks its branch by substring search; on the allocation branch the
 * same text is scanned again, word by word, for a byte count. Both steps are heuristics, so each
 * branch also prints the error text unchanged. No state is kept between calls.
 */
#include "ai/onnx/session_diagnostics.h"

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/debug_text.h"

namespace zarvo::ai::onnx {
namespace {

// An optional "+", then decimal digits only, fitting 64 bits.
std::optional<std::uint64_t> parse_plain_u64(std::string_view word) {
  // std::from_chars rejects a leading plus, so one is removed here; a lone "+" then counts as
  // empty.
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // The whole word must be consumed, so "256MB" or "1024," is refused, as is a value past 64 bits.
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

}  // namespace

bool is_allocation_failure(std::string_view text) {
  return text.find("Failed to allocate memory") != std::string_view::npos ||
         text.find("BFCArena") != std::string_view::npos ||
         text.find("allocate") != std::string_view::npos;
}

std::string allocation_size_text(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && base::is_ascii_space(text[pos])) ++pos;
    std::size_t end = pos;
    while (end < text.size() && !base::is_ascii_space(text[end])) ++end;
    if (end > pos) {
      if (auto bytes = parse_plain_u64(text.substr(pos, end - pos))) {
        // The number is taken as bytes: 268435456 / 1048576 gives "256.0 MB".
        return fmt::format("{:.1f} MB", static_cast<double>(*bytes) / 1048576.0);
      }
    }
    pos = end;
  }
  return "unknown size";
}

void write_session_failure(std::ostream& out, std::string_view error_text,
                           const std::filesystem::path& model_path, std::string_view model_name,
                           const std::function<std::uint64_t()>& detect_vram_mb) {
  if (is_allocation_failure(error_text)) {
    out << fmt::format("[ONNX] ERROR: Memory allocation failed for {} model\n", model_name);
    out << fmt::format("[ONNX] Failed to allocate buffer of size: {}\n",
                       allocation_size_text(error_text));
    out << "  - Insufficient VRAM (multiple models loading simultaneously)\n";
    // An empty function or a result of 0 means unknown, and the VRAM line is left out.
    const std::uint64_t vram_mb = detect_vram_mb ? detect_vram_mb() : 0;
    if (vram_mb != 0) out << fmt::format("  - GPU VRAM total (detected): {} MB\n", vram_mb);
    out << "  - Other GPU processes using VRAM\n";
    out << fmt::format("[ONNX] Original error: {}\n", error_text);
  } else {
    out << fmt::format("[ONNX] ERROR: Failed to load {} model from {}\n", model_name,
                       base::debug_path(model_path));
    out << fmt::format("[ONNX] Error: {}\n", error_text);
  }
  out.flush();
}

}  // namespace zarvo::ai::onnx
