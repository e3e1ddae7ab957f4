#include "recording/worker.h"

#include <gtest/gtest.h>

#include <fstream>

#include "unit/recording/recording_fixture.h"
#include "store/session_lock.h"
#include "store/transcript.h"

namespace sorvalen::worker {
namespace {

namespace fs = std::filesystem;
using session::ChannelAudio;
using session::Segment;
using session::SessionRecord;
using session::SessionState;
using transcribe::Transcript;

constexpr const char* kId = "20260314-093005-042";

// Builds a segment one second long. The channel is compared through std::string because == on two
// const char pointers would compare addresses, not text.
Segment seg(double start, const char* channel, const char* text) {
  return Segment{start, start + 1, channel == std::string("voce") ? "Você" : "Outros", channel, text};
}

// Starts each test with one saved session in Processing, a WAV for each of its two channels, and
// its id in manager.transcribing, which is how a job looks when the worker picks it up.
class WorkerTest : public testing::RecordingTest {
 protected:
  WorkerTest() {
    record.id = kId;
    record.title = "Reunião - 14/03/2026 09:30";
    record.state = SessionState::Processing;
    record.started_at = 100;
    record.ended_at = 160;
    record.duration_seconds = 60;
    record.progress = "Na fila para transcrição…";
    // EXPECT rather than ASSERT, since ASSERT returns from the function and GoogleTest does not
    // allow that in a constructor.
    EXPECT_TRUE(session::save_record(record));
    for (const char* name : {"voce", "outros"}) {
      fs::path wav = paths::recordings_dir() / (std::string(kId) + "_" + name + ".wav");
      testing::write_channel_wav(wav, 16000);
      channels.push_back({name, wav});
    }
    context.config = std::make_shared<config::Config>();
    context.manager = &manager;
    // Returns batch_result as it stands at call time, so a test can change that field after
    // construction. Only the channel names are logged, one inner list per call, which tells one
    // call for two channels from two calls for one each.
    context.batch = [this](const std::vector<ChannelAudio>& list) -> Result<Transcript> {
      std::vector<std::string> names;
      for (const auto& c : list) names.push_back(c.name);
      batch_calls.push_back(names);
      return batch_result;
    };
    context.playback = [this](const fs::path& wav) { copies.push_back(wav.filename().string()); };
    // Put in by hand because the tests call the worker directly; checks for an empty set
    // afterwards then show that the job itself took the id out.
    manager.transcribing.insert(kId);
  }

  // A live session whose channel tasks end with the given results.
  std::unique_ptr<recording::LiveSession> live_of(std::vector<std::pair<std::string, Result<Transcript>>> results) {
    std::vector<std::pair<std::string, recording::LiveSession::ChannelTask>> tasks;
    for (auto& [name, result] : results) {
      // Each task holds its own copy of the result and gives it up only after waiting on the stop
      // signal, so the results arrive when the session is being ended, as with a real live
      // transcription. The hour is only an upper bound.
      tasks.emplace_back(name, [result](std::shared_ptr<const transcribe::StopSignal> stop) {
        stop->wait_for(std::chrono::hours(1));
        return result;
      });
    }
    fs::path folder = home.path() / "live";
    fs::create_directories(folder);
    return recording::LiveSession::start_with(folder, std::move(tasks));
  }

  // With the defaults there is no live session and no capture error, so the channels go straight
  // to batch. Inside the fixture this name hides worker::run, which is why tests of the queue loop
  // spell out the namespace.
  void run(std::vector<ChannelAudio> list, std::unique_ptr<recording::LiveSession> live = nullptr,
           std::optional<std::string> capture_error = std::nullopt) {
    // The job gets a copy of the record, so the fixture's own one keeps its queued state and a
    // test can run several jobs from the same starting point.
    process_job(context, WorkerJob{record, std::move(list), std::move(live), std::move(capture_error)});
  }

