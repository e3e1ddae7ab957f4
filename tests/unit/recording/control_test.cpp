/*
 * Drives a meeting recording through start, stop and cancel against a fake capture, and checks
 * what each call leaves behind. A result shows in several places: the returned value, the record
 * saved on disk, the WAV files, the published events and the job handed to the queue. The tests
 * share the fixture's `config`, `manager`, `capture` and `queue`, with behaviour set on `capture`
 * before the call that should meet it. A start has to come before the stop or cancel that ends it,
 * and the transcription job is read from the queue after the stop. Expected ids, titles and
 * durations depend on a fixed clock.
 */
#include "recording/control.h"

#include <gtest/gtest.h>

#include <thread>

#include "unit/recording/recording_fixture.h"
#include "store/transcript.h"

namespace sorvalen::recording {
namespace {

namespace fs = std::filesystem;
using session::SessionState;

class ControlTest : public testing::RecordingTest {};

// Lets a test state just the keys it varies; the keys left out take the defaults, which the "{}"
// row of the table below pins.
config::Config config_of(const char* json_text) { return config::Config(json::Value::parse(json_text)); }

TEST_F(ControlTest, IdAndTitleComeFromTheLocalTime) {
  EXPECT_EQ(commands::make_session_id(), "20260314-093005-042");
  EXPECT_EQ(commands::session_title("20260314-093005-042").value(), "Reunião - 14/03/2026 09:30");
  // The milliseconds are optional, and the title drops the seconds too: 09:30:05 becomes 09:30.
  EXPECT_EQ(commands::session_title("20260314-093005").value(), "Reunião - 14/03/2026 09:30");
  // Seven date digits instead of eight: the shape is refused, and the message repeats the id as it
  // was given.
  EXPECT_EQ(commands::session_title("2026031-093005-042").error().message(), "session_id inválido: 2026031-093005-042");
  // The shape is right here but month 13 does not exist, so the digits are checked as a date as
  // well.
  EXPECT_FALSE(commands::session_title("20261314-093005-042"));
}

TEST_F(ControlTest, AnIdNeverNamesAnOlderMeetingsFiles) {
  // The clock was set back: this millisecond's id is taken by a record, the next by a WAV.
  session::SessionRecord old;
  old.id = "20260314-093005-042";
  old.title = "antiga";
  old.state = SessionState::Done;
  ASSERT_TRUE(session::save_record(old));
  // A WAV without any record is enough to take an id. The search steps one millisecond at a time:
  // 042 has the record, 043 this file, so 044 is the first free one.
  testing::write_channel_wav(paths::recordings_dir() / "20260314-093005-043_outros.wav", 10);
  EXPECT_EQ(commands::make_session_id(), "20260314-093005-044");

  // The start runs the same search and also gets 044, since asking for an id above reserved
  // nothing on disk.
  auto started = commands::begin_recording(config, manager);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->record.id, "20260314-093005-044");
  EXPECT_EQ(session::load_record("20260314-093005-042")->title, "antiga");
}

TEST_F(ControlTest, AFailedCaptureStartLeavesNothing) {
  // Both channels have to fail for the start to fail; with just one down the recording goes ahead,
  // as StartStopWithFilesAndEvents shows.
  capture->mic_ok = capture->system_ok = false;
  EXPECT_EQ(commands::begin_recording(config, manager).error(), "Nenhum canal foi iniciado.");
  // fs::is_empty throws on a path that does not exist, so these two checks also need both folders
  // to be there, with nothing left in them.
  EXPECT_TRUE(fs::is_empty(paths::recordings_dir()));
  EXPECT_TRUE(fs::is_empty(paths::notes_dir()));
  EXPECT_TRUE(events_named("session:update").empty());
  EXPECT_EQ(commands::status_snapshot(manager).state, SessionState::Idle);
}

TEST_F(ControlTest, ConfigurationValuesGiveChannelsAndWatchers) {
  struct Case {
    const char* config;
    bool mic, system;
    // Seconds of silence before the prompt; nullopt means that the silence watch is off.
    std::optional<int64_t> silence_s;
    bool call_end;
  };
  // A value of the wrong type counts as absent: the string "false", null and 0 leave a channel on,
  // and the string "10" leaves the silence at its default of 5 minutes, 300 s. Minutes become
  // seconds, so 0.5 gives 30. Zero and negative numbers switch the watch off, while 1e300 is
  // capped at 365 days, which keeps the conversion to an integer in range.
  const Case cases[] = {
      {"{}", true, true, 300, true},
      {R"({"audio":{"capture_mic":false,"capture_system":"false"}})", false, true, 300, true},
      {R"({"audio":{"capture_mic":null,"capture_system":0}})", true, true, 300, true},
      {R"({"recording":{"silence_prompt_minutes":0}})", true, true, std::nullopt, true},
      {R"({"recording":{"silence_prompt_minutes":-3}})", true, true, std::nullopt, true},
      {R"({"recording":{"silence_prompt_minutes":"10"}})", true, true, 300, true},
      {R"({"recording":{"silence_prompt_minutes":0.5}})", true, true, 30, true},
      {R"({"recording":{"silence_prompt_minutes":1e300}})", true, true, 365 * 24 * 3600, true},
      {R"({"recording":{"auto_stop_on_call_end":"false"}})", true, true, 300, true},
      {R"({"recording":{"auto_stop_on_call_end":false}})", true, true, 300, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    auto cfg = config_of(c.config);
    EXPECT_EQ(commands::capture_options(cfg), std::make_pair(c.mic, c.system));
    auto threshold = commands::silence_threshold(cfg);
    EXPECT_EQ(threshold ? std::optional<int64_t>(threshold->count()) : std::nullopt, c.silence_s);
    EXPECT_EQ(commands::call_end_watch_enabled(cfg), c.call_end);
  }
  auto devices = config_of(R"({"audio":{"input_device":"","output_device":"Speaker"}})");
  EXPECT_EQ(commands::audio_input_device(devices), std::nullopt);
  EXPECT_EQ(commands::audio_output_device(devices), "Speaker");

  // Only the system audio: one channel, "outros".
  auto system_only = config_of(R"({"audio":{"capture_mic":false,"capture_system":"false"}})");
  auto started = commands::begin_recording(system_only, manager);
  ASSERT_TRUE(started) << started.error();
  // `capture_mic` is what the configuration asked for, `capture.mic_started` what the capture
  // really started. They can differ when a device fails, so both are checked.
  EXPECT_FALSE(started->capture_mic);
  EXPECT_FALSE(started->capture.mic_started);
  EXPECT_TRUE(started->capture.system_started);
  auto stopped = commands::finish_recording(manager);
  ASSERT_TRUE(stopped) << stopped.error();
  auto job = queue->receive();
  ASSERT_TRUE(job);
  ASSERT_EQ(job->channels.size(), 1u);
  EXPECT_EQ(job->channels[0].name, "outros");
  EXPECT_FALSE(fs::exists(paths::recordings_dir() / (stopped->id + "_voce.wav")));
}

TEST_F(ControlTest, NothingToRecordInBothLanguages) {
  auto off = config_of(R"({"audio":{"capture_mic":false,"capture_system":false}})");
  EXPECT_EQ(commands::begin_recording(off, manager).error(),
            "Nada para gravar: ative capture_mic e/ou capture_system nas Configurações.");
  // The language is looked up when the error is made, so flipping the flag between two calls is
  // enough to change the text.
  UI_ENGLISH = true;
  EXPECT_EQ(commands::begin_recording(off, manager).error(),
            "Nothing to record: enable capture_mic and/or capture_system in Settings.");
  // The refusal comes before the recordings folder is created, unlike a capture that fails to
  // start, which is found out later.
  EXPECT_FALSE(fs::exists(paths::recordings_dir()));
}

TEST_F(ControlTest, StartStopWithFilesAndEvents) {
  capture->system_ok = false;
  auto started = commands::begin_recording(config, manager);
  ASSERT_TRUE(started) << started.error();
  // Compared as text, so the order of the keys counts too. `started_at` is spliced in from the
  // record to get the same number formatting. The system channel was asked for but did not start,
  // hence `capture_system` true beside `system_started` false and its error.
  EXPECT_EQ(started->to_json().dump(),
            R"({"id":"20260314-093005-042","title":"Reunião - 14/03/2026 09:30","state":"recording",)"
            R"("started_at":)" + json::Ordered(started->record.started_at).dump() +
                R"(,"ended_at":null,"duration_seconds":0.0,"has_summary":false,"summary_backend":null,)"
                R"("summary":null,"error":null,"progress":"Gravando…","capture_mic":true,"capture_system":true,)"
                R"("mic_started":true,"system_started":false,"mic_error":null,"system_error":"sem saída"})");
  // The record is already on disk when the start returns, equal to the one handed back.
  EXPECT_EQ(session::load_record(started->record.id).value(), started->record);

  auto status = commands::status_snapshot(manager).to_json();
  EXPECT_EQ(status["state"], "recording");
  EXPECT_EQ(status["session"]["progress"], "Gravando…");
  EXPECT_EQ(status["call_active"], false);
  EXPECT_TRUE(status["silence_stop_in"].is_null());
  EXPECT_TRUE(status["call_end_stop_in"].is_null());

  // A second start changes nothing.
  EXPECT_EQ(commands::begin_recording(config, manager).error(), "Já existe uma gravação em andamento.");
  UI_ENGLISH = true;
  EXPECT_EQ(commands::begin_recording(config, manager).error(), "A recording is already in progress.");

  // Moves the fixed clock 90 seconds past the start, which is where the duration of 90.0 comes
  // from.
  base::set_clock(std::make_shared<testing::FixedClock>(testing::march_14_0930() + std::chrono::seconds(90)));
  auto stopped = commands::finish_recording(manager);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->state, SessionState::Processing);
  EXPECT_EQ(stopped->progress, "Na fila para transcrição…");
  ASSERT_TRUE(stopped->ended_at);
  EXPECT_DOUBLE_EQ(stopped->duration_seconds, *stopped->ended_at - stopped->started_at);
  EXPECT_DOUBLE_EQ(stopped->duration_seconds, 90.0);
  EXPECT_EQ(session::load_record(stopped->id).value(), *stopped);
  EXPECT_FALSE(fs::exists(session::participants_path(stopped->id)));

  auto updates = events_named("session:update");
  // One event for the start and one for the stop: the two refused starts in between published
  // nothing.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].payload["state"], "recording");
  EXPECT_EQ(updates[1].payload, stopped->to_value());

  auto job = queue->receive();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->record, *stopped);
  ASSERT_EQ(job->channels.size(), 1u);
  EXPECT_EQ(job->channels[0].name, "voce");
  EXPECT_FALSE(fs::exists(paths::recordings_dir() / (stopped->id + "_outros.wav")));  // claimed, never started
  // The session stays marked as transcribing while the status is already idle, so a waiting job
  // does not count as a recording in progress.
  EXPECT_TRUE(manager.transcribing.count(stopped->id));
  EXPECT_EQ(commands::status_snapshot(manager).to_json()["state"], "idle");

