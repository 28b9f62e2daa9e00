/*
 * Tests the decoding of one audio window from its parts upwards: token table, timestamp masks, tag
 * filter and language choice, then whole windows, splitting, and greedy and beam search. A
 * ScriptedNetwork answers each token sequence with chosen logits, so the outcome depends on the
 * decoding rules and not on a model. Scripts tell the steps apart by sequence length: 3 is the
 * bare prompt of start, language and task, and 4 means that one token has been generated. Whole
 * windows are decoded at an offset of 30 s, so their times run from 30 to 60.
 */
#include "perception/whisper_decoder.h"

#include <cmath>
#include <limits>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "perception/whisper_fixture.h"

namespace zarvo::perception {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace testing::ids;
namespace ids = testing::ids;
using testing::ScriptedNetwork;
using testing::follow;

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

ai::tensor::Tensor window() { return ai::tensor::Tensor({1, 80, 3000}); }

// Loads the table through the decoder itself, so the rule tests use the same ids that decoding
// would.
WhisperTokens fixture_tokens() {
  ScriptedNetwork net(follow({}));
  GreedyDecoder decoder(net, testing::tokenizer_from(testing::shared_tokenizer_json()), 1,
                        DecodingMode::kFullContextGreedy);
  auto tokens = decoder.load_tokens();
  EXPECT_TRUE(tokens) << tokens.error().message();
  return *tokens;
}

TEST(WhisperTokensTest, TableOfTheFixtureVocabulary) {
  const WhisperTokens tokens = fixture_tokens();
  EXPECT_EQ(tokens.start_of_transcript, kSot);
  EXPECT_EQ(tokens.end_of_text, kEot);
  EXPECT_EQ(tokens.transcribe, kTranscribe);
  EXPECT_EQ(tokens.translate, kTranslate);
  EXPECT_EQ(tokens.no_timestamps, kNoTimestamps);
  EXPECT_EQ(tokens.no_speech, kNoSpeech);
  EXPECT_EQ(tokens.start_of_lm, kStartOfLm);
  EXPECT_EQ(tokens.start_of_prev, kStartOfPrev);
  EXPECT_EQ(tokens.timestamp_begin, kT0);
  EXPECT_THAT(tokens.languages, ElementsAre(LanguageToken{"en", kEn}, LanguageToken{"de", kDe},
                                            LanguageToken{"haw", kHaw}));
  // EOT is absent from the suppressed list, since decoding could not end without it, and so are
  // the timestamps, which have rules of their own. The language tags and the task tokens belong in
  // the prompt and must not be generated.
  EXPECT_THAT(build_suppressed_tokens(tokens),
              ElementsAre(kSot, kEn, kDe, kHaw, kTranslate, kTranscribe, kStartOfLm, kStartOfPrev, kNoSpeech,
                          kNoTimestamps));
}

TEST(WhisperTokensTest, MissingRequiredTokensAndOptionalOnes) {
  struct Case {
    const char* drop;
    const char* message;
  };
  // All five tokens are required whatever the task: a missing translate token fails the load even
  // though the window call below asks for no translation.
  for (const Case& c : {Case{"<|startoftranscript|>", "Missing <|startoftranscript|> token"},
                        Case{"<|endoftext|>", "Missing <|endoftext|> token"},
                        Case{"<|transcribe|>", "Missing <|transcribe|> token"},
                        Case{"<|translate|>", "Missing <|translate|> token"},
                        Case{"<|notimestamps|>", "Missing <|notimestamps|> token"}}) {
    ScriptedNetwork net(follow({}));
    GreedyDecoder decoder(net, testing::tokenizer_without({c.drop}), 1, DecodingMode::kFullContextGreedy);
    auto tokens = decoder.load_tokens();
    ASSERT_FALSE(tokens) << c.drop;
    EXPECT_EQ(tokens.error().message(), c.message);
    // The window call fails the same way before running the network.
    auto window_result = decoder.decode_segments_with_diagnostics(window(), std::nullopt, false, nullptr, 0, nullptr);
    ASSERT_FALSE(window_result);
    EXPECT_EQ(window_result.error().message(), c.message);
    EXPECT_EQ(net.encodes, 0);
  }
  ScriptedNetwork net(follow({}));
  GreedyDecoder without_optional(net, testing::tokenizer_without({"<|nospeech|>", "<|startoflm|>"}), 1,
                                 DecodingMode::kFullContextGreedy);
  auto tokens = without_optional.load_tokens();
  ASSERT_TRUE(tokens);
  // These two tokens are optional: the table loads without them and leaves the fields empty.
  EXPECT_FALSE(tokens->no_speech);
  EXPECT_FALSE(tokens->start_of_lm);
  // Without any numeric tag the timestamps begin right after no-timestamps.
  GreedyDecoder no_timestamps(net, testing::tokenizer_without({}, /*drop_timestamps=*/true), 1,
                              DecodingMode::kFullContextGreedy);
  auto bare = no_timestamps.load_tokens();
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->timestamp_begin, kNoTimestamps + 1);
}