  // Gives the progress texts in the order they were emitted, which lets tests check the first, the
  // last or the whole sequence.
  std::vector<std::string> progress_events() {
    std::vector<std::string> out;
    for (const auto& e : events_named("session:update")) out.push_back(e.payload["progress"]);
    return out;
  }

  SessionRecord record;
  std::vector<ChannelAudio> channels;
  Context context;
  // The default batch outcome is a success with one segment per channel, starting at 1 and 2
  // seconds.
  Result<Transcript> batch_result = Transcript{{seg(1, "voce", "olá"), seg(2, "outros", "oi")}, std::nullopt};
  std::vector<std::vector<std::string>> batch_calls;
  std::vector<std::string> copies;
};

// An empty channel list is a failure that never reaches batch or playback and writes no segments
// file. The error text follows the interface language, while the stored progress stays "Falhou."
// in both.
TEST_F(WorkerTest, NoChannelFailsWithTheNoAudioText) {
  for (bool english : {false, true}) {
    UI_ENGLISH = english;
    run({});
    auto saved = session::load_record(kId).value();
    EXPECT_EQ(saved.state, SessionState::Error);
    EXPECT_EQ(saved.progress, "Falhou.");
    EXPECT_EQ(saved.error, no_audio_text());
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with this prefix.
    EXPECT_EQ(saved.error->rfind(english ? "No audio captured. On Linux" : "Nenhum áudio capturado. No Linux", 0), 0u);
  }
  EXPECT_TRUE(copies.empty());
  EXPECT_TRUE(batch_calls.empty());
  EXPECT_FALSE(fs::exists(session::segments_path(kId)));
  EXPECT_TRUE(manager.transcribing.empty());
}

// Without a live session both channels go to batch in a single call, and each channel's WAV is
// handed to playback in channel order.
TEST_F(WorkerTest, BatchPathWritesTheTranscriptAndCopiesAfterTheFinalSave) {
  run(channels);
  EXPECT_EQ(batch_calls, (std::vector<std::vector<std::string>>{{"voce", "outros"}}));
  auto saved = session::load_record(kId).value();
  EXPECT_EQ(saved.state, SessionState::Done);
  EXPECT_EQ(saved.progress, "Pronto.");
  EXPECT_EQ(saved.error, std::nullopt);
  auto segments = session::load_segments(kId);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].text, "olá");
  EXPECT_EQ(progress_events(), (std::vector<std::string>{"Transcrevendo (pode levar alguns minutos)…", "Pronto."}));
  EXPECT_EQ(copies, (std::vector<std::string>{std::string(kId) + "_voce.wav", std::string(kId) + "_outros.wav"}));
  EXPECT_TRUE(manager.transcribing.empty());
}

// An empty transcript is a success, not a failure: silence on both channels must not trigger a
// second transcription. The segments file is still written, with no entries, and the live
// session's folder is gone afterwards.
TEST_F(WorkerTest, EmptyLiveResultsEndDoneWithoutBatch) {
  run(channels, live_of({{"voce", Transcript{}}, {"outros", Transcript{}}}));
  EXPECT_TRUE(batch_calls.empty());
  auto saved = session::load_record(kId).value();
  EXPECT_EQ(saved.state, SessionState::Done);
  EXPECT_TRUE(fs::exists(session::segments_path(kId)));
  EXPECT_TRUE(session::load_segments(kId).empty());
  EXPECT_EQ(progress_events().front(), "Finalizando transcrição…");
  EXPECT_FALSE(fs::exists(home.path() / "live"));
}

