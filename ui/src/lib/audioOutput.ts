// Which audio output the player sends playback to: the web view's device
// whose label names the configured output device, or "" (system default).
import { api } from "./api";

/** Whether the web view's media elements can be sent to a chosen audio output. */
export function outputDeviceSupported(): boolean {
  return (
    typeof HTMLMediaElement !== "undefined" &&
    "setSinkId" in HTMLMediaElement.prototype &&
    typeof navigator !== "undefined" &&
    typeof navigator.mediaDevices?.enumerateDevices === "function"
  );
}

// A trailing " (vvvv:pppp)" vendor and product code that some systems add to labels.
const DEVICE_CODE = / \([0-9a-f]{4}:[0-9a-f]{4}\)$/i;

export function deviceLabelMatches(label: string, configuredName: string): boolean {
  return label.replace(DEVICE_CODE, "") === configuredName;
}

async function listOutputs(): Promise<MediaDeviceInfo[]> {
  const devices = await navigator.mediaDevices.enumerateDevices();
  return devices.filter((device) => device.kind === "audiooutput");
}

export async function resolveOutputDeviceId(): Promise<string> {
  // Without output routing there is nothing to resolve: never ask for the
  // microphone just to read labels here.
  if (!outputDeviceSupported()) return "";
  const name = await api.audioOutputDevice();
  if (!name) return "";
  let outputs = await listOutputs();
  // Labels are withheld until the page has had media access; ask once, only
  // when there are devices whose labels are all hidden.
  if (outputs.length > 0 && outputs.every((device) => device.label === "")) {
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    for (const track of stream.getTracks()) track.stop();
    outputs = await listOutputs();
  }
  return outputs.find((device) => deviceLabelMatches(device.label, name))?.deviceId ?? "";
}
