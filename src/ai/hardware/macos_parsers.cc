/*
 * Extracts numbers from macOS tool text and turns them into memory and VRAM estimates. Text is cut
 * into lines as views into the caller's buffer, a label picks the line, and parse_plain_u64() is
 * the strict last step for its number. Unusable input comes out as 0, an empty optional or a fixed
 * estimate, and large values saturate or are dropped instead of wrapping.
 */
#include "ai/hardware/macos_parsers.h"

#include <cctype>
#include <charconv>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/unicode.h"

namespace zarvo::ai::hardware {
namespace {

constexpr std::uint64_t kPageSize = 4096;
constexpr std::uint64_t kMiB = 1048576;

// Lines end at "\n"; a trailing "\r" is not part of the line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final "\n" leaves nothing behind, so it adds no empty last line.
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // not end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view first_word(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && base::is_ascii_space(text[start])) ++start;
  std::size_t end = start;
  while (end < text.size() && !base::is_ascii_space(text[end])) ++end;
  return text.substr(start, end - start);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

std::optional<std::uint64_t> parse_plain_u64(std::string_view text) {
  // std::from_chars does not accept a plus sign, so one is removed first; "+" alone and "++5" are
  // still rejected.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters, as in "12a"; the error code covers missing digits
  // and values over 64 bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::uint64_t parse_vm_stat_value(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return 0;
  std::string_view value = line.substr(colon + 1);
  value = value.substr(0, value.find(':'));
  // Trimming comes before dot removal, since a trailing space would hide the dot: " 1234. "
  // becomes "1234." and then 1234.
  value = base::trim(value);
  while (!value.empty() && value.back() == '.') value.remove_suffix(1);
  return parse_plain_u64(value).value_or(0);
}

std::uint64_t used_memory_mb_from_vm_stat(std::string_view output) {
  static constexpr std::string_view kActive = "Pages active:";
  static constexpr std::string_view kWired = "Pages wired down:";
  static constexpr std::string_view kCompressor = "Pages occupied by compressor:";
  std::uint64_t active = 0, wired = 0, compressor = 0;
  for (std::string_view line : split_lines(output)) {
    if (line.starts_with(kActive)) active = parse_vm_stat_value(line);
    else if (line.starts_with(kWired)) wired = parse_vm_stat_value(line);
    else if (line.starts_with(kCompressor)) compressor = parse_vm_stat_value(line);
  }
  const std::uint64_t pages = saturating_add(saturating_add(active, wired), compressor);
  // Page counts this large do not occur; saturate rather than wrap if they did.
  if (pages > UINT64_MAX / kPageSize) return UINT64_MAX / kMiB;
  // Multiplying first matters, because kPageSize / kMiB is 0 in integers. 300000 pages give 1171
  // MiB, rounded down.
  return pages * kPageSize / kMiB;
}

std::optional<std::uint64_t> vram_mb_from_display_text(std::string_view text) {
  for (std::string_view line : split_lines(text)) {
    if (line.find("VRAM") == std::string_view::npos) continue;
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    std::string_view field = line.substr(first + 1);
    field = field.substr(0, field.find(':'));
    const std::string value = base::to_lower(base::trim(field));
    std::optional<std::uint64_t> mb;
    if (value.find("gb") != std::string::npos) {
      // Only a whole number set off by a space passes: "8 gb" gives 8192, while "1.5 gb" and "8gb"
      // fail and the search moves on to the next line.
      auto gb = parse_plain_u64(first_word(value));
      if (gb && *gb <= UINT64_MAX / 1024) mb = *gb * 1024;
    } else if (value.find("mb") != std::string::npos) {
      mb = parse_plain_u64(first_word(value));
    }
    if (mb) return mb;
  }
  return std::nullopt;
}

std::uint32_t batch_size_for_vram(std::uint64_t v) {
  if (v == 0) return 0;
  if (v <= 2048) return 4;
  if (v <= 4096) return 8;
  if (v <= 8192) return 16;
  if (v <= 12288) return 24;
  return 32;
}

VramEstimate estimate_metal_vram(std::optional<std::uint64_t> memory_bytes,
                                 std::optional<std::string_view> display_text) {
  // Dividing by 2097152 halves the bytes and converts them to MiB in one step, so 16 GiB gives
  // 8192. Unknown memory counts as 4096.
  const std::uint64_t half_memory_mb = memory_bytes ? *memory_bytes / 2097152 : 4096;
  std::uint64_t vram_mb = half_memory_mb;
  if (display_text && display_text->find("Apple M") != std::string_view::npos) {
    // Unified memory: plan for three quarters of it.
    if (!memory_bytes) return {8192, 16};
    // Dividing before multiplying by 3 rules out overflow. 16 GiB gives 16384 * 3 / 4 = 12288 MiB
    // and a batch size of 24.
    vram_mb = (*memory_bytes / kMiB) * 3 / 4;
  } else if (display_text) {
    vram_mb = vram_mb_from_display_text(*display_text).value_or(half_memory_mb);
  }
  return {vram_mb, batch_size_for_vram(vram_mb)};
}

}  // namespace zarvo::ai::hardware
