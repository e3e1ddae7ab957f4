/*
 * Turns captured audio into a stored transcript, in three ways: queued jobs go through
 * process_job, a repeat on request goes through run_retranscription, and recover_interrupted
 * builds new jobs from records that a previous run left unfinished. Each path saves the record as
 * processing, transcribes, writes the transcript, saves a final state, and then has MP3 playback
 * copies made. The id in SessionManager::transcribing marks a session as busy, and a Transcribing
 * object removes it on scope exit. Record and transcript writes made while a job runs take the
 * session's store lock and first check that the record still exists.
 */
#include "recording/worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/diag.h"
#include "base/paths.h"
#include "base/tasks.h"
#include "base/texts.h"
#include "recording/control.h"
#include "store/recordings.h"
#include "store/session_lock.h"
#include "store/sync.h"
#include "transcribe/batch.h"
#include "transcribe/mp3.h"
#include "transcribe/wav_decoder.h"

namespace sorvalen::worker {
namespace {

using session::SessionRecord;
using session::SessionState;

constexpr std::string_view kFinishingLive = "Finalizando transcrição…";
constexpr std::string_view kTranscribing = "Transcrevendo (pode levar alguns minutos)…";
constexpr std::string_view kResumed = "Na fila para transcrição (retomada)…";
constexpr std::string_view kDone = "Pronto.";
constexpr std::string_view kFailed = "Falhou.";
constexpr std::string_view kInterrupted = "Interrompida.";

// Saves the outcome fields of `record` over the record as it is on disk now
// (under the session's store lock), so that a title or summary written while
// the job ran is kept. A record file that has gone (the session was deleted)
// is not brought back. `record` becomes what was saved.
Status save_outcome(SessionRecord& record) {
  store::SessionLock lock = store::lock_session(record.id);
  SV_CHECK(session::require_record(record.id));
  // Only state, progress and error come from the caller; every other field comes from disk. If the
  // record exists but cannot be loaded, the caller's whole copy is saved instead.
  if (auto current = session::load_record(record.id)) {
    current->state = record.state;
    current->progress = record.progress;
    current->error = record.error;
    record = std::move(*current);
  }
  return session::save_record(record);
}

// The transcript files, written only while the session exists (under its
// store lock): a meeting deleted during its transcription stays deleted.
Status write_transcript_if_present(std::string_view id, const std::vector<session::Segment>& segments) {
  store::SessionLock lock = store::lock_session(id);
  SV_CHECK(session::require_record(id));
  return transcribe::write_transcript(id, segments);
}

void emit(const SessionRecord& record) { commands::emit_session_update(record); }

Result<transcribe::Transcript> run_batch(const Context& context, const std::vector<session::ChannelAudio>& channels) {
  // A batch function in the context takes the place of the real transcription, for process,
  // finish_live and run_retranscription alike.
  if (context.batch) return context.batch(channels);
  return transcribe::transcribe_channels(*context.config, channels);
}

void start_playback(const Context& context, const std::filesystem::path& wav) {
  if (context.playback) return context.playback(wav);
  // Posted as a task so that the worker can go on to its next job while the copy is encoded. The
  // path is captured by value because the caller's may be gone by then.
  tasks::blocking().post([wav] { encode_playback_mp3(wav); });
}

// The live results, with the channels whose live run failed transcribed again
// in batch, merged into one transcript.
Result<transcribe::Transcript> finish_live(const Context& context, recording::LiveSession& live,
                                           const std::vector<session::ChannelAudio>& channels) {
  // Successful live results come first, in the order finish() gives them, and the batch result for
  // all redone channels follows as a single entry. A batch error is added too, so
  // merge_channel_results decides what a partly failed set yields.
  std::vector<Result<transcribe::Transcript>> results;
  std::vector<session::ChannelAudio> redo;
  std::vector<std::string> seen;
  for (auto& [channel, result] : live.finish()) {
    seen.push_back(channel);
    if (result) {
      results.push_back(std::move(result));
      continue;
    }
    diag::log("worker", "transcrição ao vivo falhou, refazendo em lote: " + result.error().full());
    const std::string& name = channel;  // clang 14 cannot capture a structured binding in a lambda
    auto it = std::find_if(channels.begin(), channels.end(), [&](const auto& c) { return c.name == name; });
    if (it != channels.end()) redo.push_back(*it);
  }
  // A channel the live transcription never followed is transcribed in batch too.
  for (const session::ChannelAudio& c : channels)
    if (std::find(seen.begin(), seen.end(), c.name) == seen.end()) redo.push_back(c);
  // Puts the channels back in the job's order, since failed ones were added before those never
  // followed. With channels voce, outros, where outros failed and voce was not followed, redo
  // holds outros, voce and is sorted to voce, outros.
  std::sort(redo.begin(), redo.end(), [&](const auto& a, const auto& b) {
    auto pos = [&](const std::string& n) {
      return std::find_if(channels.begin(), channels.end(), [&](const auto& c) { return c.name == n; });
    };
    return pos(a.name) < pos(b.name);
  });
  if (!redo.empty()) results.push_back(run_batch(context, redo));
  return transcribe::merge_channel_results(std::move(results));
}

// The capture's error of the job, then the transcription's, joined by "; ".
std::optional<std::string> with_capture_error(const WorkerJob& job, std::optional<std::string> error) {
  // A capture error is kept even when the transcription succeeded, so a Done record can carry an
  // error text.
  if (!job.capture_error) return error;
  if (!error) return job.capture_error;
  return *job.capture_error + "; " + *error;
}

// A failed transcription is not a failed Status: it is stored in the record and the function
// returns success. An error comes back only when a record save or the transcript write fails, and
// process_job then logs it.
Status process(const Context& context, WorkerJob& job, SessionRecord& record) {
  // Without channels there is nothing to transcribe, so the session goes straight to Error without
  // passing through Processing.
  if (job.channels.empty()) {
    job.live.reset();
    record.state = SessionState::Error;
    record.error = no_audio_text();
    record.progress = kFailed;
    SV_CHECK(save_outcome(record));
    emit(record);
    return {};
  }

  record.state = SessionState::Processing;
  record.progress = job.live ? kFinishingLive : kTranscribing;
  // Saved before the long work starts, so that recover_interrupted finds the session as Processing
  // if the program ends midway. It also stops the job early when the meeting has been deleted.
  SV_CHECK(save_outcome(record));
  emit(record);

  const std::vector<session::ChannelAudio> channels = job.channels;
  // With a live transcription, its failed channels are redone in batch inside
  // finish_live; without one, the whole session is transcribed in batch.
  Result<transcribe::Transcript> transcript =
      job.live ? finish_live(context, *job.live, channels) : run_batch(context, channels);
  job.live.reset();

  Status outcome;
  if (transcript) {
    // Speakers are attributed to the segments in memory first, so that the files written next
    // already contain them.
    transcribe::attribute_speakers(record.id, transcript->segments);
    // A failed write does not return here: the Error state still has to be saved and announced,
    // and the audio still gets its playback copies. The failure is kept in outcome for the log.
    if (auto written = write_transcript_if_present(record.id, transcript->segments); !written) {
      outcome = fail(std::move(written).error().context("gravar transcrição"));
      record.state = SessionState::Error;
      record.error = outcome.error().full();
      record.progress = kFailed;
    } else {
      record.state = SessionState::Done;
      record.progress = kDone;
      // A transcript that came back with a failure is partial: the session counts as Done and the
      // error says what went wrong.
      record.error = with_capture_error(job, transcript->failure ? std::optional(transcript->failure->full())
                                                                 : std::nullopt);
    }
  } else {
    record.state = SessionState::Error;
    record.error = with_capture_error(job, transcript.error().full());
    record.progress = kFailed;
  }
  // The save comes before the event, so a listener that reloads the record sees the final state.
  // save_outcome also refreshes record from disk, so the event carries a title changed during the
  // job.
  SV_CHECK(save_outcome(record));
  emit(record);
  for (const session::ChannelAudio& channel : channels) start_playback(context, channel.path);
  return outcome;
}

// Takes ext without its dot and compares case exactly: "a.json" matches "json", while "a.JSON"
// does not, nor does ".json", whose only dot is the first character.
bool has_extension(const std::filesystem::path& path, std::string_view ext) {
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return name.compare(dot + 1, std::string::npos, ext) == 0;
}

// Assembles the value byte by byte, so neither the host's byte order nor the pointer's alignment
// matters. The bytes 24 00 00 00 in hex give 36.
uint32_t read_le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void put_le32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

std::string no_audio_text() {
  return std::string(texts::pick(
      "Nenhum áudio capturado. No Linux, isto costuma ser o microfone sem acesso ou mudo, ou nenhuma saída de som "
      "ativa no servidor de som (PulseAudio ou PipeWire). Confira o microfone e a saída escolhidos em 'Configurações "
      "de Som' e reabra o app.",
      "No audio captured. On Linux, this is usually a microphone that is muted or not accessible, or no active sound "
      "output on the sound server (PulseAudio or PipeWire). Check the selected microphone and output in Sound "
      "Settings and restart the app."));
}

// The id leaves `transcribing` however the work ended: a session left there
// would show "processing" and refuse retranscription until the next start.
Transcribing::~Transcribing() {
  if (m_manager == nullptr) return;
  {
    // The mutex is released at the end of this block, before the sync is called. By then the id is
    // out of the set, so a deletion that waited for the work finds the session free.
    std::lock_guard lock(m_manager->mutex);
    m_manager->transcribing.erase(m_id);
  }
  sync::finish_pending_deletion(m_id);
}

void process_job(const Context& context, WorkerJob job) {
  const std::string id = job.record.id;
  // Declared before the other locals so that it is destroyed after them: the id stays marked as
  // busy until the last save_outcome below is over.
  const Transcribing leave{*context.manager, id};
  // Lives outside the lambda so that the state process had reached is still known after an
  // exception.
  SessionRecord record = job.record;
  // Exceptions become an ordinary error here; one that escaped would leave run and end the
  // worker's loop.
  Status done = [&]() -> Status {
    try {
      return process(context, job, record);
    } catch (const std::exception& e) {
      return fail(std::string("exceção: ") + e.what());
    } catch (...) {
      return fail("exceção desconhecida");
    }
  }();
  // process may return or throw before its own reset. Without this one the live session would last
  // until the job parameter is destroyed, which is after leave has released the id.
  job.live.reset();
  if (done) return;
  diag::log("worker", id + ": " + done.error().full());
  // Done or Error means that process had already settled on an outcome, which must not be
  // overwritten here.
  if (record.state == SessionState::Processing) {
    // The job ended before its outcome was saved: the session fails rather
    // than staying "processing".
    record.state = SessionState::Error;
    record.error = done.error().full();
    record.progress = kFailed;
    // For a deleted meeting this save fails as well, and no event goes out.
    if (save_outcome(record)) emit(record);
  }
}

// Jobs run one after another on the calling thread, and the loop ends when receive returns an
// empty value.
void run(Context context, WorkerQueue& queue) {
  while (auto job = queue.receive()) process_job(context, std::move(*job));
}

// Corrects the two size fields of a WAV whose writer stopped before updating them. Returns true
// when the header already matched the file or was corrected, and false when the file cannot be
// opened, has another layout or cannot be written.
bool repair_wav_header(const std::filesystem::path& wav) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, so the header of a link's
  // target is not rewritten.
  const int fd = ::open(wav.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  unsigned char header[44];
  bool ok = false;
  struct stat st {};
  // Accepts just the plain 44-byte layout: a 16-byte fmt chunk directly followed by data, which
  // puts the sizes at offsets 4 and 40. The full read also proves that the file has at least 44
  // bytes, so the subtraction below does not wrap.
  if (::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) && ::fstat(fd, &st) == 0 &&
      std::memcmp(header, "RIFF", 4) == 0 && std::memcmp(header + 8, "WAVEfmt ", 8) == 0 &&
      read_le32(header + 16) == 16 && std::memcmp(header + 36, "data", 4) == 0) {
    const uint64_t length = static_cast<uint64_t>(st.st_size);
    // Clearing the low bit drops an odd trailing byte, and the cap keeps data + 36 within 32 bits.
    // A 1045-byte file has 1001 bytes after the header, so data becomes 1000 and the RIFF size
    // 1036.
    const uint64_t data = std::min<uint64_t>((length - 44) & ~uint64_t{1}, 0xFFFFFFFFu - 36);
    ok = true;
    if (read_le32(header + 40) != data || read_le32(header + 4) != data + 36) {
      unsigned char riff[4], size[4];
      put_le32(riff, static_cast<uint32_t>(data + 36));
      put_le32(size, static_cast<uint32_t>(data));
      // Only the two size fields are written, never the samples, and success is reported only once
      // fsync has returned without error.
      ok = ::pwrite(fd, riff, 4, 4) == 4 && ::pwrite(fd, size, 4, 40) == 4 && ::fsync(fd) == 0;
    }
  }
  ::close(fd);
  return ok;
}

// Must run before any recording or job starts: the stored state alone marks a session as
// interrupted, so a live one would be taken too. Unreadable or unparsable records are skipped, and
// the jobs come in directory order, which is unspecified.
std::vector<WorkerJob> recover_interrupted() {
  std::vector<WorkerJob> jobs;
  std::error_code ec;
  std::filesystem::directory_iterator it(paths::notes_dir(), ec);
  if (ec) return jobs;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path path = it->path();
    if (!has_extension(path, "json")) continue;
    auto text = paths::read_file(path);
    if (!text) continue;
    auto record = SessionRecord::deserialize(*text);
    if (!record) continue;
    if (record->state != SessionState::Recording && record->state != SessionState::Processing) continue;
    // The id inside the file is used below to build paths and to save. It must therefore be a
    // valid session id and match the file's name, or a renamed copy would cause another record to
    // be overwritten.
    if (path.stem().string() != record->id || !paths::is_session_id(record->id)) continue;

    // The headers are corrected before channel_wavs looks at the files. The result is ignored,
    // because a channel may be absent and channel_wavs has the final word on what is usable.
    for (const char* name : {"voce", "outros"}) {
      repair_wav_header(paths::recordings_dir() / (record->id + "_" + name + ".wav"));
    }
    auto channels = session::channel_wavs(record->id);
    if (channels.empty()) {
      record->state = SessionState::Error;
      record->error = std::string(
          texts::pick("Sessão interrompida sem áudio recuperável.", "Session interrupted with no recoverable audio."));
      record->progress = kInterrupted;
      (void)session::save_record(*record);
      continue;
    }
    // A failed save does not hold the job back, since process saves the Processing state again
    // when the job's turn comes.
    record->state = SessionState::Processing;
    record->progress = kResumed;
    (void)session::save_record(*record);
    // The null live session sends process down the batch path for all channels.
    jobs.push_back(WorkerJob{*record, std::move(channels), nullptr, std::nullopt});
  }
  return jobs;
}

