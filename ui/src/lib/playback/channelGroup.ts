// The player's audio elements, one per channel, driven together.
//
// The channels sound as the meeting did only while they stay together, and
// each element starts, seeks and reads on its own: one that starts or seeks
// later than the others, or waits for its audio while they go on, leaves
// them apart for good. So the group
// - plays only once every element can play where it stands (`play`);
// - seeks while playing by pausing all, seeking all, waiting until all can
//   play there and playing all (`seek`);
// - while playing, looks at them every quarter second. Found more than
//   50 ms apart twice in a row while all move, each one ahead pauses for
//   as long as it leads and plays on where it stood (the one behind plays
//   on unbroken: a start of all would silence every channel for as long as
//   the engine takes to start, a tenth of a second or more on a busy
//   machine). When one waits for its audio, stood still since the last
//   look, or leads by more than half a second, all start again together
//   where the one furthest behind stands (never past what was not heard
//   yet). One that stood still through such a start
//   (its engine stalled) is left to its stream's own recovery while the
//   others wait paused where they are (a pause or a seek would start that
//   recovery over), and all start together once it moves.
// Every start goes through a seek of every element: an element resumed
// without one plays what its engine had queued at once, while one that was
// sought fills its queue first, and the two would start apart.
// Each element is told where it is about to play before the group waits for
// it (`prepareToPlay`: a stream reads no audio before), and let go at a pause
// (`releaseFromPlay`). A newer play, pause or seek wins over one still
// waiting.
import { prepareToPlay, releaseFromPlay } from "./channelStream";

/** What the group needs of a media element (an HTMLAudioElement in the page). */
export interface GroupElement extends EventTarget {
  currentTime: number;
  readonly paused: boolean;
  readonly seeking: boolean;
  readonly readyState: number;
  readonly ended: boolean;
  play(): Promise<void>;
  pause(): void;
  sinkId?: string;
  setSinkId?(id: string): Promise<void>;
}

export const WATCH_MS = 250;     // how often the channels are compared while playing
export const APART_S = 0.05;     // how far apart they may drift
const CATCH_UP_MAX_S = 0.5;      // the most a channel ahead is paused for; further apart, all start again
const HAVE_CURRENT_DATA = 2;
const HAVE_FUTURE_DATA = 3;
const kReadyEvents = ["canplay", "canplaythrough", "seeked", "loadeddata", "playing", "ended"] as const;

/** Whether the element can play where it stands (an element at its end counts). */
function canPlay(element: GroupElement): boolean {
  return element.ended || (!element.seeking && element.readyState >= HAVE_FUTURE_DATA);
}

export class ChannelGroup<E extends GroupElement = GroupElement> {
  private readonly elements = new Map<string, E>();
  private wanted = false;   // the user wants it playing
  private run = 0;          // bumped by each play, pause and seek: an older one gives way
  private watcher: ReturnType<typeof setInterval> | null = null;
  private apart = 0;        // looks in a row that found the channels apart
  private startedAt: number | null = null;  // where the last start after a look went
  private held: { element: E; at: number } | null = null;  // the one the others wait for
  private lastLook: number[] | null = null;  // the positions the last look found, element by element
  private waitingOut: ReturnType<typeof setTimeout>[] = [];  // the channels ahead pausing for the one behind

  /** Told when the group stops playing on its own: an element refused to play on. */
  onStopped: (error: unknown) => void = () => {};

  /** Adds or replaces a channel's element; null removes it. */
  register(channel: string, element: E | null): void {
    if (element) this.elements.set(channel, element);
    else this.elements.delete(channel);
  }

  get(channel: string): E | undefined {
    return this.elements.get(channel);
  }

  /** Whether the user wants the channels playing (they may be waiting to start together). */
  get playing(): boolean {
    return this.wanted;
  }

  /**
   * Starts every element together once all can play where they stand, and
   * waits for that; when one fails to start, all pause and the failure is
   * passed on. Resolves at once when a newer pause or seek takes over.
   */
  async play(): Promise<void> {
    this.wanted = true;
    await this.start(null);
  }

  /** Tells every element that it is about to play where it stands: its audio is read meanwhile. */
  prepare(): void {
    for (const element of this.elements.values()) prepareToPlay(element, element.currentTime);
  }

  pause(): void {
    this.wanted = false;
    this.run++;
    this.held = null;
    this.stopWatching();
    for (const element of this.elements.values()) {
      element.pause();
      releaseFromPlay(element);
    }
  }

  /**
   * Moves every element (one that refuses is skipped); while playing, all
   * pause, move and start again together, as `play`.
   */
  async seek(seconds: number): Promise<void> {
    if (!this.wanted) {
      this.run++;
      this.place(seconds);
      return;
    }
    await this.start(seconds);
  }

  /** Sends every element not already there to the device ("" is the system default). */
  async routeTo(deviceId: string): Promise<void> {
    await Promise.all(
      [...this.elements.values()]
        .filter((element) => typeof element.setSinkId === "function" && (element.sinkId ?? "") !== deviceId)
        .map((element) => element.setSinkId!(deviceId)),
    );
  }

