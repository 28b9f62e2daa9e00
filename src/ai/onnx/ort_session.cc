#include "ai/onnx/ort_session.h"

#include <sys/stat.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ai/hardware/hardware_capabilities.h"
#include "ai/onnx/environment.h"
#include "ai/onnx/errors.h"
#include "ai/onnx/external_data.h"
#include "ai/onnx/session_diagnostics.h"
#include "base/console.h"
#include "concurrency/thread.h"

namespace zarvo::ai::onnx {
namespace {

ElementType element_type_of(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return ElementType::kFloat;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return ElementType::kFloat16;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return ElementType::kInt64;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return ElementType::kInt32;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return ElementType::kBool;
    default: return ElementType::kOther;
  }
}

TensorInfo describe(std::string name, const Ort::TypeInfo& type) {
  TensorInfo info;
  info.name = std::move(name);
  if (type.GetONNXType() != ONNX_TYPE_TENSOR) {
    info.element_type = ElementType::kOther;
    return info;
  }
  auto tensor = type.GetTensorTypeAndShapeInfo();
  info.element_type = element_type_of(tensor.GetElementType());
  info.shape = tensor.GetShape();
  return info;
}

// The number of values a concrete shape holds, or an error for a shape that
// cannot describe the data.
Result<std::size_t> element_count(const InputTensor& input) {
  std::size_t count = 1;
  for (std::int64_t d : input.shape) {
    if (d < 0) return make_errorf(ErrorKind::kInvalidInput, "Invalid tensor dimension: {}", d);
    count *= static_cast<std::size_t>(d);
  }
  return count;
}

class OrtSession final : public OnnxSession {
 public:
  explicit OrtSession(Ort::Session session) : session_(std::move(session)) {
    Ort::AllocatorWithDefaultOptions allocator;
    for (std::size_t i = 0; i < session_.GetInputCount(); ++i) {
      inputs_.push_back(describe(session_.GetInputNameAllocated(i, allocator).get(),
                                 session_.GetInputTypeInfo(i)));
    }
    for (std::size_t i = 0; i < session_.GetOutputCount(); ++i) {
      outputs_.push_back(describe(session_.GetOutputNameAllocated(i, allocator).get(),
                                  session_.GetOutputTypeInfo(i)));
    }
  }

  const std::vector<TensorInfo>& inputs() const override { return inputs_; }
  const std::vector<TensorInfo>& outputs() const override { return outputs_; }

  Result<std::vector<FloatTensor>> run(std::span<const InputTensor> inputs,
                                       std::span<const std::string> output_names) const override {
    try {
      return run_unguarded(inputs, output_names);
    } catch (const Ort::Exception& e) {
      return std::unexpected(onnx_error_to_error(e));
    } catch (const std::exception& e) {
      return make_error(e.what());
    }
  }

 private:
  Result<Ort::Value> make_value(const InputTensor& input) const {
    ZARVO_ASSIGN_OR_RETURN(std::size_t count, element_count(input));
    const std::size_t given =
        std::visit([](const auto& span) { return span.size(); }, input.data);
    if (given != count) {
      return make_errorf(ErrorKind::kInvalidInput,
                         "Input {} holds {} values but its shape [{}] needs {}", input.name, given,
                         fmt::join(input.shape, ", "), count);
    }
    // The runtime only reads input buffers; its interface is not const-correct.
    if (const auto* floats = std::get_if<std::span<const float>>(&input.data)) {
      return Ort::Value::CreateTensor<float>(memory_, const_cast<float*>(floats->data()),
                                             floats->size(), input.shape.data(),
                                             input.shape.size());
    }
    if (const auto* flags = std::get_if<std::span<const bool>>(&input.data)) {
      return Ort::Value::CreateTensor<bool>(memory_, const_cast<bool*>(flags->data()), flags->size(),
                                            input.shape.data(), input.shape.size());
    }
    const auto& ints = std::get<std::span<const std::int64_t>>(input.data);
    return Ort::Value::CreateTensor<std::int64_t>(memory_, const_cast<std::int64_t*>(ints.data()),
                                                  ints.size(), input.shape.data(),
                                                  input.shape.size());
  }

