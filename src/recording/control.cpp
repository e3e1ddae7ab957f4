/*
 * Runs the life of a recording. begin_recording claims an id and its files, starts the capture,
 * saves the record, publishes it in SessionManager and then starts the watchers and the live
 * session. A stop takes the published state back out, saves the record and queues a job for the
 * worker, while discard_recording deletes the session instead. Start, stop and discard hold
 * SessionManager::control throughout, so they do not overlap; SessionManager::mutex guards the
 * shared fields and is taken in separate blocks within that. status_snapshot and keep_recording
 * need the mutex alone, so they do not wait for a whole start or stop.
 */
#include "recording/control.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/clock.h"
#include "base/diag.h"
#include "base/events.h"
#include "base/paths.h"
#include "base/tasks.h"
#include "base/texts.h"
#include "store/recordings.h"
#include "store/session_id.h"
#include "store/session_lock.h"
#include "store/transcript.h"
#include "transcribe/transcriber.h"

namespace sorvalen::recording {
namespace {

// Forwards to the free functions of `audio`, which take no handle, so whatever is running is state
// of the process and not of this object.
class ProcessCapture final : public CaptureBackend {
 public:
  Result<audio::CaptureStart> start(const std::string& session_id, const std::filesystem::path& recordings,
                                    const audio::CaptureOptions& options) override {
    return audio::start(session_id, recordings, options);
  }
  Result<CaptureStop> stop() override {
    auto stopped = audio::stop();
    if (!stopped) return fail(std::move(stopped).error());
    // Only the channels that with_audio reports and the stop's error go on; finish_locked looks
    // for the WAV files of those channels.
    return CaptureStop{stopped->with_audio(), stopped->error()};
  }
};

json::Ordered optional_text(const std::optional<std::string>& text) {
  return text ? json::Ordered(*text) : json::Ordered(nullptr);
}

}  // namespace

// Hands out one shared object; the local static is initialised once, even when several threads
// arrive together.
std::shared_ptr<CaptureBackend> process_capture() {
  static const std::shared_ptr<CaptureBackend> capture = std::make_shared<ProcessCapture>();
  return capture;
}

// An id counts as busy from its recording through its transcription. Both places are read under
// one lock, because finish_locked moves the id from one to the other within one locked block.
bool SessionManager::busy(std::string_view id) {
  const std::string key(id);
  std::lock_guard lock(mutex);
  return (active && active->id == key) || transcribing.count(key) != 0;
}

std::optional<worker::WorkerJob> SessionManager::enqueue(worker::WorkerJob job) {
  std::lock_guard lock(mutex);
  // Copied because `job` is moved from in the send below and the id is still needed to undo the
  // insert.
  const std::string id = job.record.id;
  // Inserted before the send, so no job reaches the queue before its id is in `transcribing`.
  transcribing.insert(id);
  if (worker_tx && worker_tx->send(std::move(job))) return std::nullopt;
  transcribing.erase(id);
  // Reached when there is no worker channel or it refuses; the caller gets the job back and must
  // settle its record, as hand_to_worker does.
  return job;
}

// Reports both what was asked for (capture_mic) and what came up (mic_started), since a channel
// can be enabled and still not have started.
json::Ordered StartResult::to_json() const {
  json::Ordered out = session::session_record_fields_json(record);
  out["capture_mic"] = capture_mic;
  out["capture_system"] = capture_system;
  out["mic_started"] = capture.mic_started;
  out["system_started"] = capture.system_started;
  out["mic_error"] = optional_text(capture.mic_error);
  out["system_error"] = optional_text(capture.system_error);
  return out;
}

// Absent values are written as null rather than left out, so the object has the same keys in each
// state.
json::Ordered RecordingStatus::to_json() const {
  json::Ordered out = json::Ordered::object();
  out["state"] = session::to_name(state);
  out["session"] = session ? session::session_record_fields_json(*session) : json::Ordered(nullptr);
  out["call_active"] = call_active;
  out["silence_stop_in"] = silence_stop_in ? json::Ordered(*silence_stop_in) : json::Ordered(nullptr);
  out["call_end_stop_in"] = call_end_stop_in ? json::Ordered(*call_end_stop_in) : json::Ordered(nullptr);
  return out;
}

}  // namespace sorvalen::recording

