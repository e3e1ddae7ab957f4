/*
 * Links capture control to its detached threads through three queues, and keeps each recorded file
 * level with the recording's time. The writer queues arrival stamps and then asks for placements:
 * TimeKeeper turns a stamp into frames since the origin, compares that with the frames already
 * placed, and answers with silence to add or samples to leave out. An answer can be withheld until
 * later arrivals show what a gap was. Only the stop time crosses threads, through two atomics. A
 * channel's result comes from the finalize status and the peak on disk, or from reading the file
 * when no result arrives in time.
 */
#include "capture/channel.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <fstream>
#include <limits>
#include <vector>

#include "base/clock.h"
#include "base/diag.h"

namespace sorvalen::audio {

// A thread sends at most one start report and one result, so a single slot holds all there will
// be; 0 asks for the unbounded queue.
std::pair<ControlEnds, ThreadEnds> make_channel_queues() {
  auto [stop_tx, stop_rx] = make_queue<StopMessage>(0);
  auto [start_tx, start_rx] = make_queue<StartReport>(1);
  auto [result_tx, result_rx] = make_queue<ChannelResult>(1);
  return {ControlEnds{std::move(stop_tx), std::move(start_rx), std::move(result_rx)},
          ThreadEnds{std::move(stop_rx), std::move(start_tx), std::move(result_tx)}};
}

// The system limit is 16 bytes with the closing zero, and a longer name makes the call fail
// instead of being shortened. "sorvalen-mic-wr" is exactly 15.
void run_named(const std::string& name, std::string_view tag, const std::function<void()>& body) {
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
  // An exception that left the thread's function would end the whole process through
  // std::terminate.
  try {
    body();
  } catch (const std::exception& e) {
    diag::log(tag, std::string("thread falhou: ") + e.what());
  } catch (...) {
    diag::log(tag, "thread falhou");
  }
}

StartOutcome recv_start_result(Receiver<StartReport>& start, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Received<StartReport> got = start.recv_until(deadline);
  StartOutcome out;
  if (got.status == RecvStatus::Received) {
    out.wait = StartWait::Reported;
    out.report = std::move(*got.value);
    start.close();
    return out;
  }
  // Without a time-out or a report, the thread let go of its end before reporting: it ended.
  out.wait = got.status == RecvStatus::TimedOut ? StartWait::TimedOut : StartWait::Ended;
  // A report sent between the time-out and the close is still taken.
  if (auto late = start.close()) {
    out.wait = StartWait::Reported;
    out.report = std::move(*late);
  }
  return out;
}

ChannelResult finished_channel(const WavWriter& wav, const Status& finished) {
  ChannelResult result;
  // Sound on disk and a good finalize are separate questions. A failed finalize with a peak of
  // 1200 gives FailedWithAudio, with a peak of 0 Failed.
  const bool sound = wav.peak_on_disk() > 0;
  if (finished) {
    result.state = sound ? ChannelState::Captured : ChannelState::Silent;
  } else {
    result.state = sound ? ChannelState::FailedWithAudio : ChannelState::Failed;
    result.error = finished.error().full();
  }
  return result;
}

bool wav_has_sound(const std::filesystem::path& wav) {
  std::ifstream in(wav, std::ios::binary);
  // A file that could not be opened fails this seek too, so a missing WAV counts as having no
  // sound.
  if (!in.seekg(44)) return false;
  std::vector<char> block(64 * 1024);
  // The last read is usually short and sets the fail state; gcount() keeps its bytes from being
  // passed over.
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    // Drops a lone last byte, half of a sample still being written: 4097 bytes are checked as
    // 4096.
    const size_t n = static_cast<size_t>(in.gcount()) & ~size_t{1};
    for (size_t i = 0; i < n; i += 2)
      if (block[i] != 0 || block[i + 1] != 0) return true;
  }
  return false;
}

// The limits are kept as signed frames so that they compare directly with lags, which may be
// negative. At 48000 Hz, 250 ms becomes 12000 frames and 40 ms becomes 1920.
TimeKeeper::TimeKeeper(uint32_t sample_rate, std::chrono::steady_clock::time_point origin,
                       std::chrono::milliseconds max_lag, std::chrono::milliseconds judge,
                       std::chrono::milliseconds lasting_lag)
    : m_rate(sample_rate),
      m_origin(origin),
      m_max_lag_frames(static_cast<int64_t>(max_lag.count()) * sample_rate / 1000),
      m_lasting_lag_frames(static_cast<int64_t>(lasting_lag.count()) * sample_rate / 1000),
      m_judge(judge) {}

