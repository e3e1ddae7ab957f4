import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  CORRECTIONS_AUTOSAVE_MS,
  CorrectionsAutosaver,
  correctionsPayload,
  type CorrectionRow,
} from "../../src/lib/corrections";
import {
  inputChoices,
  outputChoices,
  outputHint,
  parseDeviceName,
  placeDeviceList,
  selectedIndex,
  wrapHighlight,
} from "../../src/lib/devices";
import { activeSection, avatarInitial, mcpAddCommand, mcpBadge, PRUNE_PRESETS } from "../../src/lib/settings";
import type { Corrections } from "../../src/lib/types";

describe("section being read", () => {
  // Tops of the six sections on screen; the layer's top edge is at 40, so the reading line is at 160.
  it.each([
    [[40, 500, 900, 1300, 1700, 2100], "conta"],
    [[-300, 160, 600, 1000, 1400, 1800], "aparencia"],
    [[-300, -100, 161, 600, 900, 1200], "aparencia"],
    [[-2000, -1600, -1200, -800, -400, 100], "armazenamento"],
    [[200, 600, 1000, 1400, 1800, 2200], "conta"],
    [[-900, -500, -100, 150, 170, 190], "transcricao"],
  ] as const)("tops %j give %s", (tops, expected) => {
    expect(activeSection(tops, 40)).toBe(expected);
  });
});

describe("MCP badge", () => {
  it.each([
    [{ enabled: false, running: true, error: "port taken" }, "disabled"],
    [{ enabled: false, running: false, error: null }, "disabled"],
    [{ enabled: true, running: true, error: "port taken" }, "active"],
    [{ enabled: true, running: false, error: "port taken" }, "error"],
    [{ enabled: true, running: false, error: "" }, "starting"],
    [{ enabled: true, running: false, error: null }, "starting"],
  ] as const)("%j reads %s", (status, badge) => {
    expect(mcpBadge(status)).toBe(badge);
  });

  it("builds the agent's command from the address", () => {
    expect(mcpAddCommand("http://127.0.0.1:47823/mcp")).toBe(
      "claude mcp add --transport http sorvalen http://127.0.0.1:47823/mcp",
    );
  });
});

describe("storage presets and avatars", () => {
  it("send 1, 7, 30 days and no limit, in this order", () => {
    expect(PRUNE_PRESETS.map((p) => [p.id, p.olderThanDays])).toEqual([
      ["day", 1],
      ["week", 7],
      ["month", 30],
      ["all", null],
    ]);
  });

  it.each([
    ["Ana@example.com", "a"],
    ["ana@example.com", "a"],
    ["Élio@example.com", "é"],
    ["", ""],
    [null, ""],
  ])("initial of %j is %j", (email, initial) => {
    expect(avatarInitial(email)).toBe(initial);
  });
});

describe("device names", () => {
  it.each([
    ["Headset (USB Audio)", "USB Audio", "Headset"],
    ["Built-in Microphone", "Built-in Microphone", null],
    ["Headset ()", "Headset ()", null],
    ["(USB Audio)", "(USB Audio)", null],
    [" (USB Audio)", " (USB Audio)", null],
    ["A (B)", "B", "A"],
    ["Mic (Front) (USB)", "Front) (USB", "Mic"],
    ["Headset (USB Audio) extra", "Headset (USB Audio) extra", null],
    ["Headset(USB)", "Headset(USB)", null],
    ["x (y) ()", "y) (", "x"],
    ["", "", null],
  ])("%j shows title %j and detail %j", (name, title, detail) => {
    expect(parseDeviceName(name)).toEqual({ title, detail });
  });
});

const texts = (first: string, firstDetail: string | null) => ({
  first,
  firstDetail,
  defaultBadge: "Padrão",
  disconnected: "Desconectado",
});

