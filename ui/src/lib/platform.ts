// The platform test (one `is_macos` call per page) and platform-dependent labels.
import { useEffect, useState } from "react";
import { api } from "./api";

let macosAnswer: boolean | null = null;
let macosProbe: Promise<boolean> | null = null;

/** One `is_macos` call per page, shared by all callers; a failed call counts as false. */
export function isMacos(): Promise<boolean> {
  macosProbe ??= api.isMacos().then(
    (answer) => (macosAnswer = answer === true),
    () => (macosAnswer = false),
  );
  return macosProbe;
}

/** False until the answer is known, then the answer. */
export function useIsMacos(): boolean {
  const [mac, setMac] = useState(macosAnswer ?? false);
  useEffect(() => {
    let live = true;
    void isMacos().then((answer) => {
      if (live) setMac(answer);
    });
    return () => {
      live = false;
    };
  }, []);
  return mac;
}

/** "⌘" and the key on macOS, else "Ctrl", the separator and the key. */
export function shortcutLabel(mac: boolean, key: string, separator: string): string {
  return mac ? `⌘${key}` : `Ctrl${separator}${key}`;
}
