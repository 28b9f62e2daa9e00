/*
 * Turns one window of mel features into timed text. Decoding encodes the audio, builds a
 * three-token prompt, and grows a token sequence step by step, masking each step's logits before a
 * token is picked greedily or by beam search. The finished sequence is then cut at its timestamp
 * tokens into segments, and a callback can receive segments earlier, while the sequence is still
 * growing. The special-token table is read from the tokenizer once and kept in the decoder, and
 * every mask and split depends on it. Errors and cancellation travel back as failed results
 * through each layer.
 */
#include "perception/whisper_decoder.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iostream>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "base/console.h"
#include "base/unicode.h"

namespace zarvo::perception {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
// Start, language and task ids, as laid out by the prompt in decode_segments_with_diagnostics; the
// streamer and the final split both skip this many tokens.
constexpr std::size_t kPromptLength = 3;

// A null pointer means the caller offers no way to cancel.
bool canceled(const std::atomic<bool>* cancel) {
  return cancel != nullptr && cancel->load();
}

Error canceled_error() { return Error(kCanceledByUser); }

// Log-probabilities in f32: logit − (m + ln Σ exp(logit − m)), m the largest
// logit ignoring NaN; all −∞ when m is.
std::vector<float> log_probabilities(std::span<const float> logits) {
  float m = kNegInf;
  for (float v : logits) {
    if (!std::isnan(v) && v > m) m = v;
  }
  // Subtracting m keeps exp() in f32 range: for logits {1000, 1000}, exp(1000) would overflow,
  // while the shifted terms are 1 and 1, so norm is 1000 + ln 2 and each result is about −0.693.
  std::vector<float> out(logits.size(), kNegInf);
  // Also covers empty input. Going on with m at −∞ would compute −∞ − −∞, which is NaN.
  if (m == kNegInf) return out;
  float sum = 0.0f;
  for (float v : logits) sum += std::exp(v - m);
  const float norm = m + std::log(sum);
  for (std::size_t i = 0; i < logits.size(); ++i) out[i] = logits[i] - norm;
  return out;
}

// Adds probabilities given as logarithms: two values of ln 0.2 give ln 0.4. Empty input, or input
// with nothing above −∞, gives −∞.
float log_sum_exp(std::span<const float> values) {
  float m = kNegInf;
  for (float v : values) {
    if (!std::isnan(v) && v > m) m = v;
  }
  if (m == kNegInf) return kNegInf;
  float sum = 0.0f;
  for (float v : values) sum += std::exp(v - m);
  return m + std::log(sum);
}

// Strips the delimiters of "<|30.00|>" and reads what is left as a number.
std::optional<double> timestamp_value(std::string_view text) {
  if (text.size() < 2 || text.front() != '<' || text.back() != '>') return std::nullopt;
  auto is_delimiter = [](char c) { return c == '<' || c == '|' || c == '>'; };
  while (!text.empty() && is_delimiter(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_delimiter(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole remainder, so a tag with trailing letters after its digits is
  // refused, as is one with no digits like "<|en|>".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> language_code(std::string_view text) {
  // Four delimiter characters plus two or three letters: "<|en|>" has 6, "<|haw|>" has 7. The
  // length is what keeps longer lowercase tags such as "<|transcribe|>" from passing as languages.
  if (text.size() != 6 && text.size() != 7) return std::nullopt;
  if (!text.starts_with("<|") || !text.ends_with("|>")) return std::nullopt;
  std::string_view inner = text.substr(2, text.size() - 4);
  for (char c : inner) {
    if (c < 'a' || c > 'z') return std::nullopt;
  }
  return std::string(inner);
}

// A logit of −∞ has probability zero after the softmax. Ids beyond the model's output are skipped.
void suppress(std::vector<float>& logits, const std::set<std::uint32_t>& suppressed) {
  for (std::uint32_t id : suppressed) {
    if (id < logits.size()) logits[id] = kNegInf;
  }
}

}  // namespace

SegmentStreamer::SegmentStreamer(std::uint32_t timestamp_begin, double time_offset, SegmentCallback callback,
                                 TextOf text_of)
    : timestamp_begin_(timestamp_begin),
      time_offset_(time_offset),
      callback_(std::move(callback)),
      text_of_(std::move(text_of)) {}

// Takes the whole sequence each time, prompt included, and resumes at processed_. The open segment
// survives between calls in started_, segment_start_ and pending_.
Status SegmentStreamer::feed(std::span<const std::uint32_t> sequence) {
  const std::size_t length = sequence.size();
  std::vector<TimestampedTokens> closed;
  if (kPromptLength < length && processed_ < length) {
    for (std::size_t i = std::max(processed_, kPromptLength); i < length; ++i) {
      const std::uint32_t id = sequence[i];
      if (id >= timestamp_begin_) {
        // Ids count up from timestamp_begin_ in 0.02 s steps: 150 past it with an offset of 30 s
        // is 33 s.
        const double time = (id - timestamp_begin_) * kSecondsPerTimestamp + time_offset_;
        // Two timestamps in a row, one closing a segment and one opening the next, leave pending_
        // empty here, so the second only moves the start.
        if (started_ && !pending_.empty()) {
          closed.push_back({std::move(pending_), segment_start_, time});
          // A moved-from vector has unspecified contents; clearing makes it empty for the next
          // segment.
          pending_.clear();
        }
        started_ = true;
        segment_start_ = time;
      } else if (started_) {
        pending_.push_back(id);
      }
    }
  }
  // Updated before the callbacks run, so a failure below does not make a later call examine the
  // same tokens again.
  processed_ = length;
  for (const TimestampedTokens& segment : closed) {
    auto text = text_of_(segment.ids);
    if (!text) return std::unexpected(text.error());
    if (text->empty()) continue;
    // The first failing callback ends the feed; segments closed after it in the same call are not
    // reported.
    if (Status s = callback_(TranscriptionSegment{*text, std::nullopt, segment.start, segment.end}); !s) {
      return s;
    }
  }
  return ok();
}

// With timestamp_begin 100, offset 0 and window_end 30, the ids 100, 7, 8, 150, 150, 9 give {7, 8}
// from 0 to 1 s and {9} from 1 to 30 s. Unlike the streamer, it collects text before the first
// timestamp too, and that text takes the first timestamp as its start.
std::vector<TimestampedTokens> split_timestamped_tokens(std::span<const std::uint32_t> generated,
                                                        std::uint32_t timestamp_begin, double time_offset,
                                                        double window_end) {
  std::vector<TimestampedTokens> pieces;
  bool started = false;
  double segment_start = 0;
  std::vector<std::uint32_t> pending;
  for (std::uint32_t id : generated) {
    if (id < timestamp_begin) {
      pending.push_back(id);
      continue;
    }
    const double time = (id - timestamp_begin) * kSecondsPerTimestamp + time_offset;
    if (started && !pending.empty()) {
      pieces.push_back({std::move(pending), segment_start, time});
      pending.clear();
    }
    segment_start = time;
    started = true;
  }
  if (started && !pending.empty()) pieces.push_back({std::move(pending), segment_start, window_end});
  return pieces;
}

std::string_view decoding_mode_name(DecodingMode mode) {
  return mode == DecodingMode::kBeamSearch ? "BeamSearch" : "FullContextGreedy";
}

std::set<std::uint32_t> build_suppressed_tokens(const WhisperTokens& tokens) {
  // The end-of-text id stays out because both search modes stop on it; masking it would run every
  // decode to the step limit.
  std::set<std::uint32_t> ids{tokens.start_of_transcript, tokens.transcribe, tokens.translate,
                              tokens.no_timestamps};
  for (const auto& optional : {tokens.no_speech, tokens.start_of_lm, tokens.start_of_prev}) {
    if (optional) ids.insert(*optional);
  }
  for (const LanguageToken& language : tokens.languages) ids.insert(language.id);
  return ids;
}

// Each rule only writes −∞, and the order matters at the end: the probability comparison has to
// see what the earlier rules left.
void apply_timestamp_rules(std::vector<float>& logits, const WhisperTokens& tokens, std::size_t sample_begin,
                           std::span<const std::uint32_t> sequence) {
  const std::size_t n = logits.size();
  const std::size_t tb = tokens.timestamp_begin;
  // Half-open range, clipped to the vocabulary; an empty or reversed range changes nothing.
  auto mask = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < std::min(to, n); ++i) logits[i] = kNegInf;
  };
  if (tokens.no_timestamps < n) logits[tokens.no_timestamps] = kNegInf;

  std::span<const std::uint32_t> sampled =
      sequence.size() > sample_begin ? sequence.subspan(sample_begin) : std::span<const std::uint32_t>{};
  const bool last_was_timestamp = !sampled.empty() && sampled.back() >= tb;
  // With a single sampled token this counts as true, so an opening timestamp is treated like a
  // completed pair and must be followed by something other than a timestamp.
  const bool penultimate_was_timestamp = sampled.size() < 2 || sampled[sampled.size() - 2] >= tb;
  if (last_was_timestamp) {
    if (penultimate_was_timestamp) {
      mask(tb, n);
    } else {
      // Text followed by one timestamp: the segment has just closed, so ordinary text is barred
      // and the next token may be another timestamp or the end of text.
      mask(0, tokens.end_of_text);
    }
  }
  std::optional<std::uint32_t> last_timestamp;
  for (std::uint32_t id : sampled) {
    if (id >= tb) last_timestamp = id;
  }
  if (last_timestamp) {
    std::size_t limit = *last_timestamp;
    // With timestamps starting at 100 and the last one 150: after further text the limit is 151,
    // so 150 cannot recur and time moves on. Right after a closing 150 the limit stays 150, so the
    // next segment may start at the moment this one ended.
    if (!(last_was_timestamp && !penultimate_was_timestamp)) limit += 1;
    mask(tb, limit);
  }
  // First sampled token: it has to be a timestamp, and no later than 50 steps of 0.02 s, which is
  // 1 s into the window.
  if (sequence.size() == sample_begin) {
    mask(0, tb);
    if (tb + 50 + 1 < n) mask(tb + 50 + 1, n);
  }
  // Both sides of the comparison need at least one token.
  if (n > tb && tb > 0) {
    const std::vector<float> lp = log_probabilities(logits);
    const float timestamp_mass = log_sum_exp(std::span<const float>(lp).subspan(tb));
    float best_text = kNegInf;
    for (std::size_t i = 0; i < tb; ++i) {
      if (lp[i] > best_text) best_text = lp[i];
    }
    // Timestamps compete as a group against the best single other token. Four timestamps at 0.1
    // each total 0.4 and beat a word at 0.3, although the word is likelier than any one of them.
    if (timestamp_mass > best_text) mask(0, tb);
  }
}

std::optional<LanguageToken> select_language_token(std::span<const float> logits,
                                                   std::span<const LanguageToken> languages) {
  std::optional<LanguageToken> best;
  float best_logit = kNegInf;
  for (const LanguageToken& language : languages) {
    if (language.id >= logits.size()) return std::nullopt;
    const float v = logits[language.id];
    // The strict comparison keeps the earlier entry on ties, which is the lowest id because
    // load_tokens sorts the list. NaN and −∞ are not picked, so the result can be empty.
    if (v > best_logit) {
      best_logit = v;
      best = language;
    }
  }
  return best;
}

// "a<|en|>b" becomes "ab". A "<" without a following "|" is kept, while a "<|" that is not closed
// drops everything after it.
std::string filter_special_tokens(std::string_view text) {
  std::string out;
  bool in_tag = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!in_tag) {
      if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '|') {
        in_tag = true;
        ++i;
      } else {
        out.push_back(text[i]);
      }
    } else if (text[i] == '|' && i + 1 < text.size() && text[i + 1] == '>') {
      in_tag = false;
      ++i;
    }
  }
  return std::string(base::trim(out));
}