describe("device choices", () => {
  const answer = {
    inputs: [
      { name: "Headset (USB Audio)", is_default: false },
      { name: "Built-in Microphone", is_default: true },
    ],
    outputs: [
      { name: "Speakers (Built-in Audio)", is_default: true },
      { name: "Headset (USB Audio)", is_default: false },
    ],
    input: "Webcam (C920)",
    output: null,
  };

  it("list automatic, the devices in order, then a configured device that is not connected", () => {
    const choices = inputChoices(answer, texts("Automático", "Microfone embutido, senão o padrão do sistema"));
    expect(choices).toEqual([
      { value: null, title: "Automático", detail: "Microfone embutido, senão o padrão do sistema", badge: null },
      { value: "Headset (USB Audio)", title: "USB Audio", detail: "Headset", badge: null },
      { value: "Built-in Microphone", title: "Built-in Microphone", detail: null, badge: "Padrão" },
      { value: "Webcam (C920)", title: "C920", detail: "Desconectado", badge: null },
    ]);
    expect(selectedIndex(choices, answer.input)).toBe(3);
  });

  it("give the system default the default output's title as detail, or none", () => {
    const choices = outputChoices(answer, texts("Padrão do sistema", null));
    expect(choices[0]).toEqual({ value: null, title: "Padrão do sistema", detail: "Built-in Audio", badge: null });
    expect(choices).toHaveLength(3);
    expect(selectedIndex(choices, null)).toBe(0);
    const none = outputChoices({ ...answer, outputs: [{ name: "HDMI", is_default: false }] }, texts("Padrão do sistema", null));
    expect(none[0]?.detail).toBeNull();
  });

  it("add no extra choice for a connected or unset configured device", () => {
    expect(inputChoices({ ...answer, input: "Headset (USB Audio)" }, texts("A", null))).toHaveLength(3);
    expect(inputChoices({ ...answer, input: null }, texts("A", null))).toHaveLength(3);
  });

  it("select the first exact match, else the first choice", () => {
    const choices = inputChoices({ ...answer, input: null }, texts("A", null));
    expect(selectedIndex(choices, "Built-in Microphone")).toBe(2);
    expect(selectedIndex(choices, "built-in microphone")).toBe(0);
  });
});

describe("device list keyboard and placement", () => {
  it.each([
    [0, -1, 4, 3],
    [3, 1, 4, 0],
    [1, 1, 4, 2],
    [2, -1, 4, 1],
    [0, 1, 1, 0],
    [0, 1, 0, 0],
  ])("from %i by %i of %i options goes to %i", (index, step, count, expected) => {
    expect(wrapHighlight(index, step, count)).toBe(expected);
  });

  const trigger = (top: number) => ({ left: 300, width: 420, top, bottom: top + 44 });
  it.each([
    [720, 350, { left: 300, width: 420, top: 400 }],
    [720, 720 - 326 - 44, { left: 300, width: 420, top: 720 - 326 + 6 }],
    [720, 720 - 325 - 44, { left: 300, width: 420, bottom: 720 - (720 - 325 - 44) + 6 }],
    [720, 600, { left: 300, width: 420, bottom: 126 }],
  ])("window %i high, trigger at %i: %j", (height, top, expected) => {
    expect(placeDeviceList(trigger(top), height)).toEqual(expected);
  });

  it.each([
    [true, true, "mac"],
    [true, false, "mac"],
    [false, true, "linux"],
    [false, false, "linuxUnrouted"],
  ] as const)("output hint on macOS %s with routing %s: %s", (mac, routing, hint) => {
    expect(outputHint(mac, routing)).toBe(hint);
  });
});

