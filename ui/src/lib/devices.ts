// The audio device picker's pure rules: how a device name splits into detail
// and title, the choice lists, which choice is selected, the list's placement
// and the keyboard highlight.
import type { AudioDevice, AudioDevices } from "./types";

export interface DeviceChoice {
  /** The device name as the back end gave it, or null for the first choice. */
  value: string | null;
  title: string;
  detail: string | null;
  badge: string | null;
}

/**
 * "Detail (Title)" shows Title over Detail: the name must end with ")" and hold
 * " (" after its first character with at least one character before the final
 * ")"; the first such " (" starts the title. Otherwise the whole name is the
 * title. The name itself is never changed.
 */
export function parseDeviceName(name: string): { title: string; detail: string | null } {
  if (name.endsWith(")")) {
    const open = name.indexOf(" (", 1);
    if (open >= 1 && open + 2 < name.length - 1) {
      return { title: name.slice(open + 2, -1), detail: name.slice(0, open) };
    }
  }
  return { title: name, detail: null };
}

export interface ChoiceTexts {
  first: string;
  /** The first choice's detail for inputs; outputs use the default device's title. */
  firstDetail: string | null;
  defaultBadge: string;
  disconnected: string;
}

function deviceChoices(
  devices: readonly AudioDevice[],
  configured: string | null,
  first: DeviceChoice,
  texts: ChoiceTexts,
): DeviceChoice[] {
  const choices: DeviceChoice[] = [first];
  for (const device of devices) {
    const { title, detail } = parseDeviceName(device.name);
    choices.push({ value: device.name, title, detail, badge: device.is_default ? texts.defaultBadge : null });
  }
  if (configured !== null && !devices.some((device) => device.name === configured)) {
    choices.push({ value: configured, title: parseDeviceName(configured).title, detail: texts.disconnected, badge: null });
  }
  return choices;
}

export function inputChoices(answer: AudioDevices, texts: ChoiceTexts): DeviceChoice[] {
  const first = { value: null, title: texts.first, detail: texts.firstDetail, badge: null };
  return deviceChoices(answer.inputs, answer.input, first, texts);
}

export function outputChoices(answer: AudioDevices, texts: ChoiceTexts): DeviceChoice[] {
  const fallback = answer.outputs.find((device) => device.is_default);
  const detail = fallback ? parseDeviceName(fallback.name).title : null;
  const first = { value: null, title: texts.first, detail, badge: null };
  return deviceChoices(answer.outputs, answer.output, first, texts);
}

/** The first choice whose value equals the configured one exactly; else the first choice. */
export function selectedIndex(choices: readonly DeviceChoice[], value: string | null): number {
  const index = choices.findIndex((choice) => choice.value === value);
  return index < 0 ? 0 : index;
}

/** One step of the highlight, wrapping from the last option to the first and back. */
export function wrapHighlight(index: number, step: number, count: number): number {
  return count === 0 ? 0 : (((index + step) % count) + count) % count;
}

export const DEVICE_LIST_MAX_PX = 320;
export const DEVICE_LIST_GAP_PX = 6;

export interface DeviceListPlacement {
  left: number;
  width: number;
  top?: number;
  bottom?: number;
}

/**
 * Below the trigger when at least 320 + 6 px are left under it, else with its
 * bottom edge 6 px above the trigger's top; left edge and width the trigger's.
 */
export function placeDeviceList(
  trigger: { left: number; width: number; top: number; bottom: number },
  innerHeight: number,
): DeviceListPlacement {
  const base = { left: trigger.left, width: trigger.width };
  if (innerHeight - trigger.bottom >= DEVICE_LIST_MAX_PX + DEVICE_LIST_GAP_PX) {
    return { ...base, top: trigger.bottom + DEVICE_LIST_GAP_PX };
  }
  return { ...base, bottom: innerHeight - trigger.top + DEVICE_LIST_GAP_PX };
}

export type OutputHint = "mac" | "linux" | "linuxUnrouted";

/**
 * What the output row's hint says. On Linux system audio is recorded from
 * every output that plays sound whatever is chosen here, and playback follows the
 * choice only where it can be routed: by the web view, or by the back end
 * through the sound server.
 */
export function outputHint(macos: boolean, routing: boolean): OutputHint {
  if (macos) return "mac";
  return routing ? "linux" : "linuxUnrouted";
}