// Only the channel whose live task failed is sent to batch; the other keeps its live result. The
// two are then merged by start time, so the batch segment at 0.5 comes before the live one at 1
// although it was produced later.
TEST_F(WorkerTest, AFailedLiveChannelIsTranscribedInBatch) {
  batch_result = Transcript{{seg(0.5, "outros", "de novo")}, std::nullopt};
  run(channels, live_of({{"voce", Transcript{{seg(1, "voce", "ao vivo")}, std::nullopt}},
                         {"outros", fail("canal 'outros': upload falhou")}}));
  EXPECT_EQ(batch_calls, (std::vector<std::vector<std::string>>{{"outros"}}));
  auto segments = session::load_segments(kId);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].text, "de novo");
  EXPECT_EQ(segments[1].text, "ao vivo");
  EXPECT_EQ(session::load_record(kId)->state, SessionState::Done);
}

TEST_F(WorkerTest, ABatchFailureStillMakesTheCopies) {
  // The added context goes in front of the cause, so the stored text reads "canal 'voce': HTTP
  // 500".
  batch_result = fail(Error("HTTP 500").context("canal 'voce'"));
  run(channels, live_of({{"voce", fail("x")}, {"outros", fail("y")}}));
  EXPECT_EQ(batch_calls, (std::vector<std::vector<std::string>>{{"voce", "outros"}}));
  auto saved = session::load_record(kId).value();
  EXPECT_EQ(saved.state, SessionState::Error);
  EXPECT_EQ(saved.progress, "Falhou.");
  EXPECT_EQ(saved.error, "canal 'voce': HTTP 500");
  EXPECT_EQ(copies.size(), 2u);
}

// A capture error does not stop the job: the audio that was saved is transcribed and the session
// ends Done, with the error still on it.
TEST_F(WorkerTest, AChannelThatFailedWithAudioKeepsItsErrorOnTheSession) {
  run(channels, nullptr, "canal 'outros': disco cheio");
  auto saved = session::load_record(kId).value();
  EXPECT_EQ(saved.state, SessionState::Done);
  EXPECT_EQ(saved.error, "canal 'outros': disco cheio");
  EXPECT_EQ(session::load_segments(kId).size(), 2u);

  // Now both fail, and the capture error comes first, joined to the batch error by "; ". The
  // session still has the error from the first run on disk, and the exact match shows that it is
  // not added again.
  batch_result = fail(Error("HTTP 500"));
  run(channels, nullptr, "canal 'outros': disco cheio");
  EXPECT_EQ(session::load_record(kId)->error, "canal 'outros': disco cheio; HTTP 500");
}

TEST_F(WorkerTest, ATranscriptWriteFailureEndsInError) {
  fs::remove_all(paths::transcripts_dir());
  // A plain file now stands where the folder should be, so writing a transcript beneath it fails
  // whatever rights the test process has.
  std::ofstream(paths::transcripts_dir()) << "not a folder";
  run(channels);
  auto saved = session::load_record(kId).value();
  EXPECT_EQ(saved.state, SessionState::Error);
  EXPECT_EQ(saved.progress, "Falhou.");
  ASSERT_TRUE(saved.error);
  EXPECT_EQ(saved.error->rfind("gravar transcrição", 0), 0u) << *saved.error;
  EXPECT_EQ(copies.size(), 2u);
  EXPECT_TRUE(manager.transcribing.empty());
}

// The exception has to be caught inside the loop, or it would escape worker::run and end the
// worker. The session still gets its final save, its last event and its removal from transcribing.
TEST_F(WorkerTest, AJobThatThrowsFailsTheSessionAndLeavesTranscribing) {
  context.batch = [](const std::vector<ChannelAudio>&) -> Result<Transcript> {
    throw std::runtime_error("sem memória");
  };
  WorkerQueue jobs;
  ASSERT_TRUE(jobs.send(WorkerJob{record, channels, nullptr, std::nullopt}));
  // Closing before the run lets the loop return on this thread. The job sent earlier is still
  // handled, so closing ends the queue without dropping what it holds.
  jobs.close();
  worker::run(context, jobs);
  auto saved = session::load_record(kId).value();
  EXPECT_EQ(saved.state, SessionState::Error);
  EXPECT_EQ(saved.progress, "Falhou.");
  EXPECT_EQ(saved.error, "exceção: sem memória");
  EXPECT_EQ(progress_events().back(), "Falhou.");
  EXPECT_TRUE(manager.transcribing.empty());
}

