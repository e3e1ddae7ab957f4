/*
 * Carries one channel's chunks from samples to segments. Spawning wraps a chunk in a shared job
 * and starts a task that encodes it to MP3, uploads it and regroups the answer; collecting gathers
 * the outcomes and gives failed jobs one more try. The gate counts jobs not yet encoded and holds
 * the producer back, which bounds the sample memory.
 */
#include "transcribe/chunk_tasks.h"

#include <cstdio>

#include "base/diag.h"
#include "transcribe/mp3.h"
#include "transcribe/regroup.h"

namespace sorvalen::transcribe {
namespace {

// The outcome carries the job even when the task throws, so the collector can retry it or delete
// its MP3.
void start(TaskSet<ChunkOutcome>& tasks, std::shared_ptr<const transcriber::Transcriber> run,
           std::shared_ptr<ChunkJob> job) {
  tasks.spawn(
      [run, job] { return ChunkOutcome{transcribe_chunk(*run, *job), job}; },
      [job](std::string what) {
        return ChunkOutcome{fail("pedaço terminou com exceção: " + what), job};
      });
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

void EncodeGate::enter() {
  std::unique_lock lock(m_mutex);
  m_changed.wait(lock, [&] { return m_waiting < kChunksAwaitingEncoding; });
  ++m_waiting;
}

void EncodeGate::wait_idle() {
  std::unique_lock lock(m_mutex);
  m_changed.wait(lock, [&] { return m_waiting == 0; });
}

void EncodeGate::leave() {
  {
    std::lock_guard lock(m_mutex);
    --m_waiting;
  }
  // Callers of enter and wait_idle wait for different counts on this one condition variable, so
  // waking a single thread could pick one that cannot go on yet.
  m_changed.notify_all();
}

std::string speaker_label(std::string_view channel) { return channel == "voce" ? "Você" : "Outros"; }

void spawn_chunk_tasks(ChunkSpawner& spawner, AudioChunk chunk) {
  char name[32];
  std::snprintf(name, sizeof name, "part_%04u.mp3", spawner.counter);
  ++spawner.counter;
  auto job = std::make_shared<ChunkJob>();
  // Taken before the move below empties chunk.pcm; regrouping needs the length after the samples
  // are gone.
  job->samples = chunk.pcm.size();
  job->pcm = std::move(chunk.pcm);
  job->buffers = spawner.buffers;
  job->spans = std::move(chunk.spans);
  job->mp3 = spawner.folder / name;
  job->speaker = speaker_label(spawner.channel);
  job->channel = spawner.channel;
  job->cancelled = spawner.cancelled;
  // The slot is taken before the job gets the gate, so a non-null job->gate stands for one slot
  // still to be given back.
  spawner.gate->enter();
  job->gate = spawner.gate;
  try {
    start(spawner.tasks, spawner.transcriber, job);
  } catch (...) {
    // If no task started, nothing else would free the slot and wait_idle would block forever.
    if (auto gate = std::exchange(job->gate, nullptr)) gate->leave();
    throw;
  }
}

Result<std::vector<session::Segment>> transcribe_chunk(const transcriber::Transcriber& transcriber, ChunkJob& job) {
  // A retry after a failed encoding still has its samples and encodes again; one after a failed
  // upload goes straight to the existing MP3.
  if (!job.encoded) {
    // The channel's producer may go on once this encoding is over, however it ends.
    struct LeaveGate {
      ChunkJob& job;
      ~LeaveGate() {
        if (auto gate = std::exchange(job.gate, nullptr)) gate->leave();
      }
    } leave_gate{job};
    SV_CHECK(encode_chunk_mp3(job.pcm, job.mp3));
    job.encoded = true;
    if (auto buffers = std::exchange(job.buffers, nullptr)) {
      buffers->give_back(std::move(job.pcm));
      job.pcm = {};
    } else {
      std::vector<int16_t>().swap(job.pcm);
    }
  }
  if (job.cancelled && job.cancelled->load()) return fail("cancelado");
  auto answer = transcriber.transcribe(job.mp3);
  if (!answer) return fail(std::move(answer).error());
  // Deleted only once an answer is in, since a failed request needs the file for its retry.
  remove_quietly(job.mp3);
  return regroup_answer(*answer, job.spans, job.samples, job.speaker, job.channel);
}

Result<Transcript> collect_chunk_results(ChunkSpawner& spawner) {
  Transcript out;
  std::optional<Error> last_error;
  auto drain = [&](TaskSet<ChunkOutcome>& tasks, std::vector<std::shared_ptr<ChunkJob>>* failed) {
    while (auto outcome = tasks.next()) {
      if (outcome->segments) {
        auto& segs = *outcome->segments;
        out.segments.insert(out.segments.end(), std::make_move_iterator(segs.begin()),
                            std::make_move_iterator(segs.end()));
        continue;
      }
      diag::log("transcribe", "canal '" + spawner.channel + "': " + outcome->segments.error().full());
      last_error = outcome->segments.error();
      if (failed) {
        failed->push_back(outcome->job);
      } else {
        remove_quietly(outcome->job->mp3);
      }
    }
  };

  std::vector<std::shared_ptr<ChunkJob>> failed;
  drain(spawner.tasks, &failed);
  if (!failed.empty()) {
    // One more try for each failed chunk, now that the others are done.
    last_error.reset();
    TaskSet<ChunkOutcome> retries(RunOn::Uploads);
    for (auto& job : failed) {
      if (job->cancelled && job->cancelled->load()) continue;
      start(retries, spawner.transcriber, job);
    }
    // Retried segments are appended after the rest whatever their times; merge_channel_results
    // sorts them later.
    drain(retries, nullptr);
  }
  if (!last_error) return out;
  Error failure = std::move(*last_error).context("canal '" + spawner.channel + "'");
  if (out.segments.empty()) return fail(std::move(failure));
  out.failure = std::move(failure);
  return out;
}

}  // namespace sorvalen::transcribe
