import { afterEach, describe, expect, it, vi } from "vitest";
import { deviceLabelMatches, resolveOutputDeviceId } from "../../src/lib/audioOutput";
import { stubBridge } from "./support";

afterEach(() => vi.unstubAllGlobals());

describe("deviceLabelMatches", () => {
  it.each([
    ["USB Headset (0d8c:0014)", "USB Headset", true],
    ["USB Headset (0D8C:001A)", "USB Headset", true],
    ["USB Headset", "USB Headset", true],
    ["USB Headset (rev 2)", "USB Headset", false],
    ["USB Headset(0d8c:0014)", "USB Headset", false],
    ["USB Headset (0d8c:0014) ", "USB Headset", false],
    ["USB Headset (0d8c:00145)", "USB Headset", false],
    ["usb headset (0d8c:0014)", "USB Headset", false],
    ["Speakers (0d8c:0014) (0d8c:0014)", "Speakers (0d8c:0014)", true],
  ])("%j against %j: %s", (label, name, expected) => {
    expect(deviceLabelMatches(label, name)).toBe(expected);
  });
});

interface FakeDevice {
  kind: string;
  label: string;
  deviceId: string;
}

function stubMedia(withSinkId: boolean, listings: FakeDevice[][]) {
  const stopped: string[] = [];
  const getUserMedia = vi.fn(async () => ({
    getTracks: () => [{ stop: () => stopped.push("track") }],
  }));
  let call = 0;
  const enumerateDevices = vi.fn(async () => listings[Math.min(call++, listings.length - 1)]);
  class FakeMediaElement {}
  if (withSinkId) Object.assign(FakeMediaElement.prototype, { setSinkId: () => Promise.resolve() });
  vi.stubGlobal("HTMLMediaElement", FakeMediaElement);
  vi.stubGlobal("navigator", { mediaDevices: { enumerateDevices, getUserMedia } });
  return { getUserMedia, enumerateDevices, stopped };
}

describe("resolveOutputDeviceId", () => {
  const out = (label: string, deviceId: string): FakeDevice => ({ kind: "audiooutput", label, deviceId });

  it("gives the system default without asking anything where outputs cannot be chosen", async () => {
    const calls = stubBridge({ audio_output_device: "USB Headset" });
    const media = stubMedia(false, [[out("", "a")]]);
    expect(await resolveOutputDeviceId()).toBe("");
    expect(calls).toEqual([]);
    expect(media.getUserMedia).not.toHaveBeenCalled();
  });

  it("gives the system default when no output device is configured", async () => {
    stubBridge({ audio_output_device: null });
    const media = stubMedia(true, [[out("USB Headset", "a")]]);
    expect(await resolveOutputDeviceId()).toBe("");
    expect(media.enumerateDevices).not.toHaveBeenCalled();
  });

  it("finds the device by its label without the vendor code", async () => {
    stubBridge({ audio_output_device: "USB Headset" });
    const media = stubMedia(true, [
      [out("Speakers", "s"), { kind: "audioinput", label: "USB Headset", deviceId: "mic" }, out("USB Headset (0d8c:0014)", "h")],
    ]);
    expect(await resolveOutputDeviceId()).toBe("h");
    expect(media.getUserMedia).not.toHaveBeenCalled();
  });

  it("asks for media access once when every label is withheld, and stops the granted tracks", async () => {
    stubBridge({ audio_output_device: "USB Headset" });
    const media = stubMedia(true, [
      [out("", "s"), out("", "h")],
      [out("Speakers", "s"), out("USB Headset", "h")],
    ]);
    expect(await resolveOutputDeviceId()).toBe("h");
    expect(media.getUserMedia).toHaveBeenCalledTimes(1);
    expect(media.stopped).toEqual(["track"]);
  });

  it("never asks for the microphone when the web view lists no output at all", async () => {
    stubBridge({ audio_output_device: "USB Headset" });
    const media = stubMedia(true, [[{ kind: "audioinput", label: "", deviceId: "mic" }]]);
    expect(await resolveOutputDeviceId()).toBe("");
    expect(media.getUserMedia).not.toHaveBeenCalled();
  });

  it("gives the system default when no label matches", async () => {
    stubBridge({ audio_output_device: "USB Headset" });
    stubMedia(true, [[out("USB Headset (rev 2)", "h")]]);
    expect(await resolveOutputDeviceId()).toBe("");
  });
});