// Equal logits for the whole vocabulary, so that what a test sees afterwards comes from the masks
// or from the entries it sets itself.
std::vector<float> flat(float value = 0.0f) { return std::vector<float>(kVocab, value); }

std::vector<std::uint32_t> prompt() { return {kSot, kEn, kTranscribe}; }

// The tail stands for what has been generated so far; the rules get the length 3 separately to
// know where the prompt ends.
std::vector<std::uint32_t> with(std::vector<std::uint32_t> tail) {
  std::vector<std::uint32_t> sequence = prompt();
  sequence.insert(sequence.end(), tail.begin(), tail.end());
  return sequence;
}

// A masked entry is exactly minus infinity, so it can be compared with ==.
bool masked(const std::vector<float>& logits, std::uint32_t id) { return logits[id] == kNegInf; }

TEST(TimestampRulesTest, MasksByPosition) {
  const WhisperTokens tokens = fixture_tokens();
  {  // First step: only T(0.00) … T(1.00).
    auto logits = flat();
    apply_timestamp_rules(logits, tokens, 3, prompt());
    EXPECT_TRUE(masked(logits, kHello));
    EXPECT_TRUE(masked(logits, kEot));
    EXPECT_FALSE(masked(logits, ids::t(0.0)));
    EXPECT_FALSE(masked(logits, ids::t(1.0)));
    // T(1.00) is the last start allowed, and T(1.02), one step of 0.02 s later, is already masked.
    // Text and EOT are masked too, so a window has to open with a timestamp.
    EXPECT_TRUE(masked(logits, ids::t(1.02)));
    EXPECT_TRUE(masked(logits, kNoTimestamps));
  }
  {  // After T(0.00) Hello T(1.20): no text, no earlier timestamp; T(1.20) may close again.
    auto logits = flat();
    apply_timestamp_rules(logits, tokens, 3, with({ids::t(0.0), kHello, ids::t(1.2)}));
    EXPECT_TRUE(masked(logits, kHello));
    // Id 0 stands for the low end of the text range, so the mask is seen to cover more than the
    // one word used in the script.
    EXPECT_TRUE(masked(logits, 0));
    EXPECT_TRUE(masked(logits, ids::t(0.0)));
    EXPECT_TRUE(masked(logits, ids::t(1.18)));
    EXPECT_FALSE(masked(logits, ids::t(1.2)));
    EXPECT_FALSE(masked(logits, ids::t(5.0)));
  }
  {  // After T(1.20) T(1.20): text or EOT must follow.
    auto logits = flat();
    apply_timestamp_rules(logits, tokens, 3, with({ids::t(0.0), kHello, ids::t(1.2), ids::t(1.2)}));
    EXPECT_FALSE(masked(logits, kHello));
    EXPECT_FALSE(masked(logits, kEot));
    // A pair has closed one segment and opened the next, so a third timestamp in a row is barred,
    // however late it is.
    EXPECT_TRUE(masked(logits, ids::t(1.2)));
    EXPECT_TRUE(masked(logits, ids::t(29.0)));
  }
  {  // After text: timestamps from the last one on (not equal, so no zero-length segment).
    auto logits = flat();
    // Without this the case would fail: with equal logits, the timestamps together outweigh the
    // best single text token, and text would be masked.
    logits[kWorld] = 10.0f;  // text likelier than all timestamps together
    apply_timestamp_rules(logits, tokens, 3, with({ids::t(0.4), kHello}));
    EXPECT_TRUE(masked(logits, ids::t(0.4)));
    EXPECT_FALSE(masked(logits, ids::t(0.42)));
    EXPECT_FALSE(masked(logits, kWorld));
  }
}