  // Nothing records any more, and no capture runs.
  EXPECT_EQ(commands::finish_recording(manager).error(), "Nenhuma captura em andamento.");
  UI_ENGLISH = false;
  // This message is the same in both languages, unlike the refusals of a start.
  EXPECT_EQ(commands::finish_recording(manager).error(), "Nenhuma captura em andamento.");
}

TEST_F(ControlTest, CancelDeletesTheRecording) {
  // The result tells whether there was a recording to discard: false here, true while one runs,
  // false again once it is gone.
  EXPECT_FALSE(commands::discard_recording(manager));
  auto started = commands::begin_recording(config, manager);
  ASSERT_TRUE(started);
  const std::string id = started->record.id;
  ASSERT_TRUE(fs::exists(paths::recordings_dir() / (id + "_voce.wav")));
  EXPECT_TRUE(commands::discard_recording(manager));
  EXPECT_FALSE(fs::exists(session::record_path(id)));
  EXPECT_FALSE(fs::exists(paths::recordings_dir() / (id + "_voce.wav")));
  EXPECT_FALSE(fs::exists(paths::recordings_dir() / (id + "_outros.wav")));
  // One stop after two calls: the first discard, with nothing recording, did not touch the
  // capture.
  EXPECT_EQ(capture->stops(), 1);
  EXPECT_TRUE(manager.transcribing.empty());
  // The single event is the start's; a cancel publishes no session:update.
  EXPECT_EQ(events_named("session:update").size(), 1u);
  EXPECT_FALSE(commands::discard_recording(manager));
}

