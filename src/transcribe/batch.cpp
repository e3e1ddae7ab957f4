/*
 * Turns the WAV files of a session's channels into one time-ordered transcript. A run makes a
 * temporary folder, transcribes each non-empty channel on its own thread, deletes the folder once
 * those threads are done and merges the results, so one failed channel does not discard what
 * another produced. Within a channel, chunks are encoded one at a time while their uploads
 * overlap. Speaker attribution is a separate step on finished segments, and the sweep finds
 * leftover folders by the process id in their names.
 */
#include "transcribe/batch.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "base/diag.h"
#include "transcribe/corrections.h"

namespace sorvalen::transcribe {

Result<std::filesystem::path> make_temp_dir() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // mkdtemp fills in the six X characters of this string in place, so it must be modifiable, and
  // the path returned is the rewritten one. The process id is what sweep_stale_temp_dirs reads
  // back.
  std::string tmpl = (base / ("sorvalen-stt-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(Error::from_errno(errno));
  return std::filesystem::path(tmpl);
}

void sweep_stale_temp_dirs() {
  constexpr std::string_view kPrefix = "sorvalen-stt-";
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::filesystem::directory_iterator it(base, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.rfind(kPrefix, 0) != 0) continue;
    // "sorvalen-stt-{pid}-XXXXXX"
    const std::string rest = name.substr(kPrefix.size());
    const size_t dash = rest.find('-');
    // A rest of "4312-aB3xYz" has its dash at 4 and 11 - 4 - 1 = 6 characters after it, so it
    // passes; an empty id or another suffix length is skipped.
    if (dash == 0 || dash == std::string::npos || rest.size() - dash - 1 != 6) continue;
    // With at most nine digits, stol cannot overflow and the value fits a 32-bit pid_t.
    if (!std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(dash), ::isdigit) || dash > 9) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
    if (pid <= 0 || pid == ::getpid()) continue;
    // Signal 0 delivers nothing and just tests for existence. EPERM also means the process exists,
    // so ESRCH alone lets the removal go on.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // still running (or not ours to ask)
    struct stat st {};
    // lstat does not follow links, so a symbolic link with a matching name fails the directory
    // test and stays.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    // A separate error code keeps a failed removal from ending the walk, which watches ec.
    std::error_code removed;
    std::filesystem::remove_all(it->path(), removed);
    if (removed) diag::log("transcribe", "remover " + it->path().string() + ": " + removed.message());
  }
}

Result<Transcript> transcribe_channel(std::shared_ptr<const transcriber::Transcriber> run, const std::string& channel,
                                      const std::filesystem::path& wav, const std::filesystem::path& chunk_folder) {
  ChunkSpawner spawner(chunk_folder, std::move(run), channel);
  // Each chunk is encoded before the next one is filled, so the channel needs
  // one chunk buffer, reused, however long the recording (the uploads still
  // run side by side).
  Status prepared = for_each_channel_chunk(
      wav, kBatchTargetSamples,
      [&](AudioChunk chunk) {
        spawn_chunk_tasks(spawner, std::move(chunk));
        // The task gives the sample buffer back before it leaves the gate, so once this returns
        // the next chunk can take the same buffer.
        spawner.gate->wait_idle();
      },
      spawner.buffers);
  if (!prepared) {
    // Chunks already started finish (and are waited for) before the failure.
    while (spawner.tasks.next()) {
    }
    return fail(std::move(prepared).error().context("preparar áudio do canal '" + channel + "'"));
  }
  return collect_chunk_results(spawner);
}

