// The one ONNX Runtime environment of the process, created on first use.
// Every session is created against it.
#pragma once

#include <onnxruntime_cxx_api.h>

#include "base/result.h"

namespace zarvo::ai::onnx {

// Fails (every time) only when the runtime could not create it.
Result<Ort::Env*> onnx_environment();

}  // namespace zarvo::ai::onnx