describe("corrections payload", () => {
  it.each<[string, CorrectionRow[], Corrections]>([
    ["trims both sides", [{ from: "  sorvalem ", to: " sorvalen  " }], { sorvalem: "sorvalen" }],
    ["leaves half-filled rows out", [{ from: "a", to: "" }, { from: " ", to: "b" }, { from: "c", to: "d" }], { c: "d" }],
    [
      "lets the later row win, keeping the first place",
      [{ from: "x", to: "1" }, { from: "y", to: "2" }, { from: " x ", to: "3" }],
      { x: "3", y: "2" },
    ],
    ["sends an empty object for no rows", [], {}],
  ])("%s", (_name, rows, payload) => {
    const built = correctionsPayload(rows);
    expect(built).toEqual(payload);
    expect(Object.keys(built)).toEqual(Object.keys(payload));
  });
});

describe("corrections autosave", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  function rig(fail = false) {
    const sent: Corrections[] = [];
    const results: unknown[] = [];
    const saver = new CorrectionsAutosaver({
      save: (payload) => {
        sent.push(payload);
        return fail ? Promise.reject("disco cheio") : Promise.resolve();
      },
      onSaved: (err) => results.push(err),
    });
    return { saver, sent, results };
  }

  it("does not write the stored dictionary back after it arrives", async () => {
    const { saver, sent } = rig();
    expect(saver.load({ b: "B", a: "A" })).toEqual([
      { from: "b", to: "B" },
      { from: "a", to: "A" },
    ]);
    await vi.advanceTimersByTimeAsync(10 * CORRECTIONS_AUTOSAVE_MS);
    expect(sent).toEqual([]);
    saver.close();
    expect(sent).toEqual([]);
  });

  it("sends once, 600 ms after the last of keystrokes 300 ms apart", async () => {
    const { saver, sent, results } = rig();
    saver.load({});
    for (let i = 1; i <= 8; i++) {
      saver.change([{ from: "teh".slice(0, Math.min(i, 3)), to: "the".repeat(i) }]);
      await vi.advanceTimersByTimeAsync(300);
    }
    expect(sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(CORRECTIONS_AUTOSAVE_MS - 300 - 1);
    expect(sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent).toEqual([{ teh: "the".repeat(8) }]);
    expect(results).toEqual([null]);
  });

  it("sends a waiting change at once when closed, and nothing later", async () => {
    const { saver, sent } = rig();
    saver.load({ a: "A" });
    saver.change([{ from: "a", to: "A" }, { from: "b", to: "B" }]);
    await vi.advanceTimersByTimeAsync(200);
    saver.close();
    expect(sent).toEqual([{ a: "A", b: "B" }]);
    saver.change([{ from: "c", to: "C" }]);
    await vi.advanceTimersByTimeAsync(CORRECTIONS_AUTOSAVE_MS);
    expect(sent).toHaveLength(1);
  });

  it("keeps rows typed before a slow load after the stored ones and saves them once loaded", async () => {
    const { saver, sent } = rig();
    saver.change([{ from: "zap", to: "Zapp" }, { from: "half", to: "" }]);
    await vi.advanceTimersByTimeAsync(5 * CORRECTIONS_AUTOSAVE_MS);
    expect(sent).toEqual([]);
    expect(saver.load({ a: "A" })).toEqual([
      { from: "a", to: "A" },
      { from: "zap", to: "Zapp" },
      { from: "half", to: "" },
    ]);
    await vi.advanceTimersByTimeAsync(CORRECTIONS_AUTOSAVE_MS);
    expect(sent).toEqual([{ a: "A", zap: "Zapp" }]);
  });

  it("never saves when the load failed, not even on close", async () => {
    const { saver, sent } = rig();
    saver.change([{ from: "a", to: "b" }]);
    await vi.advanceTimersByTimeAsync(5 * CORRECTIONS_AUTOSAVE_MS);
    saver.close();
    expect(sent).toEqual([]);
  });

  it("reports a failed save", async () => {
    const { saver, results } = rig(true);
    saver.load({});
    saver.change([{ from: "a", to: "b" }]);
    await vi.advanceTimersByTimeAsync(CORRECTIONS_AUTOSAVE_MS);
    expect(results).toEqual(["disco cheio"]);
  });
});
