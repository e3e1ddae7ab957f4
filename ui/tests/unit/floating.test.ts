import { describe, expect, it } from "vitest";
import {
  countdownPercent,
  decidePrompt,
  formatCountdown,
  promptPosition,
  widgetPosition,
} from "../../src/lib/callPrompt";
import type { Monitor } from "../../src/lib/bridge";

const status = (over: Partial<Parameters<typeof decidePrompt>[0]>) => ({
  state: "idle" as const,
  call_active: false,
  silence_stop_in: null,
  call_end_stop_in: null,
  ...over,
});

describe("call prompt decisions", () => {
  it.each([
    ["both countdowns: the call end wins with its seconds", status({ state: "recording", call_end_stop_in: 7, silence_stop_in: 90 }), false, "callEnd", 7, false],
    ["silence alone", status({ state: "recording", silence_stop_in: 90 }), false, "silence", 90, false],
    ["a call while idle", status({ call_active: true }), false, "call", null, false],
    ["a dismissed call stays away", status({ call_active: true }), true, null, null, true],
    ["a call while recording shows nothing and re-arms", status({ state: "recording", call_active: true }), true, null, null, false],
    ["no call re-arms the prompt", status({}), true, null, null, false],
    ["a countdown shows even when dismissed", status({ state: "recording", silence_stop_in: 5 }), true, "silence", 5, false],
  ] as const)("%s", (_name, s, dismissed, mode, seconds, after) => {
    expect(decidePrompt(s, dismissed)).toEqual({ mode, seconds, dismissed: after });
  });

  it.each([
    [120, "2:00"],
    [9, "0:09"],
    [0, "0:00"],
    [61, "1:01"],
    [-3, "0:00"],
  ])("counts %i s down as %s", (seconds, text) => {
    expect(formatCountdown(seconds)).toBe(text);
  });

  it.each([
    [5, 10, 50],
    [15, 10, 100],
    [0, 120, 0],
    [119, 120, 99],
  ])("fills the bar for %i of %i s at %i %%", (seconds, total, percent) => {
    expect(countdownPercent(seconds, total)).toBe(percent);
  });
});

const monitor = (x: number, y: number, width: number, height: number, scale: number): Monitor => ({
  name: null,
  position: { x, y },
  size: { width, height },
  scale_factor: scale,
});

describe("placement", () => {
  it.each([
    ["the first monitor", monitor(0, 0, 1920, 1080, 1), 368, { x: 1552, y: 16 }],
    ["a second monitor at its own top right", monitor(1920, 0, 2560, 1440, 1), 368, { x: 4112, y: 16 }],
    ["a scaled monitor, in logical pixels", monitor(0, 0, 3840, 2160, 2), 736, { x: 1552, y: 16 }],
    ["a monitor below another", monitor(0, 1080, 1920, 1080, 1), 368, { x: 1552, y: 1096 }],
  ])("puts the prompt on %s", (_name, m, width, expected) => {
    expect(promptPosition(m, width)).toEqual(expected);
  });

  it.each([
    ["the first monitor", monitor(0, 0, 1920, 1080, 1), 164, { x: 878, y: 12 }],
    ["a second, scaled monitor", monitor(1920, 0, 3840, 2160, 2), 328, { x: 1920 + 1756, y: 24 }],
  ])("centres the pill on %s", (_name, m, width, expected) => {
    expect(widgetPosition(m, width)).toEqual(expected);
  });
});
