/*
 * Turns the service's answer for one chunk into segments timed on the whole recording. Parsed
 * pieces have their times mapped from the chunk to the recording, then are joined into utterances
 * until a pause, the length limit or a sentence end closes one. An answer without a segment list
 * falls back to its plain text over the whole chunk, and one that is not an object gives nothing.
 * The spans must be sorted by chunk offset, because the lookup is a binary search.
 */
#include "transcribe/regroup.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/unicode.h"
#include "transcribe/whisper.h"

namespace sorvalen::transcribe {
namespace {

constexpr double kRate = 16000.0;

bool has_letter_or_digit(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  // U8_NEXT works with 32-bit indexes, hence the cap on the length.
  const auto length = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // Malformed UTF-8 yields a negative value and is skipped, so stray bytes do not count as
    // speech.
    if (c < 0) continue;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    auto type = u_charType(c);
    if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER) return true;
  }
  return false;
}

bool ends_sentence(std::string_view text) {
  // Trimmed first, so "Oi. " still ends a sentence.
  std::string_view t = unicode::trim(text);
  return t.ends_with(".") || t.ends_with("!") || t.ends_with("?") || t.ends_with("…");
}

// Maps chunk times onto the recording through the spans.
class SpanMap {
 public:
  SpanMap(std::span<const Span> spans, uint64_t chunk_samples) : m_spans(spans), m_samples(chunk_samples) {}

  // A time from the service as a chunk position: clamped to the chunk.
  uint64_t position(double t) const {
    if (!(t > 0.0)) return 0;  // negative and NaN
    // The time is clamped before the conversion, as a double too large for uint64_t would be
    // undefined behaviour. 1.5 s becomes position 24,000.
    double p = std::floor(std::min(t, static_cast<double>(m_samples) / kRate) * kRate);
    return std::min(static_cast<uint64_t>(p), m_samples);
  }
  // The last span whose chunk offset is not greater than p.
  const Span* span_for(uint64_t p) const {
    // Finds the first span that begins after p and steps back one. With offsets 0 and 48,000, both
    // 48,000 and 50,000 belong to the second; null means that p precedes every span.
    auto after = std::upper_bound(m_spans.begin(), m_spans.end(), p,
                                  [](uint64_t pos, const Span& s) { return pos < s.chunk_offset; });
    return after == m_spans.begin() ? nullptr : &*(after - 1);
  }
  double seconds(const Span* span, uint64_t p) const {
    if (!span) return static_cast<double>(p) / kRate;
    // With chunk offset 48,000 and recording offset 160,000, position 50,000 becomes 162,000
    // samples, or 10.125 s.
    return static_cast<double>(span->recording_offset + p - span->chunk_offset) / kRate;
  }
  // (start, end) on the recording of a piece timed inside the chunk.
  std::pair<double, double> map(double start, double end) const {
    uint64_t ps = position(start);
    uint64_t pe = position(end);
    const Span* se = span_for(pe);
    const Span* ss = span_for(ps);
    // Suppose spans map chunk offsets 0 and 48,000 to recording offsets 0 and 160,000. A piece
    // from 2 s to 3.5 s ends at 10.5 s and starts at 10 s; keeping 2 s would stretch it over the
    // removed audio.
    double mapped_end = seconds(se, pe);
    // A piece straddling a removed gap starts where the end's run starts.
    double mapped_start = ss == se ? seconds(ss, ps) : (se ? static_cast<double>(se->recording_offset) / kRate : 0.0);
    return {mapped_start, mapped_end};
  }
  double first_position() const { return m_spans.empty() ? 0.0 : static_cast<double>(m_spans.front().recording_offset) / kRate; }
  double mapped_end() const { return seconds(span_for(m_samples), m_samples); }

 private:
  std::span<const Span> m_spans;
  uint64_t m_samples;
};

// Collects at most one open utterance at a time; a set `m_start` is what makes it open. Speaker
// and channel are views, so their text must outlive this object.
class Utterances {
 public:
  Utterances(std::string_view speaker, std::string_view channel) : m_speaker(speaker), m_channel(channel) {}

  bool open() const { return m_start.has_value(); }
  void begin(double start) { m_start = start; }
  // Valid only while an utterance is open; the caller tests `open()` first.
  double start() const { return *m_start; }
  void append(std::string_view text) { m_buffer += text; }

  // Closes the open utterance at `end`: kept only when it has a letter or digit.
  void push_piece(double end) {
    std::string_view text = unicode::trim(m_buffer);
    if (m_start && has_letter_or_digit(text)) {
      m_out.push_back({*m_start, end, std::string(m_speaker), std::string(m_channel), std::string(text)});
    }
    // Cleared even when the text was rejected, so bare punctuation does not leak into the next
    // utterance. With nothing open, the call adds no segment.
    m_buffer.clear();
    m_start.reset();
  }
  std::vector<session::Segment> take() { return std::move(m_out); }

 private:
  std::string_view m_speaker;
  std::string_view m_channel;
  std::string m_buffer;
  std::optional<double> m_start;
  std::vector<session::Segment> m_out;
};

}  // namespace

std::vector<session::Segment> regroup_answer(const json::Value& answer, std::span<const Span> spans,
                                             uint64_t chunk_samples, std::string_view speaker,
                                             std::string_view channel) {
  SpanMap map(spans, chunk_samples);
  Utterances utterances(speaker, channel);
  if (!answer.is_object()) return {};
  auto segments = answer.find("segments");
  if (segments == answer.end() || !segments->is_array()) {
    // Text without timing covers the whole chunk.
    auto text = answer.find("text");
    if (text != answer.end() && text->is_string() && !unicode::trim(text->get_ref<const std::string&>()).empty()) {
      utterances.begin(map.first_position());
      utterances.append(text->get_ref<const std::string&>());
      utterances.push_piece(map.mapped_end());
    }
    return utterances.take();
  }

  auto pieces = whisper::parse_segments(answer, whisper::next_word_times(answer));
  double previous_end = 0.0;
  for (const whisper::TranscriptPiece& piece : pieces) {
    auto [start, end] = map.map(piece.start, piece.end);
    // Both times are on the recording, so removed silence counts towards the pause. The length is
    // tested as if this piece had joined, so only a single long piece can reach the limit.
    if (utterances.open() && (start - previous_end >= kUtterancePauseS || end - utterances.start() >= kUtteranceMaxS)) {
      // Ends at the previous piece, since the current one belongs to the next utterance.
      utterances.push_piece(previous_end);
    }
    if (!utterances.open()) {
      // A blank piece cannot open an utterance, but inside an open one it is appended and moves
      // the end.
      if (unicode::trim(piece.text).empty()) continue;
      utterances.begin(start);
    }
    utterances.append(piece.text);
    if (ends_sentence(piece.text)) utterances.push_piece(end);
    previous_end = end;
  }
  // Keeps trailing text that no sentence mark closed.
  utterances.push_piece(previous_end);
  return utterances.take();
}

}  // namespace sorvalen::transcribe
