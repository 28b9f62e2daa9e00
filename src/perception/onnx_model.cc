/*
 * Opens an ONNX model as a chain of fallible steps, from a new builder through provider options
 * and tuning to the finished session, where the first failure is returned and the later steps do
 * not run. The console helper beside it lets callers divert their log lines to a stream of their
 * own.
 */
#include "perception/onnx_model.h"


#include "ai/onnx/ort_session.h"
#include "ai/onnx/session_builder.h"
#include "base/console.h"
#include "runtime/onnx_providers.h"

namespace zarvo::perception {

Result<std::unique_ptr<ai::onnx::OnnxSession>> open_onnx_model(
    const std::filesystem::path& model_path, std::string_view display_name,
    std::size_t intra_op_threads) {
  ZARVO_ASSIGN_OR_RETURN(ai::onnx::SessionBuilder builder, ai::onnx::SessionBuilder::create());
  // The provider choice may hand back a fresh builder in place of this one.
  ZARVO_ASSIGN_OR_RETURN(builder.options(),
                         runtime::configure_onnx_providers(std::move(builder.options())));
  // The level and thread count go in after the provider step because that step replaces the
  // options object, and values set earlier could be lost with it.
  ZARVO_TRY(builder.set_optimization_level(ai::onnx::GraphOptimization::kLevel3));
  ZARVO_TRY(builder.set_intra_op_threads(intra_op_threads));
  return ai::onnx::create_onnx_session_with_error_handling(std::move(builder), model_path,
                                                          display_name);
}

void console_line(std::ostream* out, std::string_view line) {
  if (out == nullptr) {
    base::print_console_line(line);
    return;
  }
  *out << line << '\n' << std::flush;
}

}  // namespace zarvo::perception
