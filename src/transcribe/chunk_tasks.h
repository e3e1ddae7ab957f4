// One channel's chunk tasks: each encodes a chunk to MP3, uploads it and
// regroups the answer into segments; the channel then collects them.
// Used by batch transcription and by live transcription.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/transcript.h"
#include "transcribe/chunker.h"
#include "transcribe/task_set.h"
#include "transcribe/transcriber.h"

namespace sorvalen::transcribe {

// Chunks of one channel whose samples wait for their encoding; the producer
// of a channel waits while this many do, so memory stays bounded by a few
// chunks whatever the recording's length.
inline constexpr size_t kChunksAwaitingEncoding = 2;

// Counts a channel's chunks that still hold their samples before encoding.
class EncodeGate {
 public:
  // Waits until fewer than kChunksAwaitingEncoding chunks wait, then counts one more.
  void enter();
  void leave();
  // Waits until no chunk waits for its encoding.
  void wait_idle();

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  size_t m_waiting = 0;
};

// One chunk on its way to the service. The samples are released once the
// MP3 exists; the MP3 file is kept until the chunk succeeds or its last try.
struct ChunkJob {
  std::vector<int16_t> pcm;
  std::shared_ptr<ChunkBuffers> buffers;  // where pcm goes once encoded; none: freed
  std::vector<Span> spans;
  uint64_t samples = 0;  // the chunk's length, kept after pcm is released
  std::filesystem::path mp3;
  std::string speaker;
  std::string channel;
  bool encoded = false;
  std::shared_ptr<EncodeGate> gate;  // left once the first encoding is over
  std::shared_ptr<const std::atomic<bool>> cancelled;  // set: the upload is skipped
};

struct ChunkOutcome {
  Result<std::vector<session::Segment>> segments;
  std::shared_ptr<ChunkJob> job;
};

// Segments of a channel or of a whole run, with the failure of what could not
// be transcribed even after its second try (the segments then have holes);
// the worker records that failure in the session's `error`.
struct Transcript {
  std::vector<session::Segment> segments;
  std::optional<Error> failure;
};

// What one channel's chunks share. Owned by the channel's task.
struct ChunkSpawner {
  ChunkSpawner(std::filesystem::path chunk_folder, std::shared_ptr<const transcriber::Transcriber> run,
               std::string channel_name)
      : folder(std::move(chunk_folder)), transcriber(std::move(run)), channel(std::move(channel_name)) {}

  std::filesystem::path folder;
  // The channel's chunk buffers, shared by its chunker and its chunk tasks.
  std::shared_ptr<ChunkBuffers> buffers = std::make_shared<ChunkBuffers>(kBatchTargetSamples);
  uint32_t counter = 0;
  std::shared_ptr<const transcriber::Transcriber> transcriber;
  std::string channel;
  std::shared_ptr<EncodeGate> gate = std::make_shared<EncodeGate>();
  // Set when the run is abandoned (a discarded recording): chunk tasks end
  // without uploading. None: never cancelled.
  std::shared_ptr<const std::atomic<bool>> cancelled;
  TaskSet<ChunkOutcome> tasks{RunOn::Uploads};
};

// "Você" for the channel "voce", "Outros" for any other.
std::string speaker_label(std::string_view channel);

// Names the chunk's file "part_{:04}.mp3" in the channel's folder and starts
// its task. Call once per chunk, in chunk order, from the owner of `spawner`;
// waits while kChunksAwaitingEncoding chunks of the channel wait for theirs.
void spawn_chunk_tasks(ChunkSpawner& spawner, AudioChunk chunk);

// One try of a chunk: encode (once), upload, regroup. The MP3 file is removed
// when the try succeeds and kept for a later try when it fails.
[[nodiscard]] Result<std::vector<session::Segment>> transcribe_chunk(const transcriber::Transcriber& transcriber,
                                                                     ChunkJob& job);

// Waits for every chunk task of the channel, tries each failed chunk once
// more, and returns the segments in completion order. Each failure is logged
// "[transcribe] canal '{}': {}". The channel fails (context "canal '{}'") when
// chunks failed and no segment was collected; when some segments were, the
// last failure rides along in `failure`.
[[nodiscard]] Result<Transcript> collect_chunk_results(ChunkSpawner& spawner);

}  // namespace sorvalen::transcribe