// The model is held by reference and must outlive the decoder. A null `out` sends the diagnostic
// line to the console.
GreedyDecoder::GreedyDecoder(const WhisperNetwork& model, ai::tokenizer::Tokenizer tokenizer,
                             std::size_t beam_width, DecodingMode mode, std::ostream* out)
    : model_(model), tokenizer_(std::move(tokenizer)), beam_width_(beam_width), mode_(mode), out_(out) {}

Result<WhisperTokens> GreedyDecoder::load_tokens() const {
  WhisperTokens tokens;
  struct Required {
    const char* text;
    std::uint32_t* slot;
  };
  // Decoding cannot work without these five, so a missing one fails the load; the three looked up
  // after them may be absent.
  const Required required[] = {
      {"<|startoftranscript|>", &tokens.start_of_transcript},
      {"<|endoftext|>", &tokens.end_of_text},
      {"<|transcribe|>", &tokens.transcribe},
      {"<|translate|>", &tokens.translate},
      {"<|notimestamps|>", &tokens.no_timestamps},
  };
  for (const Required& r : required) {
    auto id = tokenizer_.token_to_id(r.text);
    if (!id) return make_error(fmt::format("Missing {} token", r.text));
    *r.slot = *id;
  }
  tokens.no_speech = tokenizer_.token_to_id("<|nospeech|>");
  tokens.start_of_lm = tokenizer_.token_to_id("<|startoflm|>");
  tokens.start_of_prev = tokenizer_.token_to_id("<|startofprev|>");

  std::optional<std::uint32_t> timestamp_begin;
  for (const auto& [text, id] : tokenizer_.vocabulary(true)) {
    // The lowest id whose tag reads as a time within the window becomes timestamp_begin. The upper
    // bound lets "<|30.00|>" through.
    if (auto value = timestamp_value(text); value && *value >= 0.0 && *value <= 30.01) {
      if (!timestamp_begin || id < *timestamp_begin) timestamp_begin = id;
    }
    if (auto code = language_code(text)) tokens.languages.push_back({*code, id});
  }
  if (auto zero = tokenizer_.token_to_id("<|0.00|>")) {
    timestamp_begin = timestamp_begin ? std::min(*timestamp_begin, *zero) : *zero;
  }
  // With no timestamp tags in the vocabulary, timestamps are taken to start right after the
  // no-timestamps token.
  tokens.timestamp_begin = timestamp_begin ? *timestamp_begin : tokens.no_timestamps + 1;
  // Makes the list independent of the order in which the vocabulary was walked.
  std::sort(tokens.languages.begin(), tokens.languages.end(),
            [](const LanguageToken& a, const LanguageToken& b) { return a.id < b.id; });
  return tokens;
}