TEST(TimestampRulesTest, TimestampMassWinsOverBestText) {
  const WhisperTokens tokens = fixture_tokens();
  auto spread = flat(-30.0f);
  spread[kHello] = 1.0f;
  // Ten timestamps at 0.5 weigh as much as a single logit of 0.5 + ln 10, about 2.8. That beats
  // the best text token at 1.0, although no single timestamp does, so text is masked.
  for (std::uint32_t id = kT0 + 100; id < kT0 + 110; ++id) spread[id] = 0.5f;  // together more likely
  apply_timestamp_rules(spread, tokens, 3, with({ids::t(0.0), kHello}));
  EXPECT_TRUE(masked(spread, kHello));
  auto text = flat(-30.0f);
  // Here the text at 5.0 outweighs the lone timestamp at 0.5 and the rest at -30, so text stays
  // allowed.
  text[kHello] = 5.0f;
  text[kT0 + 100] = 0.5f;
  apply_timestamp_rules(text, tokens, 3, with({ids::t(0.0), kHello}));
  EXPECT_FALSE(masked(text, kHello));
}

TEST(FilterSpecialTokensTest, DropsTagsAndTrims) {
  // The tag goes and the space before it stays, so the words remain apart; trimming takes the
  // outer spaces. A tag that is never closed drops the rest of the string, and the space left
  // behind is trimmed after that. "< |" with a space in it opens no tag.
  EXPECT_EQ(filter_special_tokens("  Hello <|en|>world  "), "Hello world");
  EXPECT_EQ(filter_special_tokens("a <|open"), "a");
  EXPECT_EQ(filter_special_tokens("a < | b |>"), "a < | b |>");
  EXPECT_EQ(filter_special_tokens("<|0.00|>"), "");
}

TEST(SelectLanguageTest, LowestIdWinsTiesAndOutOfRangeGivesNone) {
  const std::vector<LanguageToken> languages{{"en", 2}, {"de", 3}};
  // On a tie the lower id wins here, unlike in greedy decoding, where the higher one does.
  EXPECT_EQ(select_language_token(std::vector<float>{0, 0, 1, 1}, languages), (LanguageToken{"en", 2}));
  EXPECT_EQ(select_language_token(std::vector<float>{0, 0, 1, 2}, languages), (LanguageToken{"de", 3}));
  // The id of "de" is 3 and there are just three logits, so the answer is none, even though "en"
  // has a usable value. NaN scores likewise choose nothing.
  EXPECT_EQ(select_language_token(std::vector<float>{0, 0, 1}, languages), std::nullopt);
  EXPECT_EQ(select_language_token(std::vector<float>{0, 0, NAN, NAN}, languages), std::nullopt);
}

struct Decoded {
  Result<WindowDecode> result;
  std::vector<TranscriptionSegment> streamed;
  std::string printed;
};

// Decodes one window at an offset of 30 s and gathers all three outputs: the result, the segments
// sent to the callback, and the printed text. No language means that the decoder detects it; with
// stream off the callback stays empty.
Decoded decode(ScriptedNetwork& net, DecodingMode mode = DecodingMode::kFullContextGreedy, std::size_t width = 1,
               bool stream = true, std::optional<LanguageToken> language = LanguageToken{"en", kEn},
               const std::atomic<bool>* cancel = nullptr) {
  std::ostringstream out;
  GreedyDecoder decoder(net, testing::tokenizer_from(testing::shared_tokenizer_json()), width, mode, &out);
  Decoded d;
  SegmentCallback callback;
  if (stream) {
    // The callback refers to d, so it may be used only while this function runs.
    callback = [&d](const TranscriptionSegment& s) {
      d.streamed.push_back(s);
      return ok();
    };
  }
  d.result = decoder.decode_segments_with_diagnostics(window(), language, false, cancel, 30.0, callback);
  d.printed = out.str();
  return d;
}

