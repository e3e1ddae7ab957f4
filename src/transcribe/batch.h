// Batch transcription of a session's channel WAV files and the steps that
// turn channel results into the meeting's transcript: the merge into one
// time-ordered list with the user's corrections, and speaker attribution.
// Writing the files is session::write_transcript's (store/transcript.h).
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/session.h"
#include "store/transcript.h"
#include "transcribe/chunk_tasks.h"
#include "transcribe/transcriber.h"

namespace sorvalen::transcribe {

// Channel WAV files this small hold no audio.
inline constexpr uint64_t kMaxEmptyWavBytes = 1023;
// Speaking spans are widened by this much on each side for attribution.
inline constexpr double kSpeakerSpanMarginS = 0.5;

// A new private folder (0700, unique name "sorvalen-stt-{pid}-XXXXXX") in the
// system's temporary folder for one run's chunk files.
[[nodiscard]] Result<std::filesystem::path> make_temp_dir();
// Removes the chunk folders that processes no longer running left in the
// system's temporary folder (a crash or a kill skips their removal). Only
// this user's folders named by make_temp_dir whose process is gone; a
// running process's folder stays. Blocking; never fails.
void sweep_stale_temp_dirs();

// One channel of a batch run: decodes and chunks the WAV a block at a time,
// starting each chunk's task as soon as the chunk is complete and going on
// once it is encoded (one chunk buffer, reused), then collects the channel. Preparation failures get "preparar áudio do canal '{}'".
[[nodiscard]] Result<Transcript> transcribe_channel(std::shared_ptr<const transcriber::Transcriber> run,
                                                    const std::string& channel, const std::filesystem::path& wav,
                                                    const std::filesystem::path& chunk_folder);

// Transcribes the channels side by side (a missing WAV or one of 1,023
// bytes or less is logged "[transcribe] canal '{}' vazio, ignorado" and left
// out) in a temporary folder removed at the end, then merges the results.
[[nodiscard]] Result<Transcript> transcribe_channels(std::shared_ptr<const transcriber::Transcriber> run,
                                                     const std::vector<session::ChannelAudio>& channels);
// The same with the Transcriber of the configuration (its error, no token,
// is returned as it is).
[[nodiscard]] Result<Transcript> transcribe_channels(const config::Config& config,
                                                     const std::vector<session::ChannelAudio>& channels);

// Concatenates the channels' segments in the given order, sorts them by start
// (stable) and applies corrections.json. Each failure is logged
// "[transcribe] {}"; the merge fails with the last one only when no segment
// at all remains, else the last failure rides along in `failure`.
[[nodiscard]] Result<Transcript> merge_channel_results(std::vector<Result<Transcript>> results);

// Gives each "outros" segment the participant whose speaking spans (widened
// by 0.5 s) overlap it longest; ties go to the name seen first. Nothing
// changes without a readable participants file.
void attribute_speakers(std::string_view session_id, std::vector<session::Segment>& segments);

}  // namespace sorvalen::transcribe
