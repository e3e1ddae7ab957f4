/*
 * Turns the JSON answer of the transcription service into timed segments of the recording. The
 * answer is first cut into tokens with times, taken from the word list when it matches;
 * regroup_answer then joins tokens into utterances and moves them from chunk time to recording
 * time through the spans. The tests take these stages in that order, with answers written as JSON
 * text. Times in the answer are seconds, while spans and chunk lengths are samples at 16 kHz.
 */
#include "transcribe/regroup.h"

#include <gtest/gtest.h>

#include "transcribe/whisper.h"

namespace sorvalen::transcribe {
namespace {

using session::Segment;
using whisper::TranscriptPiece;

json::Value parse(const std::string& text) { return json::Value::parse(text); }

std::vector<TranscriptPiece> pieces_of(const std::string& answer) {
  auto a = parse(answer);
  // The word times are collected first, because parse_segments needs them to time the tokens of
  // each segment.
  return whisper::parse_segments(a, whisper::next_word_times(a));
}

// Each span pairs a position in the chunk with its position in the recording; this one leaves
// times unchanged.
const std::vector<Span> kIdentity = {{0, 0}};
constexpr uint64_t kMinute = 60 * 16000;

std::vector<Segment> regroup(const std::string& answer, const std::vector<Span>& spans = kIdentity,
                             uint64_t samples = kMinute) {
  return regroup_answer(parse(answer), spans, samples, "Outros", "outros");
}

Segment seg(double start, double end, const std::string& text) { return {start, end, "Outros", "outros", text}; }

TEST(WhisperAnswerTest, SkipsSegmentsWithoutSpeechOnlyWhenBothTestsSay) {
  struct Case {
    const char* extra;
    bool kept;
  };
  // Both values must be numbers and pass their limits for a segment to be dropped. Exactly 0.6 is
  // not enough, and a missing avg_logprob or a probability given as a string keeps the segment.
  for (Case c : {Case{R"("no_speech_prob":0.7,"avg_logprob":-1.5)", false},
                 Case{R"("no_speech_prob":0.7,"avg_logprob":-0.9)", true}, Case{R"("no_speech_prob":0.7)", true},
                 Case{R"("no_speech_prob":"0.9","avg_logprob":-3)", true},
                 Case{R"("no_speech_prob":0.6,"avg_logprob":-3)", true}}) {
    std::string answer = R"({"segments":[{"text":"oi","start":0,"end":1,)" + std::string(c.extra) + "}]}";
    EXPECT_EQ(pieces_of(answer).size(), c.kept ? 1u : 0u) << c.extra;
  }
}

TEST(WhisperAnswerTest, TimesTokensByWordsOrSpreadsThemEvenly) {
  struct Case {
    const char* name;
    const char* answer;
    std::vector<TranscriptPiece> pieces;
  };
  // Words go to a segment by their midpoint, with the segment's end excluded: 0.5 to 1.5 has its
  // midpoint at 1.0 and so belongs to "y". When the counts of tokens and words differ, the range
  // of the words is shared out evenly: 0.1 to 1.9 over three tokens is 0.6 each.
  std::vector<Case> cases = {
      {"no words: the segment's range", R"({"segments":[{"text":"bom dia","start":0,"end":2}]})",
       {{" bom", 0, 1}, {" dia", 1, 2}}},
      {"matching words give their times",
       R"({"segments":[{"text":"bom dia","start":0,"end":2}],"words":[{"start":0.1,"end":0.5},{"start":0.6,"end":1.9}]})",
       {{" bom", 0.1, 0.5}, {" dia", 0.6, 1.9}}},
      {"three tokens, two words: spread over the words' range",
       R"({"segments":[{"text":"a b c","start":0,"end":3}],"words":[{"start":0.1,"end":0.5},{"start":0.6,"end":1.9}]})",
       {{" a", 0.1, 0.1 + 0.6}, {" b", 0.1 + 0.6, 0.1 + 1.2}, {" c", 0.1 + 1.2, 0.1 + 1.8}}},
      {"a word whose midpoint is the segment's end belongs to the next one",
       R"({"segments":[{"text":"x","start":0,"end":1},{"text":"y","start":1,"end":2}],"words":[{"start":0.5,"end":1.5}]})",
       {{" x", 0, 1}, {" y", 0.5, 1.5}}},
      {"words without numeric times are not counted",
       R"({"segments":[{"text":"x","start":0,"end":4}],"words":[{"start":"1","end":2},5,{"start":1,"end":3}]})",
       {{" x", 1, 3}}},
      {"unusable segments are skipped",
       R"({"segments":[3,{"text":5,"start":0,"end":1},{"text":"a","end":1},{"text":"   ","start":0,"end":1},{"text":"ok","start":1,"end":2}]})",
       {{" ok", 1, 2}}},
      {"white space of any kind separates tokens",
       "{\"segments\":[{\"text\":\" um\\u00a0dois\\n\\ttrês \",\"start\":0,\"end\":3}]}",
       {{" um", 0, 1}, {" dois", 1, 2}, {" três", 2, 3}}},
  };
  for (const auto& c : cases) {
    auto got = pieces_of(c.answer);
    // Stops the test on a mismatch, since the loop below indexes both lists.
    ASSERT_EQ(got.size(), c.pieces.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text, c.pieces[i].text) << c.name;
      EXPECT_NEAR(got[i].start, c.pieces[i].start, 1e-9) << c.name;
      EXPECT_NEAR(got[i].end, c.pieces[i].end, 1e-9) << c.name;
    }
  }
}

TEST(RegroupAnswerTest, UtterancesEndAtSentenceMarksPausesAndTwentySeconds) {
  struct Case {
    const char* name;
    std::string answer;
    std::vector<Segment> segments;
  };
  // An utterance closes after a sentence mark, or before a pause of 2 s or more: words at 0 to 1
  // and 3 to 4 are split, but a start at 2.9 joins them. A segments array wins over the text field
  // even when it is empty.
  std::vector<Case> cases = {
      {"a full stop closes at the piece's end",
       R"({"segments":[{"text":"Tudo bem. E aí","start":0,"end":4}],"words":[{"start":0,"end":0.5},{"start":0.5,"end":1},{"start":1.2,"end":1.5},{"start":1.5,"end":2}]})",
       {seg(0, 1, "Tudo bem."), seg(1.2, 2, "E aí")}},
      {"a pause of exactly 2 s closes at the previous end",
       R"({"segments":[{"text":"um dois","start":0,"end":5}],"words":[{"start":0,"end":1},{"start":3,"end":4}]})",
       {seg(0, 1, "um"), seg(3, 4, "dois")}},
      {"a pause just under 2 s does not",
       R"({"segments":[{"text":"um dois","start":0,"end":5}],"words":[{"start":0,"end":1},{"start":2.9,"end":4}]})",
       {seg(0, 4, "um dois")}},
      {"other sentence marks", R"({"segments":[{"text":"Sim! Não? Talvez…","start":0,"end":3}]})",
       {seg(0, 1, "Sim!"), seg(1, 2, "Não?"), seg(2, 3, "Talvez…")}},
      {"punctuation alone is dropped", R"({"segments":[{"text":"... --","start":0,"end":2}]})", {}},
      {"an empty segments array ignores the text", R"({"segments":[],"text":"olá"})", {}},
      {"null", "null", {}},
      {"not an object", R"(["text"])", {}},
      {"text only and blank", R"({"text":"  "})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(regroup(c.answer), c.segments) << c.name;

  // 25 words of one second each, without pause or mark.
  std::string text, words;
  for (int i = 0; i < 25; ++i) {
    text += " w" + std::to_string(i);
    words += std::string(i ? "," : "") + "{\"start\":" + std::to_string(i) + ",\"end\":" + std::to_string(i + 1) + "}";
  }
  // There are as many words as tokens, so each token gets its own second instead of an even share.
  auto got = regroup(R"({"segments":[{"text":")" + text + R"(","start":0,"end":25}],"words":[)" + words + "]}");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].start, 0);
  EXPECT_EQ(got[0].end, 19);  // the last word ending less than 20 s after the start
  // w19 would end at exactly 20 s, which is no longer below the limit, so it opens the second
  // utterance.
  EXPECT_EQ(got[1].start, 19);
  EXPECT_EQ(got[1].end, 25);
  EXPECT_TRUE(got[1].text.starts_with("w19 "));
}

TEST(RegroupAnswerTest, PlacesPiecesThroughTheSpans) {
  // Chunk second 0 is recording second 10, and chunk second 2 is recording second 30.
  const std::vector<Span> spans = {{0, 160000}, {32000, 480000}};
  const uint64_t samples = 64000;  // 4 s of chunk
  struct Case {
    double start, end;
    double mapped_start, mapped_end;
  };
  // 2.5 lies 0.5 s into the second span and becomes 30.5. The piece from 1.9 to 2.2 crosses the
  // border and is placed whole in the second span, so its start becomes 30.0 and not 11.9. A
  // negative start counts as 0, which is 10.0.
  for (Case c : {Case{1.0, 1.5, 11.0, 11.5}, Case{2.5, 3.0, 30.5, 31.0}, Case{1.9, 2.2, 30.0, 30.2},
                 Case{-3.0, 0.5, 10.0, 10.5}}) {
    std::string answer = R"({"segments":[{"text":"x.","start":)" + std::to_string(c.start) +
                         R"(,"end":)" + std::to_string(c.end) + "}]}";
    auto got = regroup(answer, spans, samples);
    ASSERT_EQ(got.size(), 1u) << c.start;
    EXPECT_NEAR(got[0].start, c.mapped_start, 1e-9) << c.start;
    EXPECT_NEAR(got[0].end, c.mapped_end, 1e-9) << c.start;
  }
}

TEST(RegroupAnswerTest, ServiceTimesAreClampedToTheChunk) {
  const std::vector<Span> spans = {{0, 16000}, {16000, 64000}};
  const uint64_t samples = 32000;  // 2 s of chunk: recording 1–2 s, then 4–5 s
  auto huge = regroup(R"({"segments":[{"text":"a.","start":1e30,"end":1e300}]})", spans, samples);
  ASSERT_EQ(huge.size(), 1u);
  // Both times are cut to the chunk's end at 2 s, which is 1 s into the second span: 4 + 1 = 5.
  EXPECT_EQ(huge[0].start, 5.0);
  EXPECT_EQ(huge[0].end, 5.0);

  auto wide = regroup(R"({"segments":[{"text":"a.","start":-1e30,"end":1}],"words":[{"start":-1e30,"end":0.5}]})", spans, samples);
  ASSERT_EQ(wide.size(), 1u);
  // The word is still matched to its segment despite the absurd start; that start is then raised
  // to 0, which the first span puts at 1.0.
  EXPECT_EQ(wide[0].start, 1.0);
  EXPECT_EQ(wide[0].end, 1.5);

  // Text without timing: one segment over the whole chunk.
  auto text_only = regroup(R"({"text":"  só texto  "})", spans, samples);
  // The text is trimmed, and the segment runs from the first span's start to the last one's end,
  // across the gap from 2 to 4 s.
  EXPECT_EQ(text_only, (std::vector<Segment>{seg(1.0, 5.0, "só texto")}));
}

}  // namespace
}  // namespace sorvalen::transcribe
