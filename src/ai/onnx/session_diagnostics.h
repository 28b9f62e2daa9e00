// The standard-error lines written when a model fails to load, split from
// session creation so both branches can be checked without a failing runtime.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace zarvo::ai::onnx {

// True when the runtime's text reads as an allocation failure.
bool is_allocation_failure(std::string_view error_text);

// "256.0 MB" from the first plain unsigned number word of the text, else
// "unknown size".
std::string allocation_size_text(std::string_view error_text);

// Writes the lines for a failed load. `detect_vram_mb` is asked only on the
// allocation branch (it runs hardware detection, which can take seconds).
void write_session_failure(std::ostream& out, std::string_view error_text,
                           const std::filesystem::path& model_path, std::string_view model_name,
                           const std::function<std::uint64_t()>& detect_vram_mb);

}  // namespace zarvo::ai::onnx
