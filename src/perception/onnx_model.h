// Opening the ONNX models of the perception engines: a session builder
// through the runtime's provider choice, graph optimisation level 3 and a
// thread count, committed to the file with the standard diagnostics.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string_view>

#include "ai/onnx/session.h"
#include "base/result.h"

namespace zarvo::perception {

// Opens one model; `display_name` names it in diagnostics ("TransNet V2").
// Engines take one so tests can hand them scripted sessions.
using SessionFactory = std::function<Result<std::unique_ptr<ai::onnx::OnnxSession>>(
    const std::filesystem::path& model_path, std::string_view display_name)>;

// The real factory: configure_onnx_providers, level 3, `intra_op_threads`.
Result<std::unique_ptr<ai::onnx::OnnxSession>> open_onnx_model(
    const std::filesystem::path& model_path, std::string_view display_name,
    std::size_t intra_op_threads);

// Writes one verbatim console line ("[TransNetEngine] ...") to `out`, or
// through the console writer when `out` is null.
void console_line(std::ostream* out, std::string_view line);

}  // namespace zarvo::perception