  private place(seconds: number): void {
    for (const element of this.elements.values()) {
      let to = seconds;
      if (element.currentTime === seconds) {
        // Where it already stands, before its first audio, it is left: the
        // engine fails an element sent there, and it has nothing queued.
        // With audio, a millisecond on: a seek to where it stands is
        // answered with the events alone, and what its engine queued stays.
        if (element.readyState < HAVE_CURRENT_DATA) continue;
        to = seconds + 0.001;
      }
      try {
        element.currentTime = to;
      } catch {
        // an element without media yet refuses; the others still move
      }
    }
  }

  // Pauses all (moved to `at` when given), waits until every one can play,
  // then plays all at once, and watches them while they play.
  private async start(at: number | null, afterLook = false): Promise<void> {
    const run = ++this.run;
    this.stopWatching();
    this.held = null;
    this.startedAt = afterLook ? at : null;
    for (const element of this.elements.values()) element.pause();
    for (const element of this.elements.values()) prepareToPlay(element, at ?? element.currentTime);
    if (at !== null) this.place(at);
    await this.allCanPlay(run);
    if (run !== this.run) return;
    this.watch();
    try {
      await Promise.all([...this.elements.values()].map((element) => element.play()));
    } catch (err) {
      // A start cut short by a new source for one element (its stream made
      // it again) is not a refusal: the looks bring it back with the others.
      if (run !== this.run || (err instanceof DOMException && err.name === "AbortError")) return;
      this.wanted = false;
      this.stopWatching();
      for (const element of this.elements.values()) element.pause();
      throw err;
    }
  }

  private allCanPlay(run: number): Promise<void> {
    return new Promise<void>((resolve) => {
      const watched = [...this.elements.values()];
      let ready = watched.filter(canPlay).length;
      const check = () => {
        const all = [...this.elements.values()];
        if (run !== this.run || all.every(canPlay)) {
          clearInterval(poll);
          for (const element of watched) for (const type of kReadyEvents) element.removeEventListener(type, check);
          resolve();
          return;
        }
        // One more is ready (its audio could be read): the others try again
        // now rather than when their own retry falls due.
        const now = all.filter(canPlay).length;
        if (now > ready) for (const element of all) if (!canPlay(element)) prepareToPlay(element, element.currentTime);
        ready = now;
      };
      // The events say it at once; the poll covers an element that came meanwhile.
      const poll = setInterval(check, WATCH_MS);
      for (const element of watched) for (const type of kReadyEvents) element.addEventListener(type, check);
      check();
    });
  }

  private watch(): void {
    this.apart = 0;
    this.lastLook = null;
    this.watcher = setInterval(() => this.look(), WATCH_MS);
  }

  private look(): void {
    const live = [...this.elements.values()].filter((element) => !element.ended);
    // An element without metadata is taking a new source: it comes back where it stood.
    if (!this.wanted || live.length < 2 || live.some((element) => element.readyState < 1)) return;
    const positions = live.map((element) => element.currentTime);
    const behind = Math.min(...positions);
    if (this.held) {
      const { element, at } = this.held;
      if (element.currentTime - at > APART_S || element.paused) this.restart(behind);
      return;
    }
    if (this.waitingOut.length > 0) return;  // the ones ahead are pausing for it
    const waiting = !live.every(canPlay);
    const lead = Math.max(...positions) - behind;
    this.apart = lead > APART_S ? this.apart + 1 : 0;
    const before = this.lastLook?.length === positions.length ? this.lastLook : null;
    this.lastLook = positions;
    if (!waiting && this.apart < 2) return;
    const laggard = live[positions.indexOf(behind)]!;
    const moving = before !== null && live.every((element, i) => !element.paused && positions[i]! - before[i]! > WATCH_MS / 2000);
    if (!waiting && moving && lead <= CATCH_UP_MAX_S) {
      this.catchUp(live, positions, behind);
      return;
    }
    if (!waiting && this.startedAt !== null && behind - this.startedAt < 0.002 && !laggard.paused) {
      // It stood still since the last start: another would not move it.
      this.held = { element: laggard, at: behind };
      for (const element of live) if (element !== laggard) element.pause();
      return;
    }
    this.restart(behind);
  }

  // Each channel ahead of `behind` pauses for as long as it leads, then
  // plays on where it stood; the others play on meanwhile.
  private catchUp(live: E[], positions: number[], behind: number): void {
    const run = this.run;
    this.apart = 0;
    this.lastLook = null;
    live.forEach((element, i) => {
      const lead = positions[i]! - behind;
      if (lead <= APART_S / 5) return;
      element.pause();
      const timer = setTimeout(() => {
        this.waitingOut = this.waitingOut.filter((t) => t !== timer);
        if (run !== this.run || !this.wanted) return;
        element.play().catch((err: unknown) => {
          if (run === this.run && !(err instanceof DOMException && err.name === "AbortError")) this.refused(err);
        });
      }, lead * 1000);
      this.waitingOut.push(timer);
    });
  }

  private restart(at: number): void {
    this.start(at, true).catch((err: unknown) => this.refused(err));
  }

  // An element refused to play on: the group stops and says so.
  private refused(err: unknown): void {
    this.pause();
    this.onStopped(err);
  }

  private stopWatching(): void {
    if (this.watcher !== null) clearInterval(this.watcher);
    this.watcher = null;
    for (const timer of this.waitingOut) clearTimeout(timer);
    this.waitingOut = [];
  }
}