TEST(WindowDecodeTest, SegmentsStreamerAndCounters) {
  // T(1.00) appears twice: the first closes Hello and the second opens world. With the offset, the
  // segments are 30 to 31 and 31 to 32.5.
  ScriptedNetwork net(
      follow({ids::t(0.0), kHello, ids::t(1.0), ids::t(1.0), kWorld, ids::t(2.5), kEot}));
  Decoded d = decode(net);
  ASSERT_TRUE(d.result) << d.result.error().message();
  ASSERT_EQ(d.result->segments.size(), 2u);
  EXPECT_EQ(d.result->segments[0], (TranscriptionSegment{"Hello", std::nullopt, 30.0, 31.0}));
  EXPECT_EQ(d.result->segments[1], (TranscriptionSegment{"world", std::nullopt, 31.0, 32.5}));
  // Segments sent during decoding must equal those of the final split, in the same order.
  EXPECT_EQ(d.streamed, d.result->segments);
  const DecodeDiagnostics& c = d.result->diagnostics;
  // Seven tokens: two words, four timestamps and the EOT, which counts as special.
  EXPECT_EQ(c.generated_tokens, 7u);
  EXPECT_EQ(c.text_tokens, 2u);
  EXPECT_EQ(c.timestamp_tokens, 4u);
  EXPECT_EQ(c.special_tokens, 1u);
  EXPECT_EQ(c.emitted_segments, 2u);
  EXPECT_EQ(d.printed, "");
  // Full context: every step reran the whole sequence from the prompt.
  ASSERT_EQ(net.calls.size(), 7u);
  // The last call holds the three prompt tokens and the six generated before EOT, which is never
  // fed back.
  EXPECT_EQ(net.calls.back().size(), 9u);
}

TEST(WindowDecodeTest, TimestampOnlyWindowPrintsItsLine) {
  // T(0.00) twice is impossible (the pair masks every timestamp), so EOT follows.
  ScriptedNetwork net(follow({ids::t(0.0), ids::t(0.0), kEot}));
  Decoded d = decode(net);
  ASSERT_TRUE(d.result);
  // A window without text is a success with no segments. It becomes an error in the transcription
  // loop, when no window has text.
  EXPECT_TRUE(d.result->segments.empty());
  EXPECT_EQ(d.printed,
            "[Whisper][decoder][result=timestamp_only][tokens=2][timestamps=1][special=1][mode=FullContextGreedy]\n");
}

TEST(WindowDecodeTest, DetectsLanguageWhenNoneGiven) {
  ScriptedNetwork net(follow({ids::t(0.0), kHello, ids::t(1.0), kEot}, kDe));
  Decoded d = decode(net, DecodingMode::kFullContextGreedy, 1, false, std::nullopt);
  ASSERT_TRUE(d.result);
  // Detection sends the start token alone. The language it finds then takes the second place in
  // the prompt of the first decoding call.
  EXPECT_THAT(net.calls.front(), ElementsAre(kSot));
  EXPECT_THAT(net.calls[1], ElementsAre(kSot, kDe, kTranscribe));
}

TEST(WindowDecodeTest, MaxTargetPositionsOfThreeOrLessRunsNoStep) {
  // The prompt already fills three positions, so a limit of 3 or less leaves no room for a step.
  // The sequence is still closed with an EOT, and the counters see that one token.
  for (std::size_t max_target : {0u, 3u}) {
    ScriptedNetwork net(follow({ids::t(0.0), kHello}), max_target);
    Decoded d = decode(net);
    ASSERT_TRUE(d.result);
    EXPECT_TRUE(net.calls.empty());
    EXPECT_TRUE(d.result->segments.empty());
    EXPECT_EQ(d.result->diagnostics.generated_tokens, 1u);  // the closing EOT
    EXPECT_EQ(d.result->diagnostics.special_tokens, 1u);
  }
}