Result<Transcript> transcribe_channels(std::shared_ptr<const transcriber::Transcriber> run,
                                       const std::vector<session::ChannelAudio>& channels) {
  auto folder = make_temp_dir();
  if (!folder) return fail(std::move(folder).error().context("criar dir temp"));

  std::vector<Result<Transcript>> results;
  {
    // Each channel waits for its chunks' uploads: on a thread of its own.
    TaskSet<Result<Transcript>> jobs(RunOn::OwnThread);
    for (const session::ChannelAudio& channel : channels) {
      std::error_code ec;
      uint64_t size = std::filesystem::file_size(channel.path, ec);
      if (ec || size <= kMaxEmptyWavBytes) {
        diag::log("transcribe", "canal '" + channel.name + "' vazio, ignorado");
        continue;
      }
      // Each channel numbers its parts with its own spawner, so two channels can both have a
      // part_0001.mp3; the subfolder per channel keeps them apart.
      jobs.spawn([run, channel, sub = *folder / channel.name] { return transcribe_channel(run, channel.name, channel.path, sub); },
                 [name = channel.name](std::string what) -> Result<Transcript> {
                   return fail(Error("tarefa terminou com exceção: " + what)
                                   .context("preparar áudio do canal '" + name + "'"));
                 });
    }
    while (auto result = jobs.next()) results.push_back(std::move(*result));
  }

  std::error_code ec;
  // The loop above has collected every job, so no task still needs the chunk files. A removal
  // error does not change the result.
  std::filesystem::remove_all(*folder, ec);
  return merge_channel_results(std::move(results));
}

Result<Transcript> transcribe_channels(const config::Config& config,
                                       const std::vector<session::ChannelAudio>& channels) {
  auto run = SV_TRY(transcriber::Transcriber::from_config(config));
  return transcribe_channels(std::move(run), channels);
}

Result<Transcript> merge_channel_results(std::vector<Result<Transcript>> results) {
  Transcript merged;
  std::optional<Error> last_failure;
  for (auto& result : results) {
    if (!result) {
      diag::log("transcribe", result.error().full());
      last_failure = std::move(result).error();
      continue;
    }
    // A partly failed channel still contributes its segments, unlike one that failed outright
    // above.
    if (result->failure) {
      diag::log("transcribe", result->failure->full());
      last_failure = std::move(*result->failure);
    }
    merged.segments.insert(merged.segments.end(), std::make_move_iterator(result->segments.begin()),
                           std::make_move_iterator(result->segments.end()));
  }
  // Silence without any failure is a success with an empty list.
  if (merged.segments.empty() && last_failure) return fail(std::move(*last_failure));
  merged.failure = std::move(last_failure);
  std::stable_sort(merged.segments.begin(), merged.segments.end(),
                   [](const session::Segment& a, const session::Segment& b) { return a.start < b.start; });
  CompiledCorrections corrections(load_corrections());
  if (!corrections.empty()) {
    for (session::Segment& s : merged.segments) s.text = corrections.apply(s.text);
  }
  return merged;
}

void attribute_speakers(std::string_view session_id, std::vector<session::Segment>& segments) {
  auto participants = session::read_participants(session_id);
  if (!participants || participants->speaking.empty()) return;
  std::vector<std::pair<std::string, double>> totals;  // in order of first appearance
  for (session::Segment& segment : segments) {
    if (segment.channel != "outros") continue;
    totals.clear();
    for (const session::SpeakingSpan& span : participants->speaking) {
      // A span of 10 to 12 s and a segment of 12.3 to 15 s give min(12.5, 15) - max(9.5, 12.3) =
      // 0.2 s, a match that exists only through the margin. Zero or less means no overlap.
      double overlap = std::min(span.end + kSpeakerSpanMarginS, segment.end) -
                       std::max(span.start - kSpeakerSpanMarginS, segment.start);
      if (!(overlap > 0)) continue;
      auto it = std::find_if(totals.begin(), totals.end(), [&](const auto& t) { return t.first == span.name; });
      if (it == totals.end()) {
        totals.emplace_back(span.name, overlap);
      } else {
        it->second += overlap;
      }
    }
    if (totals.empty()) continue;
    auto best = totals.begin();
    for (auto it = totals.begin(); it != totals.end(); ++it) {
      // The strict comparison keeps the earlier name on a tie. A segment that no span overlaps
      // never gets here and keeps its label.
      if (it->second > best->second) best = it;
    }
    segment.speaker = best->first;
  }
}

}  // namespace sorvalen::transcribe