namespace sorvalen::commands {
namespace {

using recording::SessionManager;

constexpr std::string_view kRecordingProgress = "Gravando…";
constexpr std::string_view kQueuedProgress = "Na fila para transcrição…";

std::string nothing_to_record_text() {
  return std::string(texts::pick("Nada para gravar: ative capture_mic e/ou capture_system nas Configurações.",
                                 "Nothing to record: enable capture_mic and/or capture_system in Settings."));
}
std::string already_recording_text() {
  return std::string(texts::pick("Já existe uma gravação em andamento.", "A recording is already in progress."));
}
std::string no_recording_text() {
  return std::string(texts::pick("Nenhuma gravação em andamento.", "No recording in progress."));
}

// A missing key or a value that is not a boolean counts as true, so a damaged setting does not
// turn a channel off.
bool bool_or_true(const config::Config& config, std::string_view section, std::string_view key) {
  auto value = config.get(section, key);
  return value && value->is_boolean() ? value->get<bool>() : true;
}

// A missing value, one that is not text and an empty text all mean that no device was chosen.
std::optional<std::string> non_empty_string(const config::Config& config, std::string_view key) {
  auto value = config.get("audio", key);
  if (!value || !value->is_string()) return std::nullopt;
  std::string text = value->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

double wall_seconds_since_1970() {
  const double now = base::wall_seconds();
  // A clock set before 1970 gives 0 instead of a negative time.
  return now > 0 ? now : 0.0;
}

bool path_taken(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as taken, matching the
  // exclusive open in claim_session_id, which fails on it too.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// A stop whose capture was already gone, or a queue that refuses the job:
// the session is marked failed rather than left `processing` for ever.
void mark_unqueued(session::SessionRecord& record) {
  diag::log("worker", record.id + ": fila do worker fechada; sessão não enfileirada");
  record.state = session::SessionState::Error;
  record.error = "fila do worker fechada: a transcrição não foi iniciada";
  record.progress = "Falhou.";
  // The event goes out only for a record that was saved, so listeners are not told of a state that
  // a reload would not show.
  if (session::save_record(record)) emit_session_update(record);
}

// A new id whose channel files exist now, created exclusively (empty) for the
// capture to fill: a second start that picked the same id in the same
// millisecond, or a clock set back, can never write over another meeting's
// WAVs. The capture removes a file whose channel fails to start.
Result<std::string> claim_session_id(bool mic, bool system) {
  SV_CHECK(paths::create_dirs(paths::recordings_dir()));
  // Bounded, so that names which stay taken end in an error instead of an endless loop.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string id = make_session_id();
    std::vector<std::filesystem::path> created;
    bool taken = false;
    for (auto [name, on] : {std::pair<const char*, bool>{"voce", mic}, {"outros", system}}) {
      if (!on) continue;
      const std::filesystem::path path = paths::recordings_dir() / (id + "_" + name + ".wav");
      // O_EXCL makes the check and the creation one step, which the earlier look in
      // make_session_id cannot do.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        // Kept first, because unlink may overwrite errno.
        const int err = errno;
        // Only files made in this attempt are removed. If the voce file was created and the outros
        // file already exists, voce goes, the existing file is untouched and the next id is tried.
        for (const auto& p : created) ::unlink(p.c_str());
        if (err != EEXIST) return fail(Error::from_errno(err).context("criar " + path.string()));
        taken = true;
        break;
      }
      ::close(fd);
      created.push_back(path);
    }
    if (!taken) return id;
  }
  return fail("nenhum id de sessão livre");
}

// Auto-stop state that the manager and the watcher threads own together. A null `silence` or
// `call_end` means that watcher is switched off; `keep` is set together with `call_end`.
struct Watchers {
  std::shared_ptr<recording::SilenceState> silence;
  std::chrono::seconds threshold{0};
  std::shared_ptr<recording::CallEndState> call_end;
  std::shared_ptr<recording::KeepFlag> keep;
};

void spawn_watcher(const recording::WatcherHooks& hooks, std::string name, std::function<void()> loop) {
  // A hook replaces the thread altogether; the naming and the catching of exceptions below do not
  // apply to it.
  if (hooks.spawn) return hooks.spawn(std::move(name), std::move(loop));
  try {
    std::thread([name, loop = std::move(loop)] {
      // Linux limits a thread name to 15 characters; a longer one is refused and the thread keeps
      // its old name.
      pthread_setname_np(pthread_self(), name.c_str());
      try {
        // An exception leaving a thread's function would end the whole process, so a failing
        // watcher is logged and only its auto-stop is lost.
        loop();
      } catch (const std::exception& e) {
        diag::log("sorvalen", name + " terminou: " + e.what());
      }
    }).detach();
  } catch (const std::system_error& e) {
    diag::log("sorvalen", name + " não iniciou: " + e.what());
  }
}

// Starts the auto-stop watchers of a published recording: each looks at the
// active session at its first tick and would end at once were it not there.
void start_watchers(SessionManager& manager, const std::string& id,
                    const std::vector<session::ChannelAudio>& channels, const Watchers& w) {
  auto weak = manager.weak_from_this();
  // The watchers hold the manager weakly, which needs one owned by a shared_ptr; without that none
  // are started.
  if (weak.expired()) return;
  const recording::WatcherHooks& hooks = manager.hooks;
  recording::WatcherHooks::pause_type pause = hooks.pause;
  if (!pause) pause = [](std::chrono::steady_clock::duration d) { tasks::sleep_for(d); };
  if (w.silence) {
    // Captured by value, since the thread outlives this call and the references passed to it.
    spawn_watcher(hooks, "silence-watch", [=] { silence::watch(weak, id, channels, w.silence, w.threshold, pause); });
  }
  if (w.call_end) {
    // The detection sources are copied too, because `hooks` lives in the manager, which may be
    // destroyed while the watcher sleeps.
    spawn_watcher(hooks, "call-end-watch",
                  [=, detection = hooks.detection] { call_end::watch(weak, id, w.call_end, w.keep, detection, pause); });
  }
}

// Removes the empty channel files of a start (or of its channels) that did not happen.
void release_session_files(const std::string& id, bool mic = true, bool system = true) {
  for (auto [name, on] : {std::pair<const char*, bool>{"voce", mic}, {"outros", system}}) {
    if (!on) continue;
    const std::filesystem::path path = paths::recordings_dir() / (id + "_" + name + ".wav");
    std::error_code ec;
    // Only an empty file goes: one that holds audio stays, and a missing one reports an error and
    // is skipped.
    if (std::filesystem::file_size(path, ec) == 0 && !ec) std::filesystem::remove(path, ec);
  }
}

// Saves what the stop made (its end, duration, state, progress and error)
// into the record as it is now, unless the session was deleted meanwhile
// (under its store lock): a stop never brings a meeting back, and a title
// given here or pulled by the sync during the recording stays. `record`
// becomes what was saved.
Status save_if_present(session::SessionRecord& record) {
  // Held from the check to the save, so a deletion that takes the same lock cannot fall between
  // them.
  store::SessionLock lock = store::lock_session(record.id);
  SV_CHECK(session::require_record(record.id));
  // Only the fields that the stop decides are copied over the stored record. If that cannot be
  // loaded, the caller's record is saved whole.
  if (auto current = session::load_record(record.id)) {
    current->state = record.state;
    current->progress = record.progress;
    current->error = record.error;
    current->ended_at = record.ended_at;
    current->duration_seconds = record.duration_seconds;
    record = std::move(*current);
  }
  return session::save_record(record);
}

// The participants file, when the watcher saw anyone and the session exists.
void save_participants(const std::string& id, const session::Participants& seen) {
  if (seen.roster.empty()) return;
  store::SessionLock lock = store::lock_session(id);
  Status written = session::require_record(id);
  if (written) written = paths::write_atomic(session::participants_path(id), seen.serialize());
  // The participants are an extra: a failed write is logged and the stop goes on.
  if (!written) diag::log("teams-watch", "salvar participantes: " + written.error().full());
}

// The stopped recording's auto-stop states leave with it (its watchers end
// at their next tick). Under SessionManager::mutex.
void drop_watchers(SessionManager& manager) {
  // Releases the manager's share only; the watchers own theirs until they end, while the status
  // shows no countdown from here on.
  manager.silence.reset();
  manager.silence_threshold = std::chrono::seconds(0);
  manager.call_end.reset();
  manager.keep.reset();
}

}  // namespace

// Passes over an id whose record or either channel file exists. The answer is only a snapshot, so
// claim_session_id still has to claim the files.
std::string make_session_id() {
  return session::unique_id(base::clock()->wall_now(), "", [](std::string_view id) {
    const std::filesystem::path recordings = paths::recordings_dir();
    return path_taken(session::record_path(id)) || path_taken(recordings / (std::string(id) + "_voce.wav")) ||
           path_taken(recordings / (std::string(id) + "_outros.wav"));
  });
}

std::optional<std::tm> parse_session_time(std::string_view id) {
  if (!paths::is_session_id(id)) return std::nullopt;
  // The time is the first 15 characters: eight digits of date, a dash and six digits of time.
  // Anything after them is ignored.
  const std::string head(id.substr(0, 15));
  std::tm tm{};
  const char* end = ::strptime(head.c_str(), "%Y%m%d-%H%M%S", &tm);
  // strptime returns null on a mismatch and otherwise the place where it stopped, so leftover
  // characters are refused as well.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // Lets mktime work out whether daylight saving time applies.
  tm.tm_isdst = -1;
  // mktime normalises its argument, so it works on a copy and the caller gets the fields as
  // written in the id.
  std::tm check = tm;
  if (std::mktime(&check) == static_cast<std::time_t>(-1)) return std::nullopt;
  return tm;
}

Result<std::string> session_title(std::string_view id) {
  auto tm = parse_session_time(id);
  if (!tm) return fail("session_id inválido: " + std::string(id));
  // The text has 16 characters, 10 of date, a space and 5 of time, so it fits with its terminator.
  char buf[32];
  std::strftime(buf, sizeof buf, "%d/%m/%Y %H:%M", &*tm);
  return "Reunião - " + std::string(buf);
}

std::pair<bool, bool> capture_options(const config::Config& config) {
  return {bool_or_true(config, "audio", "capture_mic"), bool_or_true(config, "audio", "capture_system")};
}

std::optional<std::string> audio_input_device(const config::Config& config) {
  return non_empty_string(config, "input_device");
}
std::optional<std::string> audio_output_device(const config::Config& config) {
  return non_empty_string(config, "output_device");
}

std::optional<std::chrono::seconds> silence_threshold(const config::Config& config) {
  double minutes = 5.0;
  if (auto value = config.get("recording", "silence_prompt_minutes"); value && value->is_number()) {
    minutes = value->get<double>();
  }
  // Written as a negation so that NaN is refused along with zero and negative values, all of which
  // switch the silence watch off.
  if (!(minutes > 0)) return std::nullopt;
  // A threshold beyond a year is taken as a year: no duration overflows.
  constexpr double kMaxSeconds = 365.0 * 24 * 3600;
  // 2.5 minutes become 150 seconds; a fraction of a second is cut off in the cast below.
  const double seconds = std::min(minutes * 60.0, kMaxSeconds);
  return std::chrono::seconds(static_cast<int64_t>(seconds));
}

// Only an explicit false switches it off; a missing key or a value of another type leaves it on.
bool call_end_watch_enabled(const config::Config& config) {
  auto value = config.get("recording", "auto_stop_on_call_end");
  return !(value && value->is_boolean() && !value->get<bool>());
}

bool emit_session_update(const session::SessionRecord& record) {
  events::emit("session:update", record.to_value());
  return true;
}

// Builds the paths from the flags alone, without looking at the disk, so the flags must be those
// of the channels that really came up.
std::vector<session::ChannelAudio> next_enabled_channel_wav(std::string_view id, bool mic_started,
                                                            bool system_started) {
  std::vector<session::ChannelAudio> out;
  const std::filesystem::path recordings = paths::recordings_dir();
  for (auto [name, on] : {std::pair<const char*, bool>{"voce", mic_started}, {"outros", system_started}}) {
    if (on) out.push_back({name, recordings / (std::string(id) + "_" + name + ".wav")});
  }
  return out;
}

std::vector<session::ChannelAudio> next_existing_channel_wav(std::string_view id,
                                                             const std::vector<std::string>& names) {
  std::vector<session::ChannelAudio> out;
  const std::filesystem::path recordings = paths::recordings_dir();
  for (const std::string& name : names) {
    std::filesystem::path path = recordings / (std::string(id) + "_" + name + ".wav");
    std::error_code ec;
    // A channel without a file is left out; status follows links, so a dangling link counts as
    // missing.
    if (std::filesystem::exists(std::filesystem::status(path, ec))) out.push_back({name, std::move(path)});
  }
  return out;
}

tl::expected<recording::StartResult, std::string> begin_recording(const config::Config& config,
                                                                  SessionManager& manager) {
  const auto [capture_mic, capture_system] = capture_options(config);
  if (!capture_mic && !capture_system) return tl::unexpected(nothing_to_record_text());

  // Held until the function returns, so no stop or discard can run while the recording is half set
  // up.
  std::unique_lock control(manager.control);
  {
    // With `control` held, no other start can set `active` between this check and the publication
    // further down.
    std::lock_guard lock(manager.mutex);
    if (manager.active) return tl::unexpected(already_recording_text());
  }

  auto claimed = claim_session_id(capture_mic, capture_system);
  // With its cause: "criar …_voce.wav" alone does not say what to mend.
  if (!claimed) return tl::unexpected(claimed.error().full());
  const std::string id = *claimed;
  audio::CaptureOptions options{audio_input_device(config), audio_output_device(config), capture_mic,
                                capture_system};
  auto started = manager.capture->start(id, paths::recordings_dir(), options);
  if (!started) {
    release_session_files(id);
    return tl::unexpected(started.error().message());
  }
  // The capture may come up with one channel only; the empty file claimed for the other is not
  // left behind.
  release_session_files(id, !started->mic_started, !started->system_started);
  const double started_at = wall_seconds_since_1970();

  // The capture is running by now, so a failure before the publication has to stop it, or it would
  // run on with no active session.
  auto undo = [&](std::string text) {
    (void)manager.capture->stop();
    return tl::unexpected(std::move(text));
  };
  auto title = session_title(id);
  if (!title) return undo(title.error().message());

  session::SessionRecord record;
  record.id = id;
  record.title = *title;
  record.state = session::SessionState::Recording;
  record.started_at = started_at;
  record.progress = kRecordingProgress;
  if (auto saved = session::save_record(record); !saved) return undo(saved.error().message());

  // Published before anything that looks at the active session is started.
  Watchers watchers;
  if (auto threshold = silence_threshold(config)) {
    watchers.silence = std::make_shared<recording::SilenceState>();
    watchers.threshold = *threshold;
  }
  if (call_end_watch_enabled(config)) {
    watchers.call_end = std::make_shared<recording::CallEndState>();
    watchers.keep = std::make_shared<recording::KeepFlag>(false);
  }
  {
    // Published in one block, so a status read sees the record together with its watcher states or
    // none of them.
    std::lock_guard lock(manager.mutex);
    manager.active = record;
    manager.silence = watchers.silence;
    manager.silence_threshold = watchers.threshold;
    manager.call_end = watchers.call_end;
    manager.keep = watchers.keep;
    auto participants = teams_watch::Watcher::start();
    if (participants) {
      manager.teams_watch = std::move(*participants);
    } else {
      // Not a reason to fail: the recording goes on without a participants list.
      diag::log("teams-watch", "não iniciou: " + participants.error().full());
    }
  }

  const auto channels = next_enabled_channel_wav(id, started->mic_started, started->system_started);
  start_watchers(manager, id, channels, watchers);
  std::unique_ptr<recording::LiveSession> live;
  // A lambda, so that an early return from SV_TRY leaves only this step: without a live session
  // the recording still goes on.
  auto live_started = [&]() -> Status {
    auto run = SV_TRY(transcribe::transcriber::Transcriber::from_config(config));
    live = SV_TRY(recording::LiveSession::start(std::move(run), channels));
    return {};
  }();
  if (!live_started) diag::log("live", "não iniciou: " + live_started.error().full());
  if (live) {
    std::lock_guard lock(manager.mutex);
    if (manager.active && manager.active->id == id) manager.live = std::move(live);
  }
  // Empty if the session was attached above; otherwise it is destroyed here, outside the mutex.
  live.reset();

  emit_session_update(record);
  return recording::StartResult{std::move(record), capture_mic, capture_system, std::move(*started)};
}

namespace {

// The stop flow, with SessionManager::control held by `control`.
tl::expected<session::SessionRecord, std::string> finish_locked(SessionManager& manager,
                                                                [[maybe_unused]] std::unique_lock<std::mutex> control) {
  // Stopped before `active` is looked at, even when nothing is active: the result then decides
  // which error the caller gets.
  auto stopped = manager.capture->stop();

  session::SessionRecord record;
  std::unique_ptr<recording::LiveSession> live;
  std::unique_ptr<teams_watch::Watcher> participants;
  {
    std::lock_guard lock(manager.mutex);
    if (!manager.active) {
      if (!stopped) return tl::unexpected(stopped.error().message());
      return tl::unexpected(no_recording_text());
    }
    record = std::move(*manager.active);
    manager.active.reset();
    live = std::move(manager.live);
    participants = std::move(manager.teams_watch);
    drop_watchers(manager);
    // In the same locked block as the reset of `active`, so busy and transcript_edit_refused do
    // not see the id as free between the two.
    manager.transcribing.insert(record.id);
  }
  // Outside the mutex, so that status reads do not wait for it. The session object itself travels
  // on to the worker with the job.
  if (live) live->stop();

  std::vector<session::ChannelAudio> channels;
  if (stopped) {
    channels = next_existing_channel_wav(record.id, stopped->channels);
    if (stopped->error) record.error = stopped->error;
  } else {
    // The capture is gone (it ended on its own): what it wrote is on disk.
    diag::log("audio", record.id + ": captura já encerrada (" + stopped.error().message() +
                           "); usando os WAVs em disco");
    channels = session::channel_wavs(record.id);
  }

  const double ended_at = wall_seconds_since_1970();
  record.ended_at = ended_at;
  record.duration_seconds = ended_at - record.started_at;
  record.state = session::SessionState::Processing;
  record.progress = kQueuedProgress;
  // Fails, among other cases, when the session was deleted meanwhile. Nothing is queued then, and
  // the id has to leave `transcribing` or it would stay busy for good.
  if (auto saved = save_if_present(record); !saved) {
    live.reset();
    participants.reset();  // not collected: the session was not saved
    std::lock_guard lock(manager.mutex);
    manager.transcribing.erase(record.id);
    return tl::unexpected(saved.error().message());
  }
  emit_session_update(record);
  // Collected only once the record is saved, and outside the mutex, as the call may wait.
  if (participants) save_participants(record.id, participants->stop_and_wait());

  // The id is already in `transcribing`; enqueue keeps it there or takes it out.
  worker::WorkerJob job{record, std::move(channels), std::move(live), stopped ? stopped->error : std::nullopt};
  hand_to_worker(manager, std::move(job));
  return record;
}

}  // namespace

// Ends whichever recording is active, unlike finish_recording_of, which insists on one id.
tl::expected<session::SessionRecord, std::string> finish_recording(SessionManager& manager) {
  return finish_locked(manager, std::unique_lock(manager.control));
}

tl::expected<session::SessionRecord, std::string> finish_recording_of(SessionManager& manager, std::string_view id) {
  // Taken before the check and handed on without a release, or another recording could take this
  // one's place before the stop. std::mutex cannot be locked twice by one thread, so finish_locked
  // receives the lock.
  std::unique_lock control(manager.control);
  {
    std::lock_guard lock(manager.mutex);
    if (!manager.active || manager.active->id != id) return tl::unexpected(no_recording_text());
  }
  return finish_locked(manager, std::move(control));
}

std::optional<std::string> transcript_edit_refused(SessionManager& manager, std::string_view id) {
  const std::string key(id);
  // Both tests share one lock, so a stop cannot move the id from `active` to `transcribing`
  // between them. The answer holds for this moment only.
  std::lock_guard lock(manager.mutex);
  if (manager.active && manager.active->id == key) {
    return std::string(texts::pick("Esta reunião está sendo gravada. Edite a transcrição quando a gravação terminar.",
                                   "This meeting is being recorded. Edit its transcript once the recording ends."));
  }
  if (manager.transcribing.count(key) != 0) {
    return std::string(texts::pick("Esta reunião ainda está sendo transcrita. Edite a transcrição quando terminar.",
                                   "This meeting is still being transcribed. Edit its transcript once that is done."));
  }
  return std::nullopt;
}

void hand_to_worker(SessionManager& manager, worker::WorkerJob job) {
  if (auto refused = manager.enqueue(std::move(job))) {
    // The live session is ended before the record is marked failed; enqueue has already taken the
    // id out of `transcribing`.
    refused->live.reset();
    mark_unqueued(refused->record);
  }
}

// Returns false when nothing is being recorded. The id does not enter `transcribing`, as no job
// follows.
bool discard_recording(SessionManager& manager) {
  std::unique_lock control(manager.control);
  std::string id;
  std::unique_ptr<recording::LiveSession> live;
  std::unique_ptr<teams_watch::Watcher> participants;
  {
    std::lock_guard lock(manager.mutex);
    if (!manager.active) return false;
    id = manager.active->id;
    manager.active.reset();
    live = std::move(manager.live);
    participants = std::move(manager.teams_watch);
    drop_watchers(manager);
  }
  // Dropped without collecting the participants, unlike in a stop, and outside the mutex.
  participants.reset();
  live.reset();
  (void)manager.capture->stop();
  // Comes last, after the capture was told to stop, so that files are not deleted while it is
  // still writing them.
  session::delete_session(id);
  return true;
}

recording::RecordingStatus status_snapshot(SessionManager& manager) {
  return status_snapshot(manager, manager.hooks.detection);
}

recording::RecordingStatus status_snapshot(SessionManager& manager, const detect::Sources& detection) {
  recording::RecordingStatus status;
  std::lock_guard lock(manager.mutex);
  if (manager.active) {
    status.state = manager.active->state;
    status.session = manager.active;
  }
  // Detection is started and read only in the idle state, so call_active keeps its default during
  // a recording.
  if (status.state == session::SessionState::Idle) {
    if (detection.ensure_started) detection.ensure_started();
    status.call_active = detection.call_window->load() || detection.mic_active->load();
  }
  if (manager.silence) status.silence_stop_in = silence::stop_in(*manager.silence, manager.silence_threshold);
  // Takes CallEndState's mutex inside the manager's, the same order as in keep_recording; the
  // reverse order could deadlock.
  if (manager.call_end) status.call_end_stop_in = call_end::stop_in(*manager.call_end, base::clock()->steady_now());
  return status;
}

void keep_recording(SessionManager& manager) {
  std::lock_guard lock(manager.mutex);
  if (manager.silence) manager.silence->mark_speech();
  if (manager.call_end) {
    {
      std::lock_guard call_lock(manager.call_end->mutex);
      // Clears the countdown for the next status at once, without waiting for the watcher's tick.
      manager.call_end->deadline.reset();
    }
    // The watcher reads this at its next tick and forgets the call it saw; with the deadline
    // cleared alone, the tracker would set a new one at that tick.
    if (manager.keep) manager.keep->store(true);
  }
}

}  // namespace sorvalen::commands
