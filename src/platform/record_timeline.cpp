#include "platform/record_timeline.h"

#include <algorithm>
#include <cstdlib>

namespace sorvalen::platform {
namespace {

using namespace std::chrono_literals;

// How often the figures are asked for while the stream runs (each answer
// keeps the reference up to date), and while lost time waits to be handed
// on (a server that skips its backlog shows it at the next answer).
constexpr auto kEvery = 1s;
constexpr auto kEveryWhileLost = 100ms;
// A question not answered by then is asked again.
constexpr auto kUnanswered = 2s;
// Frames the server may count as read beyond ours before it counts as
// having skipped them (it rounds to whole blocks).
constexpr auto kSkipSlack = 10ms;
// How far two answers may disagree on the server's clock and still agree
// (it writes in blocks), and how many answers after a gap may go by before
// its clock is given up on.
constexpr auto kSteady = 10ms;
constexpr size_t kMostAnswers = 20;
// How many of the latest answers before a gap are kept to tell its clock.
constexpr size_t kOrigins = 4;
// Figures a server that keeps the newest took this long after the reading
// resumed tell the loss's place only with the pace of the reading since.
constexpr auto kLateFigures = 200ms;
// The backlog the server must have kept for the lost time to be placed
// after it; less is left to arrival, which places it the same.
constexpr auto kLeastKept = 100ms;

}  // namespace

int64_t RecordTimeline::frames_in(std::chrono::steady_clock::duration d) const {
  return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) * m_rate / 1'000'000;
}

int64_t RecordTimeline::origin_of(const ServerTiming& t) const {
  return frames_in(t.at.time_since_epoch()) - t.write_index;
}

void RecordTimeline::read(std::span<const std::byte> sound, Time now, const HandOn& hand_on) {
  sound = sound.first(sound.size() - sound.size() % m_frame);
  if (m_last_read && now - *m_last_read >= kReadGap) {
    m_resumed = now;
    m_read_at_resume = m_read;
    m_gap = now - *m_last_read;
    m_check = true;
  }
  m_last_read = now;
  m_read += static_cast<int64_t>(sound.size() / m_frame);
  if (m_check && now - *m_resumed < kLongestHold) {
    m_held.insert(m_held.end(), sound.begin(), sound.end());
    return;
  }
  flush(hand_on);
  pass(sound, hand_on);
}

void RecordTimeline::finish(Time now) {
  if (m_finish_from) return;
  m_finish_from = now;
  m_finish_answered = false;
}

void RecordTimeline::flush(const HandOn& hand_on) {
  // What was read after the gap goes on as it was read: arrival judges the
  // gap, and an answer that comes later places nothing.
  if (m_check) {
    judged();
    m_origins.clear();
  }
  if (m_held.empty()) return;
  const std::vector<std::byte> held = std::move(m_held);
  m_held.clear();
  pass(held, hand_on);
}

void RecordTimeline::pass(std::span<const std::byte> sound, const HandOn& hand_on) {
  const auto frames = static_cast<int64_t>(sound.size() / m_frame);
  if (m_loss && m_loss->at < m_handed + frames) {
    const int64_t before = std::max<int64_t>(m_loss->at - m_handed, 0);
    const uint64_t lost = m_loss->frames;
    m_covered = m_loss->covers;
    m_loss.reset();
    if (before > 0) hand_on(sound.first(static_cast<size_t>(before) * m_frame), 0);
    hand_on({}, lost);
    sound = sound.subspan(static_cast<size_t>(before) * m_frame);
  }
  const int64_t covered = std::min<int64_t>(m_covered, static_cast<int64_t>(sound.size() / m_frame));
  m_covered -= covered;
  sound = sound.subspan(static_cast<size_t>(covered) * m_frame);
  if (!sound.empty()) hand_on(sound, 0);
  m_handed += frames;
}

bool RecordTimeline::wants_timing(Time now) const {
  if (m_finish_from && !m_finish_answered)  // one question asked since finish() is enough
    return m_asked.empty() || m_asked.back() < *m_finish_from || now - m_asked.back() >= kUnanswered;
  if (!m_last_read) return false;  // not reading yet: nothing to follow
  if (!m_asked.empty() && now - m_asked.back() < kUnanswered) return false;
  if (m_check) return true;
  if (!m_last_asked) return true;
  return now - *m_last_asked >= (m_loss ? std::chrono::steady_clock::duration(kEveryWhileLost)
                                        : std::chrono::steady_clock::duration(kEvery));
}

void RecordTimeline::asked(Time now) {
  m_asked.push_back(now);
  m_last_asked = now;
}

void RecordTimeline::answered(const std::optional<ServerTiming>& timing, const HandOn& hand_on) {
  if (m_asked.empty()) return;
  const Time asked_at = m_asked.front();
  m_asked.pop_front();
  if (m_finish_from && asked_at >= *m_finish_from && !m_finish_answered) {
    m_finish_answered = true;
    // What the server wrote by then; one that keeps the newest counts what
    // it threw away as read, and never sends it.
    if (timing)
      m_finish_target = m_keeping == Keeping::Oldest
                            ? timing->write_index
                            : timing->write_index - std::max<int64_t>(timing->read_index - m_read, 0);
  }
  if (!timing) return;
  // Asked before the gap and read after it: the server may have taken its
  // figures before the gap (it answered while the client was held), and the
  // frames read since are not in them. It tells nothing of the gap.
  if (m_check && asked_at < *m_resumed) return;
  if (m_keeping == Keeping::Newest) {
    judge_skip(*timing);
  } else if (timing->read_index > m_read + frames_in(kSkipSlack)) {
    // The server dropped audio it counts as handed over: its figures place
    // nothing until they hold together again.
    m_loss.reset();
    judged();
    m_origins.clear();
  } else if (m_check) {
    m_since_resume.push_back(*timing);
    judge();
  } else {
    note_origin(origin_of(*timing));
  }
  if (!m_check) flush(hand_on);  // the gap is judged: what was held for it goes on
}

