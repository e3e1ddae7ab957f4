// The after-recording worker: one long-lived loop that takes stopped (or
// resumed) sessions off the worker queue one at a time, finishes their live
// transcription or transcribes their WAVs in batch, writes the transcript,
// records the outcome and starts the MP3 playback copies. Also the start-up
// recovery of interrupted sessions, user-triggered retranscription and the
// three routines that make playback copies.
//
// Record saves: the worker and retranscription re-read the record under the
// session's store lock before each save and change only `state`, `progress`
// and `error`, so a rename or a summary made meanwhile is kept.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "recording/session_manager.h"
#include "recording/worker_queue.h"
#include "store/config.h"
#include "store/session.h"
#include "store/transcript.h"
#include "transcribe/chunk_tasks.h"

namespace sorvalen::worker {

// Batch transcription of a list of channels (tests replace it).
using BatchFn = std::function<Result<transcribe::Transcript>(const std::vector<session::ChannelAudio>&)>;
// Starts one playback copy in the background (tests replace it).
using PlaybackFn = std::function<void(const std::filesystem::path& wav)>;

struct Context {
  std::shared_ptr<const config::Config> config;
  recording::SessionManager* manager = nullptr;
  BatchFn batch;        // empty: transcribe::transcribe_channels with `config`
  PlaybackFn playback;  // empty: encode_playback_mp3 on the pool for blocking work
};

// "Nenhum áudio capturado…" / "No audio captured…" (UI_ENGLISH at the call).
std::string no_audio_text();

// A session's place in SessionManager::transcribing, held by one piece of
// work from before it is queued or answered as started until it ends (the id
// is already in the set). Leaving it, when this is destroyed, takes the id
// out and then carries out a deletion the sync pulled meanwhile
// (sync::finish_pending_deletion). Movable, not copyable.
class Transcribing {
 public:
  Transcribing(recording::SessionManager& manager, std::string id) : m_manager(&manager), m_id(std::move(id)) {}
  Transcribing(Transcribing&& other) noexcept
      : m_manager(std::exchange(other.m_manager, nullptr)), m_id(std::move(other.m_id)) {}
  Transcribing& operator=(Transcribing&&) = delete;
  Transcribing(const Transcribing&) = delete;
  ~Transcribing();

  const std::string& id() const { return m_id; }

 private:
  recording::SessionManager* m_manager;
  std::string m_id;
};

// Processes jobs until the queue is closed and empty. Blocking: run it on a
// thread of its own (the setup hook does).
void run(Context context, WorkerQueue& queue);
// One job, start to end (the loop's body; the id leaves `transcribing` after).
void process_job(const Context& context, WorkerJob job);

// Sessions a previous run left `recording` or `processing`: their WAV
// headers repaired from the file lengths, their records rewritten, and a
// job for each that has audio. Never fails.
std::vector<WorkerJob> recover_interrupted();
// Rewrites the RIFF and data sizes of a 44-byte-header PCM WAV from the file's
// length (a recording cut off before its sizes were written). True when the
// file is such a WAV (changed or already right).
bool repair_wav_header(const std::filesystem::path& wav);

// The playback copy of one WAV ("{}_{}.mp3" beside it, 64 kbit/s, written
// atomically); nothing when anything exists at that path. Failures are
// logged "[playback-mp3] {}: {}". Blocking.
void encode_playback_mp3(const std::filesystem::path& wav);
// The start-up sweep over the recordings folder: every "*.wav" in listing
// order whose session's record is `done` or `error`, except sessions that
// are recording or queued/being transcribed. Blocking.
void encode_playback_mp3_at_setup(recording::SessionManager& manager);

}  // namespace sorvalen::worker

namespace sorvalen::commands {

// Claims a session for a retranscription: refused (texts in both languages)
// when the record is missing, there is no channel WAV over 1,024 bytes, the
// session is still being recorded or is already queued or being
// transcribed; otherwise its id is in `transcribing` from now on, so that an
// edit of its transcript sent after the retranscription was asked for is
// refused rather than undone by it. Takes SessionManager::mutex. Quick.
[[nodiscard]] tl::expected<worker::Transcribing, std::string> claim_retranscription(
    std::string_view id, recording::SessionManager& manager);

// Re-transcribes a claimed session in batch and returns its new detail. The
// old transcript is replaced only on success. Once the record was marked
// `processing`, every way out (a failed transcription or transcript write, an
// exception) ends in a save of `done` or `error`, into the record as it is
// then; only a refused save leaves it. `wake_sync` is called after a
// success. Blocking.
[[nodiscard]] tl::expected<session::SessionDetail, std::string> run_retranscription(
    worker::Transcribing claim, const worker::Context& context, const std::function<void()>& wake_sync);
// Both, one after the other.
[[nodiscard]] tl::expected<session::SessionDetail, std::string> run_retranscription(
    std::string_view id, const worker::Context& context, const std::function<void()>& wake_sync);

// The playback copy of each channel, one after the other. Blocking.
void encode_playback_mp3(const std::vector<session::ChannelAudio>& channels);

}  // namespace sorvalen::commands