TEST(WindowDecodeTest, CancellationStopsBeforeAndDuringDecoding) {
  std::atomic<bool> cancel{true};
  ScriptedNetwork before(follow({ids::t(0.0), kHello}));
  // The flag is already set, so the decoder must stop before the costly encode.
  Decoded d = decode(before, DecodingMode::kFullContextGreedy, 1, true, LanguageToken{"en", kEn}, &cancel);
  ASSERT_FALSE(d.result);
  EXPECT_EQ(d.result.error().message(), "Canceled by user");
  EXPECT_EQ(before.encodes, 0);

  std::atomic<bool> later{false};
  ScriptedNetwork during([&later](std::span<const std::uint32_t> tokens) {
    // Sequence lengths run 3, 4, 5, so the flag is raised inside the third call. That call
    // finishes, and the flag is seen before a fourth starts, which gives the three calls checked
    // below.
    if (tokens.size() == 5) later = true;
    return follow({ids::t(0.0), kHello, kWorld, kThe, kCat})(tokens);
  });
  Decoded stopped = decode(during, DecodingMode::kFullContextGreedy, 1, true, LanguageToken{"en", kEn}, &later);
  ASSERT_FALSE(stopped.result);
  EXPECT_EQ(stopped.result.error().message(), "Canceled by user");
  EXPECT_EQ(during.calls.size(), 3u);
}

TEST(SplitTest, TextBeforeFirstTimestampAndFallback) {
  // Hello T(0.40) world EOT: one segment to the window end with both words.
  auto pieces = split_timestamped_tokens(std::vector<std::uint32_t>{kHello, ids::t(0.4), kWorld, kEot}, kT0, 30.0,
                                         60.0);
  ASSERT_EQ(pieces.size(), 1u);
  // Hello comes before the first timestamp and is kept in the piece that T(0.40) opens. EOT stays
  // among the ids too; the split does not remove special tokens.
  EXPECT_THAT(pieces[0].ids, ElementsAre(kHello, kWorld, kEot));
  // The start is the offset plus the timestamp, 30 + 0.4. With no closing timestamp, the end is
  // the window end passed in.
  EXPECT_DOUBLE_EQ(pieces[0].start, 30.4);
  EXPECT_DOUBLE_EQ(pieces[0].end, 60.0);
  // The streamer reports nothing for it: no later timestamp closes it.
  std::vector<TranscriptionSegment> streamed;
  SegmentStreamer streamer(kT0, 30.0,
                           [&](const TranscriptionSegment& s) {
                             streamed.push_back(s);
                             return ok();
                           },
                           [](std::span<const std::uint32_t>) -> Result<std::string> { return "x"; });
  const std::vector<std::uint32_t> sequence = with({kHello, ids::t(0.4), kWorld, kEot});
  // Feeds growing prefixes, from the bare prompt to the full sequence, one new token per call, as
  // a running decoder would.
  for (std::size_t n = 3; n <= sequence.size(); ++n) {
    ASSERT_TRUE(streamer.feed(std::span(sequence).first(n)));
  }
  EXPECT_TRUE(streamed.empty());
  // No timestamp at all: no piece; the window decode then falls back.
  EXPECT_TRUE(split_timestamped_tokens(std::vector<std::uint32_t>{kHello, kWorld}, kT0, 30.0, 60.0).empty());
}

TEST(WindowDecodeTest, FallbackSegmentCoversTheWindow) {
  // A real model cannot start with text (the first step masks it), but a
  // vocabulary that ends before timestamp-begin leaves only masked entries,
  // and the tie rule then takes the highest: world, then EOT.
  ScriptedNetwork net([](std::span<const std::uint32_t> tokens) {
    // The vector ends at world, so it has no entry for EOT or the timestamps.
    if (tokens.size() == 3) return std::vector<float>(kWorld + 1, 0.0f);
    std::vector<float> logits(kEot + 1, kNegInf);
    logits[kEot] = 1.0f;
    return logits;
  });
  Decoded d = decode(net, DecodingMode::kFullContextGreedy, 1, true);
  ASSERT_TRUE(d.result) << d.result.error().message();
  ASSERT_EQ(d.result->segments.size(), 1u);
  EXPECT_EQ(d.result->segments[0], (TranscriptionSegment{"world", std::nullopt, 30.0, 60.0}));
  // The fallback segment appears in the result but is not sent to the callback. A caller that
  // relies on streamed segments alone would miss it.
  EXPECT_TRUE(d.streamed.empty());
}

