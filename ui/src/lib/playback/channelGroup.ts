// The player's media element. The meeting's channels reach it mixed into one
// track (see `openChannelStream`), so they play, seek and wait for their
// audio together by construction: nothing has to keep them in step. The
// element's position, duration and end are the meeting's.
//
// The element is told where it is about to play before it plays
// (`prepareToPlay`: its stream reads no audio before), and let go at a pause
// (`releaseFromPlay`).
import { prepareToPlay, releaseFromPlay } from "./channelStream";

/** What the group needs of a media element (an HTMLAudioElement in the page). */
export interface GroupElement extends EventTarget {
  currentTime: number;
  readonly paused: boolean;
  readonly readyState: number;
  play(): Promise<void>;
  pause(): void;
  sinkId?: string;
  setSinkId?(id: string): Promise<void>;
}

export class ChannelGroup<E extends GroupElement = GroupElement> {
  private current: E | null = null;
  private wanted = false;  // the user wants it playing
  private run = 0;         // bumped by each play and pause: a play cut short by a pause is no failure

  /** Sets the element that carries the channels; null removes it (it left the page). */
  register(element: E | null): void {
    this.current = element;
  }

  get element(): E | null {
    return this.current;
  }

  /** Whether the user wants it playing (it may be waiting for its audio). */
  get playing(): boolean {
    return this.wanted;
  }

  /**
   * Plays where the element stands; when it refuses, it is paused and the
   * failure passed on. Resolves at once when a pause came meanwhile.
   */
  async play(): Promise<void> {
    const element = this.current;
    this.wanted = true;
    if (!element) return;
    const run = ++this.run;
    prepareToPlay(element, element.currentTime);
    try {
      await element.play();
    } catch (err) {
      if (run !== this.run || (err instanceof DOMException && err.name === "AbortError")) return;
      this.pause();
      throw err;
    }
  }

  /** Tells the element that it is about to play where it stands: its audio is read meanwhile. */
  prepare(): void {
    if (this.current) prepareToPlay(this.current, this.current.currentTime);
  }

  pause(): void {
    this.wanted = false;
    this.run++;
    if (!this.current) return;
    this.current.pause();
    releaseFromPlay(this.current);
  }

  /** Moves the element (one that refuses is left where it is); while playing it plays on from there. */
  seek(seconds: number): void {
    const element = this.current;
    // Not where it already stands: the engine fails an element sent there before its first audio.
    if (!element || element.currentTime === seconds) return;
    try {
      element.currentTime = seconds;
    } catch {
      // an element without media yet refuses
    }
  }

  /** Sends the element to the device unless it is there already ("" is the system default). */
  async routeTo(deviceId: string): Promise<void> {
    const element = this.current;
    if (element && typeof element.setSinkId === "function" && (element.sinkId ?? "") !== deviceId) {
      await element.setSinkId(deviceId);
    }
  }
}
