// A MiniLM sentence embedding through an ONNX export: inputs bound by name,
// the hidden states mean-pooled and scaled to unit length. Shared by the
// evaluation programs.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "ai/onnx/session.h"
#include "ai/tokenizer/tokenizer.h"
#include "base/result.h"
#include "eval/retrieval_manifest.h"
#include "eval/retrieval_metrics.h"

namespace zarvo::eval {

// What to do with a text whose encoding has no tokens, or an output with no
// rows to average. kRefuse (the retrieval evaluation, where a NaN vector would
// poison the ranking) refuses both with messages of its own. kZeroVector (the
// baseline bench's probe) feeds an empty encoding as a [1, 1] sequence without
// data, which the session layer refuses with its own message, and pools an
// output without rows over max(rows, 1), so it stays a zero vector.
enum class EmptyPooling { kRefuse, kZeroVector };

Result<std::vector<float>> run_minilm_onnx(const ai::onnx::OnnxSession& session,
                                           const ai::tokenizer::Tokenizer& tokenizer, std::string_view text,
                                           EmptyPooling empty = EmptyPooling::kRefuse);

// Mean-pools an output by its shape and L2-normalises the result.
Result<std::vector<float>> pool_minilm_output(const ai::onnx::FloatTensor& output, EmptyPooling empty);

// Embeds every document and query with the candidate at `onnx_path`, using the
// tokenizer.json beside the current model file `model_path`.
Result<EmbeddedVectors> embed_onnx(const std::filesystem::path& model_path, const std::filesystem::path& onnx_path,
                                   std::span<const DocumentSpec> documents, std::span<const QuerySpec> queries);

}  // namespace zarvo::eval