// Only a successful load is kept, so after a failure the next call tries again. The caller gets
// its own copy.
Result<WhisperTokens> GreedyDecoder::tokens_once() {
  if (!tokens_) {
    auto loaded = load_tokens();
    if (!loaded) return std::unexpected(loaded.error());
    tokens_ = std::move(*loaded);
  }
  return *tokens_;
}

Result<std::vector<float>> GreedyDecoder::step_logits(const EncodedAudio& audio,
                                                      std::span<const std::uint32_t> sequence,
                                                      const std::atomic<bool>* cancel,
                                                      DecoderState* state) const {
  // Cancellation is checked between model runs; a run already under way finishes first.
  if (canceled(cancel)) return std::unexpected(canceled_error());
  return model_.next_logits(audio, sequence, state);
}

// Returns the prompt, the generated tokens and a closing end-of-text id, which is appended if the
// step limit came first. When beam search is left with no beams, the result is the end-of-text id
// alone.
Result<std::vector<std::uint32_t>> GreedyDecoder::decode_tokens(const EncodedAudio& audio,
                                                                const WhisperTokens& tokens,
                                                                std::span<const std::uint32_t> prompt,
                                                                const std::atomic<bool>* cancel,
                                                                const StepCallback& on_step) const {
  const std::set<std::uint32_t> suppressed = build_suppressed_tokens(tokens);
  const std::size_t max_target = model_.max_target_positions();
  // Prompt and output share the decoder's positions: 448 positions and a prompt of 3 leave 445
  // steps. The comparison prevents unsigned wraparound when the prompt is too long.
  const std::size_t max_steps = max_target > prompt.size() ? max_target - prompt.size() : 0;
  auto masked_logits = [&](std::span<const std::uint32_t> sequence,
                           DecoderState* state) -> Result<std::vector<float>> {
    auto logits = step_logits(audio, sequence, cancel, state);
    if (!logits) return logits;
    // Runs before the timestamp rules, so that a suppressed token cannot be the best text token
    // they compare against.
    suppress(*logits, suppressed);
    apply_timestamp_rules(*logits, tokens, prompt.size(), sequence);
    return logits;
  };
  auto with_eot = [&](std::vector<std::uint32_t> sequence) {
    if (sequence.empty() || sequence.back() != tokens.end_of_text) sequence.push_back(tokens.end_of_text);
    return sequence;
  };

  if (mode_ == DecodingMode::kFullContextGreedy) {
    std::vector<std::uint32_t> sequence(prompt.begin(), prompt.end());
    // Each step runs only the token the step before added.
    const std::unique_ptr<DecoderState> state = model_.new_decoder_state();
    for (std::size_t step = 0; step < max_steps; ++step) {
      if (canceled(cancel)) return std::unexpected(canceled_error());
      auto logits = masked_logits(sequence, state.get());
      if (!logits) return std::unexpected(logits.error());
      if (logits->empty()) return make_error("Decoder produced no logits");
      std::size_t best = 0;
      float best_value = kNegInf;
      for (std::size_t i = 0; i < logits->size(); ++i) {
        // On ties the highest id wins, and NaN fails the comparison.
        if ((*logits)[i] >= best_value) {
          best_value = (*logits)[i];
          best = i;
        }
      }
      const auto id = static_cast<std::uint32_t>(best);
      sequence.push_back(id);
      // Called before the end-of-text check, so the callback sees the final token too.
      if (on_step) {
        if (Status s = on_step(sequence); !s) return std::unexpected(s.error());
      }
      if (id == tokens.end_of_text) break;
    }
    return with_eot(std::move(sequence));
  }

  // A beam's decoder state is shared with the beams it spawned until one of
  // them runs a step; that one takes a copy, so the last one to run keeps it.
  struct Beam {
    std::vector<std::uint32_t> sequence;
    float score = 0.0f;
    bool finished = false;
    std::shared_ptr<DecoderState> state;
  };
  const std::size_t width = std::max<std::size_t>(beam_width_, 1);
  auto by_score = [](const Beam& a, const Beam& b) { return a.score > b.score; };
  std::vector<Beam> beams{{std::vector<std::uint32_t>(prompt.begin(), prompt.end()), 0.0f, false,
                           std::shared_ptr<DecoderState>(model_.new_decoder_state())}};
  bool all_finished = false;
  std::vector<Beam> candidates;
  for (std::size_t step = 0; step < max_steps; ++step) {
    if (canceled(cancel)) return std::unexpected(canceled_error());
    candidates.clear();
    all_finished = true;
    for (Beam& beam : beams) {
      if (canceled(cancel)) return std::unexpected(canceled_error());
      if (beam.finished) {
        // A finished beam keeps its place and score and competes with the growing ones. Scores are
        // plain sums of log-probabilities, with no adjustment for length.
        candidates.push_back(beam);
        continue;
      }
      all_finished = false;
      // Running a step changes the state. Of two siblings, the first sees a count of 2 and clones;
      // the second then sees 1 and reuses the original.
      if (beam.state != nullptr && beam.state.use_count() > 1) beam.state = beam.state->clone();
      auto logits = masked_logits(beam.sequence, beam.state.get());
      if (!logits) return std::unexpected(logits.error());
      // A beam without logits spawns nothing and drops out, where greedy decoding reports an
      // error.
      if (logits->empty()) continue;
      const std::vector<float> lp = log_probabilities(*logits);
      std::vector<std::uint32_t> order(lp.size());
      std::iota(order.begin(), order.end(), 0u);
      // NaN would break the ordering std::stable_sort requires, so it ranks as −∞.
      auto key = [&](std::uint32_t i) { return std::isnan(lp[i]) ? kNegInf : lp[i]; };
      std::stable_sort(order.begin(), order.end(),
                       [&](std::uint32_t a, std::uint32_t b) { return key(a) > key(b); });
      // No more than `width` candidates survive a step, so further continuations of one beam could
      // not be kept.
      for (std::size_t j = 0; j < std::min(width, order.size()); ++j) {
        Beam next{beam.sequence, beam.score + lp[order[j]], order[j] == tokens.end_of_text, beam.state};
        next.sequence.push_back(order[j]);
        candidates.push_back(std::move(next));
      }
    }
    if (all_finished) break;
    // With width 2, beams at −1.0 and −1.5 whose best continuations add −0.1, −2.0 and −0.2, −0.3
    // yield −1.1, −3.0, −1.7 and −1.8; −1.1 and −1.7 stay.
    std::stable_sort(candidates.begin(), candidates.end(), by_score);
    if (candidates.size() > width) candidates.resize(width);
    // Moved, not copied, so a state is shared only among sibling beams.
    beams = std::move(candidates);
    candidates = {};
    if (on_step && !beams.empty()) {
      // Reports the current leader, which may descend from a different beam than the one reported
      // a step earlier.
      if (Status s = on_step(beams.front().sequence); !s) return std::unexpected(s.error());
    }
  }
  // The loop broke with `candidates` holding copies of the finished beams. The leader is reported
  // again at the same length, in which the streamer finds nothing new.
  if (all_finished) {
    std::stable_sort(candidates.begin(), candidates.end(), by_score);
    if (on_step && !candidates.empty()) {
      if (Status s = on_step(candidates.front().sequence); !s) return std::unexpected(s.error());
    }
    beams = candidates;
  }
  const Beam* best = nullptr;
  for (const Beam& beam : beams) {
    if (best == nullptr || beam.score >= best->score) best = &beam;
  }
  return with_eot(best != nullptr ? best->sequence : std::vector<std::uint32_t>{});
}