TEST_F(ControlTest, AStopDuringTheStartStopsWhatTheStartPublished) {
  // Parks the starter thread inside the capture's start, so that the stop arrives when
  // begin_recording is halfway through.
  capture->hold_start();
  std::optional<tl::expected<StartResult, std::string>> started;
  std::thread starter([&] { started = commands::begin_recording(config, manager); });
  capture->wait_start_entered();

  std::atomic<bool> stopping{false};
  std::optional<tl::expected<session::SessionRecord, std::string>> stopped;
  std::thread stopper([&] {
    // The flag says only that finish_recording is about to be called. The check of `stops()`
    // therefore holds whether or not the stopper has got that far; the results after the joins
    // show that the stop did wait.
    stopping = true;
    stopped = commands::finish_recording(manager);
  });
  while (!stopping) std::this_thread::yield();
  // The stop waits for the start instead of finding the capture not yet running.
  EXPECT_EQ(capture->stops(), 0);
  // Must come before the joins, or the starter would stay blocked and join would never return. The
  // two results are read after the joins, which makes the threads' writes visible here.
  capture->release_start();
  starter.join();
  stopper.join();

  ASSERT_TRUE(*started) << started->error();
  ASSERT_TRUE(*stopped) << stopped->error();
  EXPECT_EQ((*stopped)->id, (*started)->record.id);
  EXPECT_EQ(session::load_record((*started)->record.id)->state, SessionState::Processing);
  EXPECT_EQ(commands::status_snapshot(manager).state, SessionState::Idle);
}

