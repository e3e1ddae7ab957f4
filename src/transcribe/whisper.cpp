/*
 * Turns the service's JSON answer into timed text pieces, one per whitespace-separated token. The
 * word times are extracted first and passed to the segment parser, which takes the text from the
 * segments and the times from the words. When the two do not line up in number, the tokens share
 * the time range evenly. Entries that lack a needed field are skipped, not reported.
 */
#include "transcribe/whisper.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace sorvalen::transcribe::whisper {
namespace {

// A non-object and a missing key both give null, so callers need no shape check of their own.
const json::Value* member(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<double> number(const json::Value& object, const char* key) {
  const json::Value* v = member(object, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// Both values must be present and past their limits; a segment that lacks either one is kept.
bool skipped_for_no_speech(const json::Value& segment) {
  auto no_speech = number(segment, "no_speech_prob");
  auto logprob = number(segment, "avg_logprob");
  return no_speech && logprob && *no_speech > kNoSpeechProb && *logprob < kMinAvgLogprob;
}

}  // namespace

std::vector<std::string> split_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
  int32_t i = 0;
  int32_t token_start = -1;
  while (i < length) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // Invalid UTF-8 makes c negative, which counts as non-space, so damaged bytes stay inside
    // their token.
    bool space = c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
    if (space && token_start >= 0) {
      tokens.emplace_back(text.substr(static_cast<size_t>(token_start), static_cast<size_t>(at - token_start)));
      token_start = -1;
    } else if (!space && token_start < 0) {
      token_start = at;
    }
  }
  if (token_start >= 0) tokens.emplace_back(text.substr(static_cast<size_t>(token_start)));
  return tokens;
}

std::vector<WordTimes> next_word_times(const json::Value& answer) {
  std::vector<WordTimes> words;
  const json::Value* list = member(answer, "words");
  if (!list || !list->is_array()) return words;
  for (const json::Value& w : *list) {
    auto start = number(w, "start");
    auto end = number(w, "end");
    // An entry without both times is left out, which can make the counts differ in parse_segments
    // and lead to even spacing there.
    if (start && end) words.push_back({*start, *end});
  }
  return words;
}

std::vector<TranscriptPiece> parse_segments(const json::Value& answer, const std::vector<WordTimes>& words) {
  std::vector<TranscriptPiece> pieces;
  const json::Value* list = member(answer, "segments");
  if (!list || !list->is_array()) return pieces;
  for (const json::Value& segment : *list) {
    if (!segment.is_object() || skipped_for_no_speech(segment)) continue;
    const json::Value* text = member(segment, "text");
    auto seg_start = number(segment, "start");
    auto seg_end = number(segment, "end");
    if (!text || !text->is_string() || !seg_start || !seg_end) continue;
    auto tokens = split_tokens(text->get_ref<const std::string&>());
    if (tokens.empty()) continue;

    std::vector<WordTimes> taken;
    for (const WordTimes& w : words) {
      // The midpoint assigns a word to a segment: one from 1.9 to 2.3 s has its middle at 2.1 and
      // goes to the segment starting at 2.0. The half-open test keeps a midpoint on a shared
      // boundary from counting in both segments.
      double mid = (w.start + w.end) * 0.5;
      if (*seg_start <= mid && mid < *seg_end) taken.push_back(w);
    }
    // Equal counts are taken as a one-to-one match in order; the word entries' own text is not
    // compared.
    if (taken.size() == tokens.size()) {
      for (size_t i = 0; i < tokens.size(); ++i) pieces.push_back({" " + tokens[i], taken[i].start, taken[i].end});
      continue;
    }
    double range_start = taken.empty() ? *seg_start : taken.front().start;
    double range_end = taken.empty() ? *seg_end : taken.back().end;
    // Three tokens over 1.0 to 2.5 s get a step of 0.5 and start at 1.0, 1.5 and 2.0. The max
    // turns a reversed range into zero length instead of a negative step.
    double step = (std::max(range_end, range_start) - range_start) / static_cast<double>(tokens.size());
    for (size_t i = 0; i < tokens.size(); ++i) {
      double s = range_start + static_cast<double>(i) * step;
      pieces.push_back({" " + tokens[i], s, s + step});
    }
  }
  return pieces;
}

}  // namespace sorvalen::transcribe::whisper
