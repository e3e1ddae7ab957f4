// The end of a transcript stretch when the element's position stands still.
//
// A stretch normally ends on the time update that reaches its end. On a busy
// machine the web view's engine now and then plays the audio while its
// position stays where the stretch was sought to (or where the stall
// watchdog's step sent it), for good: no time update reaches the end, and the
// watchdog, taking it for a stall, gives the element a new source at that
// position, which plays the whole stretch a second time (seen in the window:
// the tone heard whole, seconds of silence, then heard whole again). So once
// the element plays, the stretch is given its own length by the clock, and a
// little more; if its position has not left the start by then, the stretch is
// over. A position that moves is left to the time updates, and a stall the
// step ends moves before that.

/** Past the stretch's length, how long the clock waits before it ends a stretch whose position stood still. */
export const STRETCH_CLOCK_SLACK_S = 0.5;
// A position no further than this past the start has not left it (the
// watchdog's step moves it by a millisecond).
const kLeftStartS = 0.05;

/**
 * Calls `end` once the element, from its next `playing`, has played the
 * stretch `from`–`to` by the clock (plus STRETCH_CLOCK_SLACK_S) while its
 * position never left `from`. Returns what cancels it.
 */
export function endStretchByClock(audio: HTMLMediaElement, from: number, to: number, end: () => void): () => void {
  let timer: ReturnType<typeof setTimeout> | null = null;
  const check = () => {
    timer = null;
    if (!audio.paused && audio.currentTime - from < kLeftStartS) end();
  };
  const onPlaying = () => {
    audio.removeEventListener("playing", onPlaying);
    timer = setTimeout(check, ((to - from) / (audio.playbackRate || 1) + STRETCH_CLOCK_SLACK_S) * 1000);
  };
  audio.addEventListener("playing", onPlaying);
  return () => {
    audio.removeEventListener("playing", onPlaying);
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
}
