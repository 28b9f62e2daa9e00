/*
 * Turns texts into sentence vectors by tokenizing them, running an ONNX session and averaging the
 * rows of its output. embed_onnx loads the session and tokenizer once, then calls run_minilm_onnx
 * for each document and query, which in turn hands the chosen output tensor to pool_minilm_output.
 * Errors travel up as Result values, and embed_onnx stops at the first one, adding the id of the
 * text that failed. The EmptyPooling choice is passed down the same path; embed_onnx relies on its
 * default.
 */
#include "eval/minilm_onnx.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ai/onnx/ort_session.h"
#include "ai/onnx/session_builder.h"
#include "eval/report_file.h"

namespace zarvo::eval {
namespace {

// Works on a copy, so the caller keeps the original spelling that the session needs for binding.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The tokenizer yields 32-bit values, while the input tensors are built from 64-bit integers.
std::vector<std::int64_t> widen(const std::vector<std::uint32_t>& v) { return {v.begin(), v.end()}; }

// Uses the steady clock, so wall-clock adjustments cannot distort the figure. Fractions are
// dropped: 1.9 ms gives 1.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

bool exists_following_links(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

// Sums `rows` rows of `width` floats from `data` and divides by `divisor`.
std::vector<float> mean_rows(const std::vector<float>& data, std::size_t rows, std::size_t width, float divisor) {
  // The caller must ensure that `data` holds at least rows * width values and that `divisor` is
  // not zero. Rows lie one after another: with width 3, item 2 of row 1 is at index 5.
  std::vector<float> out(width, 0.0f);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t i = 0; i < width; ++i) out[i] += data[r * width + i];
  }
  for (float& v : out) v /= divisor;
  return out;
}

}  // namespace

// Accepts the shapes [width], [rows, width] and [1, rows, width]. For shape [1, 2, 2] with data 3,
// 0, 3, 8 the mean is 3, 4, its norm is 5 and the result is 0.6, 0.8. Each row has equal weight;
// the attention mask plays no part.
Result<std::vector<float>> pool_minilm_output(const ai::onnx::FloatTensor& output, EmptyPooling empty) {
  std::vector<std::size_t> dims;
  for (std::int64_t d : output.shape) {
    // Must precede the cast, which would turn -1 into a huge unsigned size.
    if (d < 0) return make_error(fmt::format("Invalid tensor dimension: {}", d));
    dims.push_back(static_cast<std::size_t>(d));
  }
  auto bad_shape = [&dims] { return make_error(fmt::format("Unexpected MiniLM ONNX output shape: [{}]", fmt::join(dims, ", "))); };
  std::size_t rows = 0;
  std::size_t width = 0;
  if (dims.size() == 1) {
    rows = 1;
    width = dims[0];
  } else if (dims.size() == 2) {
    rows = dims[0];
    width = dims[1];
  } else if (dims.size() == 3 && dims[0] == 1) {
    rows = dims[1];
    width = dims[2];
  } else {
    return bad_shape();
  }
  // mean_rows indexes without bounds checks, so too little data has to be refused here. Surplus
  // values are ignored.
  if (output.data.size() < rows * width) return bad_shape();
  if (rows == 0 && empty == EmptyPooling::kRefuse) return bad_shape();  // a mean over nothing is NaN
  // Zero rows get this far only under kZeroVector; dividing by 1 then keeps the zeros, where 0/0
  // would give NaN.
  const float divisor = static_cast<float>(std::max<std::size_t>(rows, 1));
  std::vector<float> vector = mean_rows(output.data, rows, width, divisor);
  float sum = 0.0f;
  for (float v : vector) sum += v * v;
  // A zero vector has no direction to scale and is returned unchanged. A NaN sum also fails this
  // test, so such a vector is left undivided.
  if (sum > 0.0f) {
    const float norm = std::sqrt(sum);
    for (float& v : vector) v /= norm;
  }
  return vector;
}