// Counted from the origin each time, so rounding never adds up over a long recording. At 48000 Hz,
// 1.5 s gives 72000; a time before the origin gives a negative count.
int64_t TimeKeeper::frames_at(std::chrono::steady_clock::time_point at) const {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at - m_origin).count();
  return static_cast<int64_t>(us) * m_rate / 1'000'000;
}

// The stamp stands for the block's end, since lags are measured against the position after its
// last frame.
void TimeKeeper::queued(std::chrono::steady_clock::time_point arrived, uint64_t frames) {
  m_queued.push_back(Arrival{arrived, frames});
}

std::optional<TimeKeeper::Placement> TimeKeeper::place(std::chrono::steady_clock::time_point now, bool flush) {
  if (m_queued.empty()) return std::nullopt;
  const Arrival front = m_queued.front();
  // How far the recording's time at a block's arrival is past the end of
  // the file once the block is written (`end`), were no silence added.
  auto lag_of = [this](const Arrival& a, uint64_t end) { return frames_at(a.at) - static_cast<int64_t>(end); };
  Placement p;
  // Positive means the file is behind. At 48000 Hz, with 48000 frames placed, a block of 480
  // arriving at 1.02 s has a lag of 48960 - 48480 = 480 frames.
  const int64_t lag = lag_of(front, m_position + front.frames);
  bool steady = false;  // placed as the source runs, not at a start, a gap or a catch-up
  // This silence is not added to m_silence, so later drops can never take it back.
  if (m_first) {
    p.silence = lag > 0 ? static_cast<uint64_t>(lag) : 0;  // the source began after the recording
    m_first = false;
  } else if (m_caught_up > 0) {
    // Part of a catch-up judged already: placed as it comes.
  } else if (lag > m_lasting_lag_frames) {
    // With no verdict nothing has been changed and the block stays queued, so a later call judges
    // the same gap again.
    const auto judged = judge_gap(now, flush);
    if (!judged) return std::nullopt;
    p.silence = judged->silence;
    m_silence += p.silence;
    // The count includes this block, which the decrement at the end takes off.
    m_caught_up = judged->caught_up;
  } else if (lag < -m_max_lag_frames && m_skipped < m_silence) {
    // Each dropped block leaves the position where it was while time moves on, so the lead shrinks
    // by about a block at a time. The last bound keeps the total dropped within the silence
    // written.
    p.skip = std::min({static_cast<uint64_t>(-lag), front.frames, m_silence - m_skipped});
    m_skipped += p.skip;
  } else if (m_skip_owed > 0) {
    // The rest of a lasting lead, taken back block by block (never more
    // than the silence written, whatever was dropped meanwhile).
    p.skip = std::min({m_skip_owed, front.frames, m_silence - m_skipped});
    m_skip_owed -= p.skip;
    m_skipped += p.skip;
  } else {
    p = lasting_lead(front.at, lag, front.frames);
    steady = p.skip == 0;
  }
  if (!steady) {
    // The lags before this placement no longer say where the file stands.
    m_recent.clear();
    m_steady_since = front.at;
    // A debt left over from before a start, a gap or a catch-up is void, as is one that can no
    // longer be paid; otherwise it would drop audio that is now in its place.
    if (p.skip == 0) m_skip_owed = 0;
  }
  if (m_stopped && front.at > stopped_at()) {
    // What lies past the stop's time, of no more than the block could have
    // recorded since the stop; a block that came by the stop stays whole.
    const int64_t stop = frames_at(stopped_at());
    const auto room = static_cast<uint64_t>(std::max<int64_t>(0, stop - static_cast<int64_t>(m_position)));
    p.silence = std::min(p.silence, room);
    const uint64_t kept = front.frames - p.skip;
    const auto since_stop = static_cast<uint64_t>(frames_at(front.at) - stop);
    // Example: stop at frame 48000, position 47500, a block of 960 arriving at frame 48300. The
    // room is 500, so 460 frames do not fit, but only 300 can have been recorded since the stop:
    // 300 are cut and 660 kept.
    p.cut = std::min(since_stop, kept - std::min(kept, room - p.silence));
  }
  // The cut is at most what the skip left of the block, so the unsigned sum cannot wrap. The
  // writer must write exactly this many frames, or later lags are wrong.
  m_position += p.silence + front.frames - p.skip - p.cut;
  m_queued.pop_front();
  if (m_caught_up > 0) --m_caught_up;
  return p;
}

