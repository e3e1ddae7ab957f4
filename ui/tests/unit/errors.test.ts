import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { api } from "../../src/lib/api";
import { errorText, startWarning } from "../../src/lib/errors";
import { setLanguagePreference } from "../../src/lib/language";
import { MemoryStorage, stubBridge } from "./support";

beforeEach(() => vi.stubGlobal("localStorage", new MemoryStorage()));
afterEach(() => vi.unstubAllGlobals());

describe("errorText", () => {
  it.each<[string, unknown, string]>([
    ["an error object's message", new Error("boom"), "boom"],
    ["a command's plain text", "Sessão '20250101-000000-000' não encontrada.", "Sessão '20250101-000000-000' não encontrada."],
    ["an object carrying a message", { message: "Invalid .sorv file." }, "Invalid .sorv file."],
    ["an object with a non-text message", { message: 3 }, "[object Object]"],
    ["a number", 42, "42"],
    ["null", null, "null"],
    ["nothing", undefined, "undefined"],
  ])("%s", (_name, value, text) => {
    expect(errorText(value)).toBe(text);
  });
});

describe("startWarning", () => {
  type Channels = Parameters<typeof startWarning>[0];
  const started: Channels = { mic_started: true, mic_error: null, system_started: true, system_error: null };
  it.each<[string, Partial<Channels>, string | undefined, string | undefined]>([
    ["both channels started", {}, undefined, undefined],
    [
      "microphone failed",
      { mic_started: false, mic_error: "device busy" },
      "Microfone não iniciou: device busy",
      "Microphone did not start: device busy",
    ],
    [
      "system audio failed",
      { system_started: false, system_error: "no monitor" },
      "Áudio do sistema não iniciou: no monitor",
      "System audio did not start: no monitor",
    ],
    [
      "both failed: the microphone wins",
      { mic_started: false, mic_error: "device busy", system_started: false, system_error: "no monitor" },
      "Microfone não iniciou: device busy",
      "Microphone did not start: device busy",
    ],
    [
      "microphone failed without a text: the system audio's turn",
      { mic_started: false, mic_error: "", system_started: false, system_error: "no monitor" },
      "Áudio do sistema não iniciou: no monitor",
      "System audio did not start: no monitor",
    ],
    ["a failure without any text", { mic_started: false, mic_error: null }, undefined, undefined],
    ["an error text on a started channel", { mic_error: "stale" }, undefined, undefined],
  ])("%s", (_name, change, ptText, enText) => {
    const result: Channels = { ...started, ...change };
    setLanguagePreference("pt");
    expect(startWarning(result)).toBe(ptText);
    setLanguagePreference("en");
    expect(startWarning(result)).toBe(enText);
  });

  it("is added to the start result by the command client", async () => {
    setLanguagePreference("en");
    stubBridge({
      start_recording: { id: "20250303-091502-123", mic_started: false, mic_error: "busy", system_started: true, system_error: null },
    });
    const result = await api.startRecording();
    expect(result.warning).toBe("Microphone did not start: busy");
    expect(result.id).toBe("20250303-091502-123");
  });
});

describe("command client", () => {
  it("sends lowerCamelCase arguments and an empty object for commands without any", async () => {
    const calls = stubBridge({ add_session_to_folder: null, status: { state: "idle" }, audio_peaks: { peaks: [], duration: 0 } });
    await api.addSessionToFolder("fld-1", "20250303-091502-123");
    await api.status();
    await api.audioPeaks("20250303-091502-123", "voce");
    expect(calls).toEqual([
      { name: "add_session_to_folder", args: { folderId: "fld-1", sessionId: "20250303-091502-123" } },
      { name: "status", args: {} },
      { name: "audio_peaks", args: { id: "20250303-091502-123", channel: "voce", bins: 1500 } },
    ]);
  });

  it("rejects with the back end's text", async () => {
    stubBridge({});
    await expect(api.getSession("x")).rejects.toBe("Command get_session not found");
  });

  it("rejects instead of throwing where no shell is present", async () => {
    vi.stubGlobal("window", {});
    await expect(api.listSessions()).rejects.toBe("the desktop shell is not available");
  });
});