TEST(GreedyTest, TieGoesToTheHigherIdAndSuppressedNeverWins) {
  ScriptedNetwork net([](std::span<const std::uint32_t> tokens) {
    auto logits = flat(-5.0f);
    // By far the highest logit, so the test would fail at once if suppression did not take this
    // language tag out.
    logits[kEn] = 50.0f;  // suppressed
    if (tokens.size() == 3) {
      logits[ids::t(0.2)] = 3.0f;
      logits[ids::t(0.4)] = 3.0f;
    } else {
      logits[kEot] = 3.0f;
    }
    return logits;
  });
  ScriptedNetwork& n = net;
  GreedyDecoder decoder(n, testing::tokenizer_from(testing::shared_tokenizer_json()), 1,
                        DecodingMode::kFullContextGreedy);
  const WhisperTokens tokens = fixture_tokens();
  // Calls the token loop directly. The encoded audio can be empty because the script looks at the
  // tokens alone.
  auto sequence = decoder.decode_tokens(EncodedAudio{}, tokens, prompt(), nullptr, nullptr);
  ASSERT_TRUE(sequence);
  // T(0.20) and T(0.40) tie at 3.0, and the higher id wins.
  EXPECT_EQ(*sequence, with({ids::t(0.4), kEot}));
}

TEST(BeamTest, WidthZeroActsAsOneAndTiesKeepOrder) {
  const WhisperTokens tokens = fixture_tokens();
  // Steps by length: two tied timestamps at 3, Hello at 4, where timestamps are masked after the
  // opening one, and EOT from 5 on.
  auto script = [](std::span<const std::uint32_t> tokens) {
    auto logits = flat(-5.0f);
    if (tokens.size() == 3) {
      logits[ids::t(0.0)] = 2.0f;
      logits[ids::t(0.2)] = 2.0f;  // equal: the lower id comes first among equals
    } else if (tokens.size() == 4) {
      logits[kHello] = 2.0f;
    } else {
      logits[kEot] = 4.0f;
    }
    return logits;
  };
  for (std::size_t width : {0u, 1u}) {
    ScriptedNetwork net(script);
    GreedyDecoder decoder(net, testing::tokenizer_from(testing::shared_tokenizer_json()), width,
                          DecodingMode::kBeamSearch);
    auto sequence = decoder.decode_tokens(EncodedAudio{}, tokens, prompt(), nullptr, nullptr);
    ASSERT_TRUE(sequence);
    // With one beam the first of the tied candidates is kept, so T(0.00) wins, where greedy mode
    // would take T(0.20). Width 0 gives the same sequence instead of an empty search.
    EXPECT_EQ(*sequence, with({ids::t(0.0), kHello, kEot})) << width;
  }
  // Width 2: both first timestamps survive with equal scores; at the end the
  // later of equal-scored finished beams wins.
  ScriptedNetwork net(script);
  std::vector<std::vector<std::uint32_t>> steps;
  GreedyDecoder decoder(net, testing::tokenizer_from(testing::shared_tokenizer_json()), 2,
                        DecodingMode::kBeamSearch);
  auto sequence = decoder.decode_tokens(EncodedAudio{}, tokens, prompt(), nullptr,
                                        [&](std::span<const std::uint32_t> s) {
                                          // The span is copied, since the test reads the steps
                                          // after decoding has ended.
                                          steps.emplace_back(s.begin(), s.end());
                                          return ok();
                                        });
  ASSERT_TRUE(sequence);
  EXPECT_EQ(*sequence, with({ids::t(0.2), kHello, kEot}));
  // The first step reported T(0.00), while the final sequence starts with T(0.20). With several
  // beams, what the step callback sees need not be a prefix of the result.
  EXPECT_EQ(steps.front(), with({ids::t(0.0)}));
}

}  // namespace
}  // namespace zarvo::perception
