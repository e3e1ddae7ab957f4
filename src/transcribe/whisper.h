// Reading the transcription service's answer for one chunk: its segments and
// word timings, as pieces with times from the start of the chunk.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace sorvalen::transcribe::whisper {

// A segment is dropped when no_speech_prob > 0.6 and avg_logprob < -1.0.
inline constexpr double kNoSpeechProb = 0.6;
inline constexpr double kMinAvgLogprob = -1.0;

// One word or phrase of an answer: " " + the word, seconds from the chunk's start.
struct TranscriptPiece {
  std::string text;
  double start = 0.0;
  double end = 0.0;
  friend bool operator==(const TranscriptPiece&, const TranscriptPiece&) = default;
};

struct WordTimes {
  double start = 0.0;
  double end = 0.0;
};

// The (start, end) of each element of the answer's `words` array that is an
// object with numeric `start` and `end`, in order; the word text is not used.
std::vector<WordTimes> next_word_times(const json::Value& answer);

// The pieces of every usable element of the answer's `segments` array, in
// order, each token of a segment's text timed by its words when they match
// one to one, else spread evenly over the words' (or the segment's) range.
std::vector<TranscriptPiece> parse_segments(const json::Value& answer, const std::vector<WordTimes>& words);

// Splits at runs of Unicode white space; no empty tokens.
std::vector<std::string> split_tokens(std::string_view text);

}  // namespace sorvalen::transcribe::whisper