TEST_F(ControlTest, AStopWhoseCaptureIsGoneFinishesWithTheWavsOnDisk) {
  auto started = commands::begin_recording(config, manager);
  ASSERT_TRUE(started);
  // The session is still the active one, but its capture is no longer there to stop. Both channels
  // still reach the job, from the files already written.
  capture->lose_capture();
  auto stopped = commands::finish_recording(manager);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->state, SessionState::Processing);
  auto job = queue->receive();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->channels.size(), 2u);
}

TEST_F(ControlTest, AChannelThatFailedWithAudioIsTranscribedWithItsError) {
  ASSERT_TRUE(commands::begin_recording(config, manager));
  // A channel error at the stop does not fail the stop. The text goes into the record and into the
  // job, and the failed channel is still sent along with the good one.
  capture->stop_error = "canal 'outros': disco cheio";
  auto stopped = commands::finish_recording(manager);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->error, "canal 'outros': disco cheio");
  auto job = queue->receive();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->channels.size(), 2u);
  EXPECT_EQ(job->capture_error, "canal 'outros': disco cheio");
}

// A title given to the meeting while it records (here, by an agent, or
// pulled by the sync) stays when the recording stops: the stop puts what it
// made into the record as it is then.
TEST_F(ControlTest, AStopKeepsATitleGivenDuringTheRecording) {
  auto started = commands::begin_recording(config, manager);
  ASSERT_TRUE(started) << started.error();
  // Changes the saved record only; `started` keeps the old title. A stop that wrote back its copy
  // from the start would lose the new one.
  ASSERT_TRUE(session::update_title(started->record.id, "Planejamento"));
  auto stopped = commands::finish_recording(manager);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->title, "Planejamento");
  EXPECT_EQ(stopped->state, SessionState::Processing);
  EXPECT_TRUE(stopped->ended_at.has_value());
  const auto saved = session::load_record(started->record.id).value();
  EXPECT_EQ(saved, *stopped);
  auto job = queue->receive();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->record.title, "Planejamento");
}

TEST_F(ControlTest, AClosedQueueMarksTheSessionFailed) {
  auto started = commands::begin_recording(config, manager);
  ASSERT_TRUE(started);
  // Closed between start and stop, so the recording itself is fine and only the hand-over of the
  // job fails.
  queue->close();
  auto stopped = commands::finish_recording(manager);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE(manager.transcribing.empty());
  // The stop still returns a record, so the failure is looked for on disk. The id has also left
  // `transcribing`, as no job will ever finish it.
  auto saved = session::load_record(started->record.id).value();
  EXPECT_EQ(saved.state, SessionState::Error);
  EXPECT_EQ(saved.progress, "Falhou.");
  EXPECT_TRUE(saved.error);
}

}  // namespace
}  // namespace sorvalen::recording
