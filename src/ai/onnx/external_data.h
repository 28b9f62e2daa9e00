// ONNX models may keep tensor data in files beside them ("external data"),
// named by a location inside the model. The runtime we ship follows any
// location, absolute or climbing out with "..", so a model file that came
// from outside could make it read any file: the locations are checked here
// before a model is opened.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace zarvo::ai::onnx {

// Walks the model's protobuf (graphs, node attributes and their subgraphs,
// sparse tensors, functions, training graphs) and refuses the first external
// data location that is not a plain relative path inside the model's folder:
// "External data location '{}' of tensor '{}' leaves the model folder".
// A file that is not a well-formed ONNX protobuf is refused too ("Malformed
// ONNX model: ..."), so what the runtime would parse is what was checked.
Status check_external_data_locations(const std::filesystem::path& model_path);

// The same over model bytes already in memory.
Status check_external_data_locations_in(std::string_view model_bytes);

}  // namespace zarvo::ai::onnx