// Changes no state and starts over from the oldest block on each call, so it can be repeated while
// the verdict is open. Example at 48000 Hz: 96000 frames placed, next block of 4800 at 5 s, a lag
// of 139200. If 30 such blocks arrive at once the lag falls to 0 and no silence is added; if they
// go on at normal pace, 139200 frames are.
std::optional<TimeKeeper::Judged> TimeKeeper::judge_gap(std::chrono::steady_clock::time_point now,
                                                        bool flush) const {
  // The smallest lag after each arrival: a catch-up brings it down to the
  // usual latency, a real gap or time lost leaves it where it was.
  const auto first = m_queued.front().at;
  int64_t smallest = std::numeric_limits<int64_t>::max();
  // The smallest lag when the window began: the oldest block's at first.
  int64_t before_window = frames_at(first) - static_cast<int64_t>(m_position + m_queued.front().frames);
  uint64_t end = m_position;
  size_t seen = 0;
  for (auto window_end = first + m_judge;; window_end += m_judge) {
    for (; seen < m_queued.size() && m_queued[seen].at <= window_end; ++seen) {
      end += m_queued[seen].frames;
      smallest = std::min(smallest, frames_at(m_queued[seen].at) - static_cast<int64_t>(end));
      // `seen` is still the index of this block, hence the one added to make a count.
      if (smallest <= m_lasting_lag_frames) return Judged{0, seen + 1};
    }
    // A queued block beyond the window proves that the window is over, even when `now` has not
    // reached its end.
    const bool whole = flush || now >= window_end || seen < m_queued.size();
    if (!whole) return std::nullopt;
    // Audio that keeps coming faster than real time is the source catching
    // up, however slowly: watched for another window. The lag cannot fall
    // for ever: it ends at the usual latency, or stops falling.
    const bool falling = before_window - smallest > m_lasting_lag_frames;
    // The smallest lag, not the first, so that time the source did win back is not filled as well.
    // It is above the lasting limit here, so the cast is sound.
    if (!falling) return Judged{static_cast<uint64_t>(smallest), 0};
    before_window = smallest;
  }
}

