// The player's audio elements, one per channel, driven together.

/** What the group needs of a media element (an HTMLAudioElement in the page). */
export interface GroupElement {
  currentTime: number;
  play(): Promise<void>;
  pause(): void;
  sinkId?: string;
  setSinkId?(id: string): Promise<void>;
}

export class ChannelGroup<E extends GroupElement = GroupElement> {
  private readonly elements = new Map<string, E>();

  /** Adds or replaces a channel's element; null removes it. */
  register(channel: string, element: E | null): void {
    if (element) this.elements.set(channel, element);
    else this.elements.delete(channel);
  }

  get(channel: string): E | undefined {
    return this.elements.get(channel);
  }

  /** Starts every element at once; when one fails, all pause and the failure is passed on. */
  async play(): Promise<void> {
    const all = [...this.elements.values()];
    try {
      await Promise.all(all.map((element) => element.play()));
    } catch (err) {
      this.pause();
      throw err;
    }
  }

  pause(): void {
    for (const element of this.elements.values()) element.pause();
  }

  /** Moves every element; one that refuses is skipped. */
  seek(seconds: number): void {
    for (const element of this.elements.values()) {
      try {
        element.currentTime = seconds;
      } catch {
        // an element without media yet refuses; the others still move
      }
    }
  }

  /** Sends every element not already there to the device ("" is the system default). */
  async routeTo(deviceId: string): Promise<void> {
    await Promise.all(
      [...this.elements.values()]
        .filter((element) => typeof element.setSinkId === "function" && (element.sinkId ?? "") !== deviceId)
        .map((element) => element.setSinkId!(deviceId)),
    );
  }
}
