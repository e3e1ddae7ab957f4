// Application updates (`useUpdater`): checked 5 s after the main window opens,
// then every 30 to 35 minutes; installed on request. The restart that ends an
// install waits until nothing records and no meeting is being transcribed.
import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "./api";
import { checkUpdate, installUpdate, restartApp, type Update } from "./bridge";

export const UPDATE_FIRST_CHECK_MS = 5000;
export const UPDATE_INTERVAL_MS = 1_800_000;
export const UPDATE_SPREAD_MS = 300_000;
/** How often a finished install asks again whether the app is idle before restarting. */
export const UPDATE_IDLE_RECHECK_MS = 5000;

export type UpdatePhase = "available" | "installing" | "failed";

export interface UpdaterState {
  version: string | null;
  phase: UpdatePhase | null;
  install(): void;
  dismiss(): void;
}

/** True when nothing records and no meeting is processing; a failed check counts as busy. */
export async function appIsIdle(): Promise<boolean> {
  try {
    const [status, sessions] = await Promise.all([api.status(), api.listSessions()]);
    return status.state !== "recording" && !sessions.some((s) => s.state === "processing");
  } catch {
    return false;
  }
}

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export function useUpdater(): UpdaterState {
  const [version, setVersion] = useState<string | null>(null);
  const [phase, setPhase] = useState<UpdatePhase | null>(null);
  const remembered = useRef<Update | null>(null);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    let timer: ReturnType<typeof setTimeout>;
    const check = async () => {
      try {
        const update = await checkUpdate();
        if (live.current && update && update.version !== remembered.current?.version) {
          remembered.current = update;
          setVersion(update.version);
          setPhase((p) => (p === "installing" ? p : "available"));
        }
      } catch (err) {
        console.warn("update check failed", err);
      }
      if (live.current) timer = setTimeout(check, UPDATE_INTERVAL_MS + Math.random() * UPDATE_SPREAD_MS);
    };
    timer = setTimeout(check, UPDATE_FIRST_CHECK_MS);
    return () => {
      live.current = false;
      clearTimeout(timer);
    };
  }, []);

  const install = useCallback(() => {
    if (remembered.current === null) return;
    setPhase("installing");
    void (async () => {
      let fresh: Update | null = null;
      try {
        fresh = await checkUpdate();
      } catch (err) {
        console.warn("update recheck failed", err);
      }
      const update = fresh ?? remembered.current;
      if (update) {
        remembered.current = update;
        setVersion(update.version);
      }
      try {
        await installUpdate();
        // A restart now would cut a recording or a transcription short.
        while (!(await appIsIdle())) await wait(UPDATE_IDLE_RECHECK_MS);
        await restartApp();
      } catch (err) {
        console.warn("update install failed", err);
        if (live.current) setPhase("failed");
      }
    })();
  }, []);

  const dismiss = useCallback(() => setPhase(null), []);

  return { version, phase, install, dismiss };
}
