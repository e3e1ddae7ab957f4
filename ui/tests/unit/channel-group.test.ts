import { describe, expect, it } from "vitest";
import { ChannelGroup } from "../../src/lib/playback/channelGroup";
import { PREPARE_EVENT, RELEASE_EVENT, type PrepareDetail } from "../../src/lib/playback/channelStream";

// The one element the meeting's channels play through, as the group sees it:
// what it was told (prepared, released), where it was sent, and a play that
// can be made to wait, fail or be cut short.
class FakeElement extends EventTarget {
  paused = true;
  readyState = 1;
  said: string[] = [];
  seeks: number[] = [];
  outcome: "play" | "refuse" | "abort" = "play";
  pending: (() => void) | null = null;
  private time = 0;
  constructor() {
    super();
    this.addEventListener(PREPARE_EVENT, (e) => this.said.push(`prepare ${(e as CustomEvent<PrepareDetail>).detail.at}`));
    this.addEventListener(RELEASE_EVENT, () => this.said.push("release"));
  }
  get currentTime(): number { return this.time; }
  set currentTime(t: number) {
    this.time = t;
    this.seeks.push(t);
  }
  play(): Promise<void> {
    this.said.push("play");
    this.paused = false;
    if (this.outcome === "refuse") return Promise.reject(new DOMException("not allowed", "NotAllowedError"));
    if (this.outcome === "abort") return Promise.reject(new DOMException("interrupted by a pause", "AbortError"));
    return new Promise((resolve) => (this.pending = resolve));
  }
  pause(): void {
    this.paused = true;
    this.said.push("pause");
  }
}

describe("the channel group over its one element", () => {
  it("tells the element where it is about to play before it plays it, and lets it go at a pause", async () => {
    const group = new ChannelGroup<FakeElement>();
    const element = new FakeElement();
    group.register(element);
    group.seek(42);
    const started = group.play();
    element.pending!();
    await started;
    group.pause();
    expect([element.said, element.seeks, group.playing]).toEqual([["prepare 42", "play", "pause", "release"], [42], false]);
  });

  it.each([
    ["refuses to play: it is paused and the failure passed on", "refuse", "not allowed", ["prepare 0", "play", "pause", "release"]],
    ["has its play cut short by a pause: no failure", "abort", null, ["prepare 0", "play"]],
  ] as const)("an element that %s", async (_what, outcome, failure, said) => {
    const group = new ChannelGroup<FakeElement>();
    const element = new FakeElement();
    element.outcome = outcome;
    group.register(element);
    const result = await group.play().then(() => null, (e: Error) => e.message);
    expect([result, element.said]).toEqual([failure, said]);
  });

  it("passes no failure on for a play that a pause overtook", async () => {
    const group = new ChannelGroup<FakeElement>();
    const element = new FakeElement();
    element.outcome = "refuse";
    group.register(element);
    const started = group.play();
    group.pause();
    await expect(started).resolves.toBeUndefined();
  });

  it("does not send an element where it already stands (the engine fails one sent there before its first audio)", () => {
    const group = new ChannelGroup<FakeElement>();
    const element = new FakeElement();
    group.register(element);
    group.seek(0);
    group.seek(3);
    group.seek(3);
    expect(element.seeks).toEqual([3]);
  });

  it("does nothing without an element", async () => {
    const group = new ChannelGroup<FakeElement>();
    group.seek(3);
    group.prepare();
    await group.play();
    await group.routeTo("dev");
    group.pause();
    expect([group.element, group.playing]).toEqual([null, false]);
  });
});