TimeKeeper::Placement TimeKeeper::lasting_lead(std::chrono::steady_clock::time_point at, int64_t lag, uint64_t frames) {
  // Added before the trimming: an entry is never older than itself, so the loop stops before the
  // deque is empty.
  m_recent.emplace_back(at, lag);
  while (m_recent.front().first + m_judge < at) m_recent.pop_front();
  Placement p;
  // Too little time has passed since the last correction to call a lead lasting.
  if (at - m_steady_since < m_judge) return p;
  const auto hi = std::max_element(m_recent.begin(), m_recent.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
  // The largest lag is the smallest lead, so when it is past the limit the whole window was. Lags
  // of -3000, -2400 and -2880 give a lead of 2400; with blocks of 480, one is dropped now and 1920
  // frames stay owed.
  if (hi->second < -m_lasting_lag_frames && m_skipped < m_silence) {
    const uint64_t lead = std::min(static_cast<uint64_t>(-hi->second), m_silence - m_skipped);
    p.skip = std::min(lead, frames);
    m_skip_owed = lead - p.skip;
    m_skipped += p.skip;
  }
  return p;
}

void PlacementLog::note(const TimeKeeper::Placement& placed) {
  // A finished drop is logged before any new silence, which keeps the log in the order of events.
  if (placed.skip == 0) end();
  if (placed.silence > 0) {
    char line[128];
    std::snprintf(line, sizeof line, "%.2f s sem áudio da fonte; gravados como silêncio",
                  static_cast<double>(placed.silence) / m_rate);
    diag::log(m_tag, line);
  }
  m_dropping += placed.skip;
}

// Clears the count, so calling it again, as the destructor does, logs nothing twice.
void PlacementLog::end() {
  if (m_dropping == 0) return;
  char line[128];
  std::snprintf(line, sizeof line, "%.2f s chegaram depois do silêncio gravado em seu lugar; descartados",
                static_cast<double>(m_dropping) / m_rate);
  diag::log(m_tag, line);
  m_dropping = 0;
}

void TimeKeeper::stop(std::chrono::steady_clock::time_point at) {
  // Stored before the flag: a writer that sees m_stopped set also finds the right time.
  m_end = at.time_since_epoch().count();
  m_stopped = true;
}

std::chrono::steady_clock::time_point TimeKeeper::stopped_at() const {
  return std::chrono::steady_clock::time_point{std::chrono::steady_clock::duration(m_end.load())};
}

uint64_t TimeKeeper::tail(std::chrono::steady_clock::time_point now) const {
  const auto end = m_stopped ? stopped_at() : now;
  const int64_t missing = frames_at(end) - static_cast<int64_t>(m_position);
  // All or nothing: at 48000 Hz, a file 12000 frames short is left alone and one 12001 short gets
  // all 12001. A file past the end gives 0.
  return missing > m_max_lag_frames ? static_cast<uint64_t>(missing) : 0;
}

void StreamFault::set(std::string_view text) {
  std::lock_guard lock(m_mutex);
  if (!m_text) m_text = std::string(text);
}

std::optional<std::string> StreamFault::get() const {
  std::lock_guard lock(m_mutex);
  return m_text;
}

ChannelResult with_stream_fault(ChannelResult result, const std::optional<std::string>& fault) {
  if (!fault) return result;
  // Each change keeps the answer of has_audio(), so a fault never alters whether the channel is
  // transcribed.
  switch (result.state) {
    case ChannelState::Captured: result.state = ChannelState::FailedWithAudio; break;
    case ChannelState::Silent: result.state = ChannelState::Failed; break;
    case ChannelState::FailedWithAudio:
    case ChannelState::Failed: return result;
  }
  result.error = *fault;
  return result;
}

ChannelResult await_channel_result(std::string_view name, CaptureChannel channel,
                                   std::chrono::steady_clock::time_point deadline,
                                   std::chrono::milliseconds waited, const std::filesystem::path& wav) {
  const std::string tag = "audio:" + std::string(name);
  Received<ChannelResult> got = channel.result.recv_until(deadline);
  if (got.status == RecvStatus::Received) {
    ChannelResult& result = *got.value;
    switch (result.state) {
      case ChannelState::Captured: diag::log(tag, "capturou sinal"); break;
      case ChannelState::Silent: diag::log(tag, "sem sinal (peak=0)"); break;
      case ChannelState::FailedWithAudio:
        diag::log(tag, "falhou com áudio gravado: " + result.error.value_or(""));
        break;
      case ChannelState::Failed: diag::log(tag, "falhou sem áudio: " + result.error.value_or("")); break;
    }
    return std::move(result);
  }
  // 5000 gives "5s", 1500 gives "1500ms".
  const std::string wait_text = waited.count() % 1000 == 0 ? std::to_string(waited.count() / 1000) + "s"
                                                           : std::to_string(waited.count()) + "ms";
  diag::log(tag, "TIMEOUT após " + wait_text + " aguardando resultado — thread possivelmente morta antes de reportar");
  // The state starts as Failed and is raised only when the file proves to hold sound.
  ChannelResult timed_out;
  timed_out.error = "sem resultado após " + wait_text;
  // The meeting it recorded is on disk: transcribe it, keep the error.
  if (wav_has_sound(wav)) {
    timed_out.state = ChannelState::FailedWithAudio;
    diag::log(tag, "áudio já gravado em disco; o canal será transcrito");
  }
  return timed_out;
}

void remove_orphan_wav(const std::filesystem::path& path, std::string_view tag) {
  std::error_code ec;
  // A file that was not there returns false with no error, and nothing is logged. The error_code
  // form keeps a failed removal from throwing.
  if (std::filesystem::remove(path, ec)) {
    diag::log(tag, "WAV órfão removido: " + path.string());
  } else if (ec) {
    diag::log(tag, "falha ao remover WAV órfão " + path.string() + ": " + Error::from_error_code(ec).full());
  }
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : items[i]) {
      // Escaped so that a quote inside a name does not look like its end: a"b comes out as "a\"b".
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace sorvalen::audio