Result<LanguageToken> GreedyDecoder::detect_language(const EncodedAudio& audio,
                                                     const WhisperTokens& tokens) const {
  if (tokens.languages.empty()) return make_error("No language tokens found in tokenizer vocab");
  // Runs the decoder on the start token alone; the scores for the next position then rank the
  // languages.
  const std::uint32_t start[] = {tokens.start_of_transcript};
  auto logits = model_.last_logits(audio, start);
  if (!logits) return std::unexpected(logits.error());
  auto language = select_language_token(*logits, tokens.languages);
  if (!language) return make_error("Unable to detect language from logits");
  return *language;
}

Result<LanguageToken> GreedyDecoder::detect_language_from_mel(const ai::tensor::Tensor& mel,
                                                              const std::atomic<bool>* /*cancel*/) {
  auto tokens = tokens_once();
  if (!tokens) return std::unexpected(tokens.error());
  auto audio = model_.encode(mel);
  if (!audio) return std::unexpected(audio.error());
  return detect_language(*audio, *tokens);
}

Result<std::string> GreedyDecoder::segment_text(std::span<const std::uint32_t> ids) const {
  // A segment is a slice of the transcript's tokens, cut at timestamps.
  auto text = tokenizer_.decode_slice(ids, /*skip_special_tokens=*/true);
  if (!text) return make_error(fmt::format("Tokenizer decode error: {}", text.error().message()));
  // The second pass removes tags that the tokenizer left in the text.
  return filter_special_tokens(*text);
}