void encode_playback_mp3(const std::filesystem::path& wav) {
  std::filesystem::path mp3 = wav;
  mp3.replace_extension("mp3");
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link under the MP3's name counts as
  // present. An existing copy is kept and not encoded again.
  if (std::filesystem::exists(std::filesystem::symlink_status(mp3, ec))) return;
  Status made = [&]() -> Status {
    auto stream = SV_TRY(transcribe::wav_decoder::WavStream::open(wav));
    auto writer = SV_TRY(transcribe::Mp3Writer::create(mp3, transcribe::kPlaybackBitrate));
    std::vector<int16_t> block;
    for (;;) {
      block.clear();
      const bool more = SV_TRY(stream.read(block));
      // Written before more is tested, because the final read can deliver samples together with
      // the end of the stream.
      SV_CHECK(writer.write(block));
      if (!more) break;
    }
    // Put in place under the session's lock and only while the session
    // exists: a meeting deleted during its copy gets no MP3 afterwards.
    store::SessionLock lock;
    // The callback takes the lock and checks the record, but the lock variable belongs to the
    // enclosing scope. It thus stays held after the callback returns, until finish is done.
    return writer.finish([&]() -> Status {
      const std::string id = session::recording_session_id(wav);
      lock = store::lock_session(id);
      return session::require_record(id);
    });
  }();
  // A failed copy is only logged; the record and the transcript are not affected.
  if (!made) diag::log("playback-mp3", wav.string() + ": " + made.error().message());
}

