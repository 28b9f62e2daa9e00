// Readers of the macOS tool outputs behind hardware detection (`sysctl`,
// `system_profiler`, `vm_stat`). Pure functions: they never fail, every
// unusable value falls back as documented.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zarvo::ai::hardware {

// An optional leading "+", then decimal digits only, fitting 64 bits.
std::optional<std::uint64_t> parse_plain_u64(std::string_view text);

// The page count of one `vm_stat` line: the text after the first ":" (up to
// a second ":"), trimmed, trailing dots removed. 0 when there is no number.
std::uint64_t parse_vm_stat_value(std::string_view line);

// Active + wired + compressor pages of `vm_stat` output, in MiB of 4096-byte
// pages. Missing lines count 0; a later line replaces an earlier one.
std::uint64_t used_memory_mb_from_vm_stat(std::string_view output);

// The first "VRAM" line of plain `system_profiler SPDisplaysDataType` output
// whose value reads "<n> GB" or "<n> MB", in MiB.
std::optional<std::uint64_t> vram_mb_from_display_text(std::string_view text);

// 0 -> 0, <=2048 -> 4, <=4096 -> 8, <=8192 -> 16, <=12288 -> 24, else 32.
std::uint32_t batch_size_for_vram(std::uint64_t vram_mb);

struct VramEstimate {
  std::uint64_t vram_mb = 0;
  std::uint32_t recommended_batch_size = 0;
  friend bool operator==(const VramEstimate&, const VramEstimate&) = default;
};

// The Metal estimate from physical memory (nothing when unknown) and the
// plain display report (nothing when the command failed).
VramEstimate estimate_metal_vram(std::optional<std::uint64_t> memory_bytes,
                                 std::optional<std::string_view> display_text);

}  // namespace zarvo::ai::hardware
