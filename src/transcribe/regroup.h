// Turning the service's answer for one chunk into transcript segments on the
// recording's timeline. Pure computation; never fails.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "store/transcript.h"
#include "transcribe/chunker.h"

namespace sorvalen::transcribe {

inline constexpr double kUtterancePauseS = 2.0;  // a pause this long ends an utterance
inline constexpr double kUtteranceMaxS = 20.0;   // an utterance closes before reaching this length

// The chunk's segments in answer order: words regrouped into utterances that
// end at sentence marks, pauses of 2 s or 20 s of length, placed through the
// chunk's spans. Times from the service are clamped to [0, the chunk's
// length] first. An answer without `segments` but with text gives one segment
// from the chunk's first recording position to its mapped end.
std::vector<session::Segment> regroup_answer(const json::Value& answer, std::span<const Span> spans,
                                             uint64_t chunk_samples, std::string_view speaker,
                                             std::string_view channel);

}  // namespace sorvalen::transcribe