void encode_playback_mp3_at_setup(recording::SessionManager& manager) {
  std::error_code ec;
  std::filesystem::directory_iterator it(paths::recordings_dir(), ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path path = it->path();
    if (!has_extension(path, "wav")) continue;
    const std::string id = session::recording_session_id(path);
    {
      // The mutex covers just this test and is free again before the record is loaded and the file
      // encoded, so a long encoding does not block other users of the manager.
      std::lock_guard lock(manager.mutex);
      if (manager.transcribing.count(id) || (manager.active && manager.active->id == id)) continue;
    }
    // Only a finished meeting: a recording being started has its WAVs before
    // its record, and a copy made now would hold its first instant.
    auto record = session::load_record(id);
    if (!record || (record->state != SessionState::Done && record->state != SessionState::Error)) continue;
    encode_playback_mp3(path);
  }
}

}  // namespace sorvalen::worker

namespace sorvalen::commands {
namespace {

std::string still_recording_text() {
  return std::string(texts::pick("Esta sessão ainda está sendo gravada.", "This session is still being recorded."));
}

std::string nothing_to_retranscribe_text() {
  return std::string(texts::pick("Sem áudio disponível para re-transcrever esta sessão.",
                                 "No audio available to re-transcribe this session."));
}

// Load, change, save under the session's store lock.
Status update_record(std::string_view id, const std::function<void(session::SessionRecord&)>& change) {
  // The lock is held from the load through change to the save, so no other holder's write is lost
  // in between. Unlike save_outcome, a record that cannot be loaded is an error and nothing is
  // saved.
  store::SessionLock lock = store::lock_session(id);
  SV_CHECK(session::require_record(id));
  auto record = SV_TRY(session::load_record(id));
  change(record);
  return session::save_record(record);
}

}  // namespace

void encode_playback_mp3(const std::vector<session::ChannelAudio>& channels) {
  for (const session::ChannelAudio& channel : channels) worker::encode_playback_mp3(channel.path);
}

tl::expected<worker::Transcribing, std::string> claim_retranscription(std::string_view id_view,
                                                                      recording::SessionManager& manager) {
  const std::string id(id_view);
  std::error_code ec;
  // The id is validated first, because record_path builds a file path from it.
  if (!paths::is_session_id(id) || !std::filesystem::exists(std::filesystem::status(session::record_path(id), ec))) {
    return tl::unexpected(session::not_found_error(id).message());
  }
  if (session::channel_wavs(id).empty()) return tl::unexpected(nothing_to_retranscribe_text());
  // What the meeting is before the work writes to it, for a meeting whose
  // base the sync has not recorded yet.
  sync::seed_base(id);
  // The file checks above run without the mutex. From here the two busy tests and the insert share
  // one lock, so that of two simultaneous requests only one gets the claim.
  std::lock_guard lock(manager.mutex);
  if (manager.active && manager.active->id == id) return tl::unexpected(still_recording_text());
  if (manager.transcribing.count(id)) {
    return tl::unexpected(std::string(texts::pick("Esta sessão já está sendo (re)transcrita.",
                                                  "This session is already being (re-)transcribed.")));
  }
  manager.transcribing.insert(id);
  // A moved-from Transcribing must have a null manager: the temporary is destroyed while this
  // function still holds the mutex that the destructor would otherwise take again.
  return worker::Transcribing(manager, id);
}

tl::expected<session::SessionDetail, std::string> run_retranscription(std::string_view id,
                                                                      const worker::Context& context,
                                                                      const std::function<void()>& wake_sync) {
  auto claim = claim_retranscription(id, *context.manager);
  if (!claim) return tl::unexpected(std::move(claim).error());
  return run_retranscription(std::move(*claim), context, wake_sync);
}

tl::expected<session::SessionDetail, std::string> run_retranscription(worker::Transcribing claim,
                                                                      const worker::Context& context,
                                                                      const std::function<void()>& wake_sync) {
  // Owns the claim for the rest of the function, so every return below releases the id; the
  // reference taken next points into it.
  const worker::Transcribing leave = std::move(claim);
  const std::string& id = leave.id();
  const auto channels = session::channel_wavs(id);
  if (channels.empty()) return tl::unexpected(nothing_to_retranscribe_text());  // gone since the claim

  if (auto queued = update_record(id, [](session::SessionRecord& r) {
        r.state = session::SessionState::Processing;
        r.progress = "Na fila para transcrição…";
        r.error.reset();
      });
      !queued) {
    return tl::unexpected(queued.error().full());
  }

  // From here the record says `processing`: every way out, a failure or an
  // exception included, ends in one final save (done or error), so that the
  // meeting is not left looking transcribed while nothing runs.
  struct Failure {
    std::string full;     // stored in the record
    std::string message;  // returned
  };
  // failure ends the session as Error; partial leaves it Done with an error text. At most one of
  // the two is set.
  std::optional<Failure> failure;
  std::optional<std::string> partial;  // what failed in a transcript that still came back
  try {
    auto transcript = worker::run_batch(context, channels);
    if (!transcript) {
      failure = Failure{transcript.error().full(), transcript.error().message()};
    } else {
      transcribe::attribute_speakers(id, transcript->segments);
      // Reached only with a new transcript in hand; when the batch call fails, this function
      // leaves the earlier transcript files as they were.
      if (auto written = worker::write_transcript_if_present(id, transcript->segments); !written) {
        failure = Failure{written.error().full(), written.error().message()};
      } else if (transcript->failure) {
        partial = transcript->failure->full();
      }
    }
  } catch (const std::exception& e) {
    failure = Failure{std::string("exceção: ") + e.what(), std::string("exceção: ") + e.what()};
  } catch (...) {
    failure = Failure{"exceção desconhecida", "exceção desconhecida"};
  }
  // The record is loaded afresh, so a title or summary saved during the transcription survives. If
  // the meeting has been deleted meanwhile, this fails and neither the playback copies nor the
  // sync are started.
  if (auto ended = update_record(id, [&](session::SessionRecord& r) {
        r.state = failure ? session::SessionState::Error : session::SessionState::Done;
        r.progress = failure ? "Falhou." : "Pronto.";
        r.error = failure ? std::optional(failure->full) : partial;
      });
      !ended) {
    return tl::unexpected(ended.error().full());
  }
  if (failure) return tl::unexpected(failure->message);

  if (context.playback) {
    for (const auto& channel : channels) context.playback(channel.path);
  } else {
    // One task encodes all channels in turn while this function goes on to return the detail. The
    // list is copied into the task because the local one ends with the function.
    tasks::blocking().post([channels] { encode_playback_mp3(channels); });
  }
  if (wake_sync) wake_sync();
  auto detail = session::load_detail(id);
  if (!detail) return tl::unexpected(detail.error().message());
  return std::move(*detail);
}

}  // namespace sorvalen::commands
