// OnnxSession over a real ONNX Runtime session, and the one function every
// ONNX model of the system is opened through.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "ai/onnx/session.h"
#include "ai/onnx/session_builder.h"
#include "base/result.h"

namespace zarvo::ai::onnx {

// Commits `builder` to the model at `model_path`. On failure writes the
// "[ONNX] ..." diagnostics naming `model_name` to standard error and returns
// the runtime's text as the error. The builder is consumed either way.
Result<std::unique_ptr<OnnxSession>> create_onnx_session_with_error_handling(
    SessionBuilder builder, const std::filesystem::path& model_path, std::string_view model_name);

}  // namespace zarvo::ai::onnx