// The title changes on disk while the job holds a record with the old one. The final save must
// therefore take the stored title and not write its own copy back whole.
TEST_F(WorkerTest, ARenameDuringProcessingIsKept) {
  context.batch = [](const std::vector<ChannelAudio>&) -> Result<Transcript> {
    EXPECT_TRUE(session::update_title(kId, "Planejamento"));
    return Transcript{};
  };
  run(channels);
  auto saved = session::load_record(kId).value();
  EXPECT_EQ(saved.title, "Planejamento");
  EXPECT_EQ(saved.state, SessionState::Done);
  EXPECT_EQ(saved.ended_at, 160);
}

// The record file vanishes in the middle of the batch call. The final save must notice this and
// write nothing, or a session the user deleted would reappear in the list.
TEST_F(WorkerTest, ADeletedSessionIsNotBroughtBack) {
  context.batch = [](const std::vector<ChannelAudio>&) -> Result<Transcript> {
    fs::remove(session::record_path(kId));
    return Transcript{};
  };
  run(channels);
  EXPECT_FALSE(fs::exists(session::record_path(kId)));
  EXPECT_TRUE(manager.transcribing.empty());
}

TEST_F(WorkerTest, TheLoopEndsWhenTheQueueCloses) {
  queue->send(WorkerJob{record, channels, nullptr, std::nullopt});
  queue->close();
  worker::run(context, *queue);
  EXPECT_EQ(session::load_record(kId)->state, SessionState::Done);
}

// --- recovery ---------------------------------------------------------------

class RecoveryTest : public testing::RecordingTest {
 protected:
  // The error and progress texts are markers: after recovery they show which fields were replaced
  // and which were kept.
  void save(const std::string& id, SessionState state) {
    SessionRecord r;
    r.id = id;
    r.title = "t";
    r.state = state;
    r.progress = "Gravando…";
    r.error = "antes";
    ASSERT_TRUE(session::save_record(r));
  }
  fs::path wav(const std::string& id, const char* channel) {
    return paths::recordings_dir() / (id + "_" + channel + ".wav");
  }
  // A WAV of `bytes` bytes in all whose header sizes were never written.
  void crashed_wav(const fs::path& path, size_t bytes) {
    fs::create_directories(path.parent_path());
    // The header takes 44 bytes and the rest is data. The count is unsigned, so a size below 44
    // would wrap round to a huge length.
    std::string data(bytes - 44, '\x01');
    std::ofstream(path, std::ios::binary)
        << testing::wav_bytes(testing::WavSpec{1, 1, 48000, 16, 0}, data).replace(4, 4, std::string(4, '\0'));
  }
};