  Result<std::vector<FloatTensor>> run_unguarded(std::span<const InputTensor> inputs,
                                                 std::span<const std::string> output_names) const {
    std::vector<Ort::Value> values;
    std::vector<const char*> input_names;
    for (const InputTensor& input : inputs) {
      ZARVO_ASSIGN_OR_RETURN(Ort::Value value, make_value(input));
      values.push_back(std::move(value));
      input_names.push_back(input.name.c_str());
    }
    std::vector<const char*> names;
    for (const std::string& name : output_names) names.push_back(name.c_str());
    // Run is declared non-const but is safe to call concurrently.
    auto results = const_cast<Ort::Session&>(session_).Run(
        Ort::RunOptions{nullptr}, input_names.data(), values.data(), values.size(),
        names.data(), names.size());
    std::vector<FloatTensor> out;
    for (std::size_t i = 0; i < results.size(); ++i) {
      auto info = results[i].GetTensorTypeAndShapeInfo();
      FloatTensor tensor;
      tensor.shape = info.GetShape();
      const std::size_t count = info.GetElementCount();
      switch (info.GetElementType()) {
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: {
          const float* data = results[i].GetTensorData<float>();
          tensor.data.assign(data, data + count);
          break;
        }
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: {
          // Half-precision exports may declare half outputs; callers only
          // ever see f32, so they are widened here once for every engine.
          const Ort::Float16_t* data = results[i].GetTensorData<Ort::Float16_t>();
          tensor.data.resize(count);
          for (std::size_t k = 0; k < count; ++k) tensor.data[k] = data[k].ToFloat();
          break;
        }
        default:
          return make_errorf(ErrorKind::kInvalidInput, "ONNX output {} is not a float tensor",
                             output_names[i]);
      }
      out.push_back(std::move(tensor));
    }
    return out;
  }

  Ort::Session session_;
  Ort::MemoryInfo memory_ = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<TensorInfo> inputs_;
  std::vector<TensorInfo> outputs_;
};

std::uint64_t detected_vram_mb() { return hardware::HardwareCapabilities::detect().vram_mb; }

// A session's intra-op threads serve everyone who uses the loaded model,
// so they start at normal priority even when a background job loads it.
// `context` names the model being loaded.
OrtCustomThreadHandle start_session_thread(void* context, OrtThreadWorkerFn work, void* param) {
  // The runtime's pool cannot do without a worker it asked for: when its
  // creation fails it waits for ever on the workers it did start, and one
  // left out keeps the others from ever ending. A worker run without memory
  // aborts the process at the runtime's first thread_local there. So a
  // worker that cannot start (its stack or its first allocation cannot be
  // had) ends the process in one line rather than leaving it hung or
  // aborted; the next run on the library tidies up after it.
  auto started = concurrency::start_thread({"zarvo-onnx", 0, concurrency::ThreadPriority::kNormal},
                                           [work, param] { work(param); });
  if (!started) {
    const std::string_view model = context != nullptr ? *static_cast<const std::string_view*>(context) : "a";
    base::print_console_error_line(fmt::format(
        "Out of memory while loading the {} model: {}; the process ends here, and the next run on this library "
        "tidies up what it left",
        model, started.error().message()));
    std::_Exit(1);
  }
  return reinterpret_cast<OrtCustomThreadHandle>(new concurrency::Thread(std::move(*started)));
}

void join_session_thread(OrtCustomThreadHandle handle) {
  std::unique_ptr<concurrency::Thread> thread(
      reinterpret_cast<concurrency::Thread*>(const_cast<OrtCustomHandleType*>(handle)));
  thread->join();
}

}  // namespace

Result<std::unique_ptr<OnnxSession>> create_onnx_session_with_error_handling(
    SessionBuilder builder, const std::filesystem::path& model_path, std::string_view model_name) {
  ZARVO_ASSIGN_OR_RETURN(Ort::Env * env, onnx_environment());
  // The runtime would read external data wherever the model points.
  ZARVO_TRY(check_external_data_locations(model_path));
  std::string failure;
  // The runtime opens the model with a blocking open and reads what it finds:
  // a FIFO in the model's place would hold the load for ever.
  struct stat st {};
  if (::stat(model_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    failure = "not a regular file";
  } else {
    try {
      builder.options().SetCustomCreateThreadFn(start_session_thread);
      // Read only while the session is made, which starts all its workers.
      builder.options().SetCustomThreadCreationOptions(&model_name);
      builder.options().SetCustomJoinThreadFn(join_session_thread);
      Ort::Session session(*env, model_path.c_str(), builder.options());
      return std::make_unique<OrtSession>(std::move(session));
    } catch (const Ort::Exception& e) {
      failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  base::ConsoleOstream err(base::ConsoleStream::kErr);
  write_session_failure(err, failure, model_path, model_name, detected_vram_mb);
  return make_error(failure);
}

}  // namespace zarvo::ai::onnx