// Segments in the result come from the finished sequence, not from those streamed to `callback`.
// They can include text before the first timestamp and a last open segment, neither of which is
// streamed.
Result<WindowDecode> GreedyDecoder::decode_segments_with_diagnostics(
    const ai::tensor::Tensor& mel, std::optional<LanguageToken> language, bool translate,
    const std::atomic<bool>* cancel, double time_offset, SegmentCallback callback) {
  if (canceled(cancel)) return std::unexpected(canceled_error());
  auto loaded = tokens_once();
  if (!loaded) return std::unexpected(loaded.error());
  const WhisperTokens tokens = *loaded;
  auto audio = model_.encode(mel);
  if (!audio) return std::unexpected(audio.error());
  if (!language) {
    auto detected = detect_language(*audio, tokens);
    if (!detected) return std::unexpected(detected.error());
    language = *detected;
  }
  // The order is what the model is conditioned on, and the length must equal kPromptLength, by
  // which the result is cut below.
  const std::uint32_t prompt[] = {tokens.start_of_transcript, language->id,
                                  translate ? tokens.translate : tokens.transcribe};

  Result<std::vector<std::uint32_t>> sequence;
  if (!callback) {
    sequence = decode_tokens(*audio, tokens, prompt, cancel, nullptr);
  } else {
    // The step callback captures the streamer by reference; it lives until decode_tokens returns.
    SegmentStreamer streamer(tokens.timestamp_begin, time_offset, std::move(callback),
                             [this](std::span<const std::uint32_t> ids) { return segment_text(ids); });
    sequence = decode_tokens(*audio, tokens, prompt, cancel,
                             [&](std::span<const std::uint32_t> current) -> Status {
                               // Checked again after the model run, so a cancel that arrived
                               // during it stops the segment from being reported.
                               if (canceled(cancel)) return std::unexpected(canceled_error());
                               return streamer.feed(current);
                             });
  }
  if (!sequence) return std::unexpected(sequence.error());

  std::span<const std::uint32_t> generated =
      sequence->size() > kPromptLength ? std::span<const std::uint32_t>(*sequence).subspan(kPromptLength)
                                       : std::span<const std::uint32_t>{};
  const std::set<std::uint32_t> suppressed = build_suppressed_tokens(tokens);
  WindowDecode result;
  DecodeDiagnostics& d = result.diagnostics;
  d.generated_tokens = generated.size();
  // Each id falls in exactly one class: timestamp, 7, 8, timestamp, end of text counts as 2
  // timestamps, 2 text and 1 special.
  for (std::uint32_t id : generated) {
    if (id >= tokens.timestamp_begin) {
      ++d.timestamp_tokens;
    } else if (id == tokens.end_of_text || suppressed.contains(id)) {
      ++d.special_tokens;
    } else {
      ++d.text_tokens;
    }
  }
  // Mel frames are 10 ms apart: 3000 frames at an offset of 60 s end the window at 90 s.
  const double window_end = time_offset + static_cast<double>(mel.rank() >= 3 ? mel.dim(2) : 0) * 0.01;

  const std::vector<TimestampedTokens> pieces =
      split_timestamped_tokens(generated, tokens.timestamp_begin, time_offset, window_end);
  for (const TimestampedTokens& piece : pieces) {
    if (piece.ids.empty()) continue;
    auto text = segment_text(piece.ids);
    if (!text) return std::unexpected(text.error());
    if (!text->empty()) result.segments.push_back({*text, std::nullopt, piece.start, piece.end});
  }
  // Without usable timestamps the text is still kept, as one segment spanning the window.
  if (!generated.empty() && result.segments.empty()) {
    auto text = segment_text(generated);
    if (!text) return std::unexpected(text.error());
    if (!text->empty()) result.segments.push_back({*text, std::nullopt, time_offset, window_end});
  }
  d.emitted_segments = result.segments.size();
  // Logs a window in which the model produced timestamps but no text, which otherwise looks to the
  // caller like silence.
  if (d.generated_tokens > 0 && d.text_tokens == 0 && d.emitted_segments == 0 && d.timestamp_tokens > 0) {
    std::ostream& out = out_ != nullptr ? *out_ : base::console_out();
    out << fmt::format("[Whisper][decoder][result=timestamp_only][tokens={}][timestamps={}][special={}][mode={}]\n",
                       d.generated_tokens, d.timestamp_tokens, d.special_tokens, decoding_mode_name(mode_));
  }
  return result;
}

}  // namespace zarvo::perception