Result<std::vector<float>> run_minilm_onnx(const ai::onnx::OnnxSession& session,
                                           const ai::tokenizer::Tokenizer& tokenizer, std::string_view text,
                                           EmptyPooling empty) {
  ZARVO_ASSIGN_OR_RETURN(ai::tokenizer::Encoding encoding, tokenizer.encode(text, /*add_special_tokens=*/true));
  const std::vector<std::int64_t> ids = widen(encoding.ids);
  const std::vector<std::int64_t> type_ids = widen(encoding.type_ids);
  const std::vector<std::int64_t> mask = widen(encoding.attention_mask);
  const auto n = static_cast<std::int64_t>(ids.size());
  if (n == 0 && empty == EmptyPooling::kRefuse) return make_error("MiniLM ONNX text produced no tokens");
  // The sequence dimension is at least 1 even for an encoding without tokens:
  // the tensors then hold fewer values than their shape needs and the session
  // layer refuses them, so an empty text never passes as a zero vector.
  const std::int64_t length = std::max<std::int64_t>(n, 1);

  std::vector<ai::onnx::InputTensor> inputs;
  // Walks the inputs the session declares, so an export without a token type input is not given
  // one. Inputs with unrecognized names are left out of the list.
  for (const ai::onnx::TensorInfo& input : session.inputs()) {
    const std::string lowered = ascii_lower(input.name);
    const std::vector<std::int64_t>* data = nullptr;
    // The first matching test decides. "Attention_Mask" is lowered to "attention_mask" and gets
    // the mask, while "token_type_ids" does not contain "input_ids" and falls through to the type
    // ids.
    if (lowered.find("input_ids") != std::string::npos) data = &ids;
    else if (lowered.find("token_type") != std::string::npos || lowered.find("type_ids") != std::string::npos) data = &type_ids;
    else if (lowered.find("attention") != std::string::npos || lowered.find("mask") != std::string::npos) data = &mask;
    // Binds under the declared name, not the lowered one. The shape is a batch of one, so five
    // tokens give [1, 5].
    if (data != nullptr) inputs.push_back(ai::onnx::InputTensor::int64s(input.name, {1, length}, *data));
  }
  if (inputs.empty()) return make_error("MiniLM ONNX session has no recognized inputs");

  const auto& outputs = session.outputs();
  if (outputs.empty()) return make_error("MiniLM ONNX session returned no outputs");
  // Falls back to the first output when neither name below exists. Later matches overwrite earlier
  // ones, so "last_hidden_state" wins if both are present.
  std::string chosen = outputs.front().name;
  for (const char* preferred : {"embeddings", "last_hidden_state"}) {
    for (const auto& o : outputs) {
      if (o.name == preferred) chosen = o.name;
    }
  }
  const std::vector<std::string> names{chosen};
  ZARVO_ASSIGN_OR_RETURN(std::vector<ai::onnx::FloatTensor> result, session.run(inputs, names));
  if (result.empty()) return make_error(fmt::format("Missing MiniLM ONNX output {}", chosen));
  return pool_minilm_output(result.front(), empty);
}

Result<EmbeddedVectors> embed_onnx(const std::filesystem::path& model_path, const std::filesystem::path& onnx_path,
                                   std::span<const DocumentSpec> documents, std::span<const QuerySpec> queries) {
  // A bare filename has no parent, and a root path is its own parent; neither names a directory to
  // look in for the tokenizer.
  if (!model_path.has_parent_path() || model_path.parent_path() == model_path) {
    return make_error("MiniLM model directory not found");
  }
  const std::filesystem::path tokenizer_path = model_path.parent_path() / "tokenizer.json";
  if (!exists_following_links(onnx_path)) {
    return make_error(fmt::format("MiniLM ONNX model not found: {}", path_text(onnx_path)));
  }
  if (!exists_following_links(tokenizer_path)) {
    return make_error(fmt::format("MiniLM tokenizer not found: {}", path_text(tokenizer_path)));
  }
  EmbeddedVectors out;
  // Load time covers the builder, the session and the tokenizer, but not the existence checks
  // above.
  const auto load_start = std::chrono::steady_clock::now();
  ZARVO_ASSIGN_OR_RETURN(ai::onnx::SessionBuilder builder, ai::onnx::SessionBuilder::create());
  ZARVO_TRY(builder.set_optimization_level(ai::onnx::GraphOptimization::kLevel3));
  // Zero leaves the number of threads to ONNX Runtime.
  ZARVO_TRY(builder.set_intra_op_threads(0));
  ZARVO_ASSIGN_OR_RETURN(std::unique_ptr<ai::onnx::OnnxSession> session,
                         ai::onnx::create_onnx_session_with_error_handling(std::move(builder), onnx_path,
                                                                           "MiniLM ONNX candidate"));
  ZARVO_ASSIGN_OR_RETURN(ai::tokenizer::Tokenizer tokenizer, ai::tokenizer::Tokenizer::from_file(tokenizer_path));
  out.load_ms = elapsed_ms(load_start);

  const auto document_start = std::chrono::steady_clock::now();
  for (const DocumentSpec& d : documents) {
    auto vector = run_minilm_onnx(*session, tokenizer, d.text);
    if (!vector) return std::unexpected(std::move(vector.error()).with_context(fmt::format("Failed to embed document '{}'", d.id)));
    // Assignment by id means that a repeated id keeps only its last vector.
    out.documents[d.id] = std::move(*vector);
  }
  out.document_embedding_ms = elapsed_ms(document_start);
  // Timed apart from the documents; both figures include tokenization and pooling as well as the
  // session run.
  const auto query_start = std::chrono::steady_clock::now();
  for (const QuerySpec& q : queries) {
    auto vector = run_minilm_onnx(*session, tokenizer, q.text);
    if (!vector) return std::unexpected(std::move(vector.error()).with_context(fmt::format("Failed to embed query '{}'", q.id)));
    out.queries[q.id] = std::move(*vector);
  }
  out.query_embedding_ms = elapsed_ms(query_start);
  return out;
}

}  // namespace zarvo::eval