// A channel counts as audio only above 1024 bytes: session 001 has two files of exactly 1024 and
// ends in Error, while the single file of 1025 is enough to queue 002. Finished sessions are left
// alone, and a missing channel is simply not listed.
TEST_F(RecoveryTest, RecoveryTable) {
  save("20260101-090000-001", SessionState::Recording);   // WAVs of 1024 bytes: no audio
  crashed_wav(wav("20260101-090000-001", "voce"), 1024);
  crashed_wav(wav("20260101-090000-001", "outros"), 1024);
  save("20260101-090000-002", SessionState::Processing);  // a 1025-byte voce, no outros
  crashed_wav(wav("20260101-090000-002", "voce"), 1025);
  save("20260101-090000-003", SessionState::Done);
  crashed_wav(wav("20260101-090000-003", "voce"), 5000);
  save("20260101-090000-004", SessionState::Recording);   // a header with size 0
  crashed_wav(wav("20260101-090000-004", "outros"), 48044);
  // This copy still describes an interrupted session, so reading it would give a third job. The
  // count of two below shows that a record with an upper-case extension is passed over.
  fs::copy_file(session::record_path("20260101-090000-004"), paths::notes_dir() / "20260101-090000-005.JSON");

  auto jobs = recover_interrupted();
  // Sorted so that the indexes below do not depend on the order in which the jobs were found.
  std::sort(jobs.begin(), jobs.end(), [](const auto& a, const auto& b) { return a.record.id < b.record.id; });
  ASSERT_EQ(jobs.size(), 2u);

  auto none = session::load_record("20260101-090000-001").value();
  EXPECT_EQ(none.state, SessionState::Error);
  EXPECT_EQ(none.error, "Sessão interrompida sem áudio recuperável.");
  EXPECT_EQ(none.progress, "Interrompida.");

  EXPECT_EQ(jobs[0].record.id, "20260101-090000-002");
  ASSERT_EQ(jobs[0].channels.size(), 1u);
  EXPECT_EQ(jobs[0].channels[0].name, "voce");
  EXPECT_EQ(jobs[0].record.progress, "Na fila para transcrição (retomada)…");
  // A resumed session keeps its earlier error at this stage, unlike 001, where the error is
  // replaced.
  EXPECT_EQ(jobs[0].record.error, "antes");
  // The queued state is saved as well as returned, so the file and the job agree before the worker
  // starts.
  EXPECT_EQ(session::load_record("20260101-090000-002").value(), jobs[0].record);
  EXPECT_FALSE(jobs[0].live);

  EXPECT_EQ(session::load_record("20260101-090000-003")->state, SessionState::Done);

  EXPECT_EQ(jobs[1].record.id, "20260101-090000-004");
  // The sizes now match the file: 48,000 data bytes.
  std::ifstream in(wav("20260101-090000-004", "outros"), std::ios::binary);
  std::string header(44, '\0');
  in.read(header.data(), 44);
  // Reads four bytes, lowest first, as WAV headers store them. The step through unsigned char
  // matters where char is signed: a byte of 0x80 or more would otherwise be sign-extended and set
  // the upper bits.
  auto le32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(header[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(header[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(header[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(header[at + 3])) << 24;
  };
  // The data size is the file without its header, 48044 - 44 = 48000. The size at offset 4 leaves
  // out only the first 8 bytes, 48044 - 8 = 48036.
  EXPECT_EQ(le32(40), 48000u);
  EXPECT_EQ(le32(4), 48036u);
  EXPECT_EQ(session::load_record("20260101-090000-004")->progress, "Na fila para transcrição (retomada)…");
}

TEST_F(RecoveryTest, AnOddTailIsLeftOutOfTheDataSize) {
  const fs::path path = wav("20260101-090000-001", "voce");
  // 1045 - 44 leaves 1001 data bytes, but a 16-bit mono sample takes 2, so the size is rounded
  // down to 1000. The check on the low byte is enough to tell them apart: 1000 gives 232 and 1001
  // would give 233.
  crashed_wav(path, 1045);
  EXPECT_TRUE(repair_wav_header(path));
  std::ifstream in(path, std::ios::binary);
  std::string header(44, '\0');
  in.read(header.data(), 44);
  EXPECT_EQ(static_cast<unsigned char>(header[40]), 1000 & 0xFF);
  EXPECT_FALSE(repair_wav_header(home.path() / "missing.wav"));
}

// --- playback copies ----------------------------------------------------------

TEST_F(RecoveryTest, TheSweepSkipsLiveAndQueuedSessionsAndExistingCopies) {
  // Each id below stands for one case of the sweep. Only 001 and 007 should gain a copy, which
  // shows that a failed session gets one just like a finished one.
  save("20260101-090000-001", SessionState::Done);
  testing::write_channel_wav(wav("20260101-090000-001", "voce"), 16000);
  save("20260101-090000-002", SessionState::Processing);  // queued
  testing::write_channel_wav(wav("20260101-090000-002", "voce"), 16000);
  save("20260101-090000-003", SessionState::Recording);   // the live session
  testing::write_channel_wav(wav("20260101-090000-003", "voce"), 16000);
  save("20260101-090000-004", SessionState::Done);
  testing::write_channel_wav(wav("20260101-090000-004", "voce"), 16000);
  std::ofstream(paths::recordings_dir() / "20260101-090000-004_voce.mp3") << "";  // even an empty one counts
  // This file has an upper-case extension and no saved record, and it is expected to get no copy.
  testing::write_channel_wav(paths::recordings_dir() / "20260101-090000-006_voce.WAV", 16000);
  save("20260101-090000-007", SessionState::Error);
  testing::write_channel_wav(wav("20260101-090000-007", "outros"), 16000);
  // A recording being started: its WAVs exist before its record.
  testing::write_channel_wav(wav("20260101-090000-008", "voce"), 16000);
  // Only 002 is entered here. Nothing in this test marks 003 in the manager, so its stored
  // Recording state is what keeps it out.
  manager.transcribing.insert("20260101-090000-002");

  encode_playback_mp3_at_setup(manager);
  EXPECT_GT(fs::file_size(paths::recordings_dir() / "20260101-090000-001_voce.mp3"), 1000u);
  EXPECT_FALSE(fs::exists(paths::recordings_dir() / "20260101-090000-002_voce.mp3"));
  EXPECT_FALSE(fs::exists(paths::recordings_dir() / "20260101-090000-003_voce.mp3"));
  // Still 0 bytes, so the existing file was not encoded again.
  EXPECT_EQ(fs::file_size(paths::recordings_dir() / "20260101-090000-004_voce.mp3"), 0u);
  EXPECT_FALSE(fs::exists(paths::recordings_dir() / "20260101-090000-006_voce.mp3"));
  EXPECT_TRUE(fs::exists(paths::recordings_dir() / "20260101-090000-007_outros.mp3"));
  EXPECT_FALSE(fs::exists(paths::recordings_dir() / "20260101-090000-008_voce.mp3"));
  // Encoding must leave no temporary files behind, whether for the sessions it handled or for
  // those it skipped.
  for (const auto& entry : fs::directory_iterator(paths::recordings_dir()))
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

// --- retranscription ------------------------------------------------------------

class RetranscriptionTest : public WorkerTest {
 protected:
  // The base fixture enters the id as being transcribed, which would make every retranscription of
  // it be refused.
  RetranscriptionTest() { manager.transcribing.clear(); }
  tl::expected<session::SessionDetail, std::string> retranscribe(std::string_view id = kId) {
    return commands::run_retranscription(id, context, [this] { ++wakes; });
  }
  int wakes = 0;
};

// Each refusal comes back as text in the interface language, before any batch call or wake. The
// blocks set up one obstacle at a time and clear it before the next, so that each message has a
// single cause.
TEST_F(RetranscriptionTest, RefusalsInBothLanguages) {
  struct Case {
    const char* id;
    const char* pt;
    const char* en;
  };
  manager.transcribing.insert(kId);
  const Case cases[] = {
      {"20990101-000000-000", "Sessão '20990101-000000-000' não encontrada.", "Session '20990101-000000-000' not found."},
      {kId, "Esta sessão já está sendo (re)transcrita.", "This session is already being (re-)transcribed."},
  };
  for (bool english : {false, true}) {
    UI_ENGLISH = english;
    for (const Case& c : cases) EXPECT_EQ(retranscribe(c.id).error(), english ? c.en : c.pt);
  }
  manager.transcribing.clear();
  manager.active = record;
  UI_ENGLISH = false;
  EXPECT_EQ(retranscribe().error(), "Esta sessão ainda está sendo gravada.");
  UI_ENGLISH = true;
  EXPECT_EQ(retranscribe().error(), "This session is still being recorded.");
  manager.active.reset();
  // At 1024 bytes the files still exist but count as having no audio, the same limit that recovery
  // uses.
  for (const auto& c : channels) fs::resize_file(c.path, 1024);
  EXPECT_EQ(retranscribe().error(), "No audio available to re-transcribe this session.");
  EXPECT_TRUE(batch_calls.empty());
  EXPECT_EQ(wakes, 0);
}

TEST_F(RetranscriptionTest, TheOldTranscriptIsReplacedOnlyOnSuccess) {
  ASSERT_TRUE(transcribe::write_transcript(kId, {seg(0, "voce", "antigo")}));
  batch_result = fail(Error("HTTP 500").context("canal 'voce'"));
  // The caller gets only the outermost context, while the record stores the whole chain including
  // the cause.
  EXPECT_EQ(retranscribe().error(), "canal 'voce'");
  // The failed attempt must not touch the old transcript, so the user keeps the previous text
  // although the session is now in Error.
  EXPECT_EQ(session::load_segments(kId).at(0).text, "antigo");
  auto failed = session::load_record(kId).value();
  EXPECT_EQ(failed.state, SessionState::Error);
  EXPECT_EQ(failed.error, "canal 'voce': HTTP 500");
  EXPECT_TRUE(copies.empty());
  EXPECT_EQ(wakes, 0);

  batch_result = Transcript{{seg(0, "voce", "novo")}, std::nullopt};
  auto detail = retranscribe();
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_EQ(detail->record.state, SessionState::Done);
  EXPECT_EQ(detail->record.error, std::nullopt);
  EXPECT_EQ(session::load_segments(kId).at(0).text, "novo");
  EXPECT_EQ(copies.size(), 2u);
  // The earlier failure added nothing, so the one wake belongs to the success. The result goes
  // back to the caller directly, and no update event is emitted on either path.
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(manager.transcribing.empty());
  EXPECT_TRUE(events_named("session:update").empty());
}

// Once the record says `processing`, every way out ends in a final save:
// nothing is left looking transcribed while nothing runs.
TEST_F(RetranscriptionTest, EveryWayOutLeavesTheRecordFinished) {
  struct Case {
    const char* name;
    std::function<Result<Transcript>()> batch;
    std::function<void()> prepare;
    std::string error;  // stored and returned; "" for a file system's text
  } cases[] = {
      {"a transcription that throws", []() -> Result<Transcript> { throw std::runtime_error("sem memória"); }, [] {},
       "exceção: sem memória"},
      {"a transcription that throws anything else", []() -> Result<Transcript> { throw 42; }, [] {},
       "exceção desconhecida"},
      {"a transcript that cannot be written",
       []() -> Result<Transcript> { return Transcript{{seg(0, "voce", "novo")}, std::nullopt}; },
       [] {
         // A folder in the way of the plain-text transcript.
         fs::create_directories(session::transcript_text_path(kId) / "x");
       },
       ""},
  };
  // Each round relies on the one before having taken the id out of transcribing; otherwise it
  // would be refused. The folder made by the last case stays in place, so a case added after it
  // that gets as far as writing would fail there too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    context.batch = [&](const std::vector<ChannelAudio>&) { return c.batch(); };
    auto result = retranscribe();
    ASSERT_FALSE(result);
    const auto saved = session::load_record(kId).value();
    EXPECT_EQ(saved.state, SessionState::Error);
    EXPECT_EQ(saved.progress, "Falhou.");
    ASSERT_TRUE(saved.error);
    // File system messages vary by platform, so for that case it is enough that some error was
    // stored.
    if (!c.error.empty()) {
      EXPECT_EQ(*saved.error, c.error);
      EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_TRUE(manager.transcribing.empty());
    EXPECT_TRUE(copies.empty());
    EXPECT_EQ(wakes, 0);
  }
}

}  // namespace
}  // namespace sorvalen::worker