void RecordTimeline::note_origin(int64_t origin) {
  m_origins.push_back(origin);
  if (m_origins.size() > kOrigins) m_origins.pop_front();
}

std::optional<int64_t> RecordTimeline::steady_origin() const {
  // The newest clock an earlier answer agrees with: one taken late between
  // them is passed over, not taken for a clock that moved.
  for (size_t newer = m_origins.size(); newer-- > 1;) {
    for (size_t older = newer; older-- > 0;) {
      if (std::abs(m_origins[newer] - m_origins[older]) <= frames_in(kSteady)) return m_origins[newer];
    }
  }
  return std::nullopt;
}

void RecordTimeline::judge() {
  // The server's clock is known again once two answers agree on it, the
  // stream written at its pace between them.
  const size_t n = m_since_resume.size();
  if (n < 2) return;
  const ServerTiming& before = m_since_resume[n - 2];
  const ServerTiming& last = m_since_resume[n - 1];
  const int64_t origin = origin_of(last);
  const bool steady = last.write_index > before.write_index && std::abs(origin - origin_of(before)) <= frames_in(kSteady);
  if (!steady) {
    if (n >= kMostAnswers) {  // it never settles: left to arrival
      judged();
      m_origins.clear();
      note_origin(origin);
    }
    return;
  }
  // The frames written before the loss: up to the moment the reading
  // resumed, or more when the server still had no room after that (an
  // answer given while it still dropped shows where its writing stopped).
  // The moment the server found room again is known from its clock only to
  // within what its answers agree on: the frames of that moment, either
  // side of it, may have been written before the loss or after it, so the
  // silence stands for them rather than place them seconds off. An answer
  // that shows where the writing stopped leaves no doubt.
  int64_t kept_end = frames_in(m_resumed->time_since_epoch()) - origin;
  int64_t unsure = frames_in(kSteady);
  for (const ServerTiming& t : m_since_resume) {
    if (t.write_index - (frames_in(t.at.time_since_epoch()) - origin) > frames_in(kSteady) && t.write_index >= kept_end) {
      kept_end = t.write_index;
      unsure = 0;
    }
  }
  kept_end = std::min(kept_end, m_since_resume.front().write_index);
  // Only a clock that held steady before the gap tells what was lost.
  if (const std::optional<int64_t> before_gap = steady_origin()) {
    const int64_t lost = origin - *before_gap;
    const bool plausible = lost >= frames_in(kLeastLoss) && lost <= frames_in(m_gap) &&
                           kept_end - m_read_at_resume >= frames_in(kLeastKept);
    if (plausible) {
      // Nothing read since the gap has been handed on: it was all held.
      const int64_t from = std::max(kept_end - unsure, m_read_at_resume);
      const int64_t covers = std::max(kept_end + unsure - from, int64_t{0});
      m_loss = Loss{from, static_cast<uint64_t>(lost + covers), covers};
    }
  }
  judged();
  m_origins.assign({origin_of(before), origin});  // the two answers agreed on it
}

void RecordTimeline::judge_skip(const ServerTiming& timing) {
  const int64_t skipped = timing.read_index - m_read;
  if (!m_check) {
    m_skipped = skipped;
    return;
  }
  const int64_t lost = skipped - m_skipped;
  if (lost <= frames_in(kSkipSlack)) {
    // Nothing thrown away yet: all that was on its way is read by now.
    m_sent_before_skip = m_read;
    m_since_resume.push_back(timing);
    // Nothing left to throw away (it kept everything, or recorded nothing),
    // or it never does: left to arrival.
    if (timing.write_index - timing.read_index <= frames_in(kLeastLoss) || m_since_resume.size() >= kMostAnswers)
      judged();
    return;
  }
  // Lost after what was on its way; what was read since came after the
  // newest fragment kept (less what was written after it, not yet sent).
  // Figures taken a while after the reading resumed (a loaded machine)
  // count what the server wrote since then too: what was on its way came
  // at once as the reading resumed, and the newest fragment, with all
  // after it, at the pace it was recorded since.
  const int64_t pending = timing.write_index - timing.read_index;
  const int64_t since = timing.at - *m_resumed > kLateFigures
                            ? frames_in(*m_last_read - *m_resumed) + timing.fragment / 2
                            : timing.fragment - pending;
  const int64_t at = std::clamp(m_sent_before_skip.value_or(m_read - since), m_read_at_resume, m_read);
  // It does not count time it did not write at all (cycles it skipped while
  // busy): the time the reading stood still, less what came of it, is lost
  // all the same, and belongs there too. Both ends were read as they came.
  const int64_t stood = frames_in(*m_last_read - (*m_resumed - m_gap)) - (m_read - m_read_at_resume);
  const int64_t lost_in_all = std::max(lost, stood);
  if (lost_in_all >= frames_in(kLeastLoss)) m_loss = Loss{at, static_cast<uint64_t>(lost_in_all)};
  m_skipped = skipped;
  judged();
}

void RecordTimeline::judged() {
  m_check = false;
  m_since_resume.clear();
  m_sent_before_skip.reset();
}

}  // namespace sorvalen::platform
