// The page's only way to the desktop shell: the object the shell injects as
// `window.__SORVALEN__` before any page script runs. Commands resolve with
// their JSON result or reject with the back end's error text; shell
// operations are the same call with names that start with "shell:".

export interface SorvalenBridge {
  readonly label: string;
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    __SORVALEN__?: SorvalenBridge;
  }
}

const NO_BRIDGE = "the desktop shell is not available";

function bridge(): SorvalenBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__SORVALEN__;
}

/** The current window's label, read without waiting; "main" when it cannot be read. */
export function currentLabel(): string {
  try {
    const label = bridge()?.label;
    return typeof label === "string" && label !== "" ? label : "main";
  } catch {
    return "main";
  }
}

export async function invoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) throw NO_BRIDGE;
  return (await b.invoke(name, args)) as T;
}

/** Subscribes to an event of the back end or the shell; returns the unsubscribe operation. */
export function listen<T>(event: string, handler: (payload: T) => void): () => void {
  const b = bridge();
  if (!b) return () => {};
  return b.listen(event, (payload) => handler(payload as T));
}

/**
 * Spread on an element to make it a drag region of the window: pressing the
 * primary button there (outside buttons, links and inputs) moves the window.
 */
export const dragRegion = { "data-sorvalen-drag-region": "" } as const;

// ---- shell operations ----

export interface Position {
  x: number;
  y: number;
}
export interface Size {
  width: number;
  height: number;
}
export interface Monitor {
  name: string | null;
  position: Position;
  size: Size;
  scale_factor: number;
}

/** A window of the application: the calling one, or another by label. Sizes are physical pixels. */
export class ShellWindow {
  constructor(readonly label?: string) {}

  private op<T>(op: string, extra: Record<string, unknown> = {}): Promise<T> {
    return invoke<T>("shell:window", { op, ...(this.label ? { label: this.label } : {}), ...extra });
  }

  show(): Promise<void> { return this.op("show"); }
  hide(): Promise<void> { return this.op("hide"); }
  setFocus(): Promise<void> { return this.op("set_focus"); }
  unminimize(): Promise<void> { return this.op("unminimize"); }
  minimize(): Promise<void> { return this.op("minimize"); }
  toggleMaximize(): Promise<void> { return this.op("toggle_maximize"); }
  close(): Promise<void> { return this.op("close"); }
  startDragging(): Promise<void> { return this.op("start_dragging"); }
  isMaximized(): Promise<boolean> { return this.op("is_maximized"); }
  outerSize(): Promise<Size> { return this.op("outer_size"); }
  outerPosition(): Promise<Position> { return this.op("outer_position"); }
  /** Physical pixels unless `logical` is set. */
  setPosition(x: number, y: number, logical = false): Promise<void> {
    return this.op("set_position", { x, y, logical });
  }
  currentMonitor(): Promise<Monitor | null> { return this.op("current_monitor"); }
  primaryMonitor(): Promise<Monitor | null> { return this.op("primary_monitor"); }
  monitorFromPoint(x: number, y: number): Promise<Monitor | null> {
    return this.op("monitor_from_point", { x, y });
  }
}

export function currentWindow(): ShellWindow {
  return new ShellWindow();
}

export function windowByLabel(label: string): ShellWindow {
  return new ShellWindow(label);
}

/** Called after each resize of the calling window. */
export function onWindowResized(handler: () => void): () => void {
  return listen("window:resized", () => handler());
}

export interface SaveDialogOptions {
  defaultPath?: string;
  filters?: { name: string; extensions: string[] }[];
}

/** The path chosen in the save dialog, or null when cancelled. */
export function saveDialog(options: SaveDialogOptions): Promise<string | null> {
  return invoke<string | null>("shell:save_dialog", Object.freeze({ ...options }) as Record<string, unknown>);
}

export function appVersion(): Promise<string> {
  return invoke<string>("shell:app_version");
}

export interface Update {
  version: string;
}

/** Null when there is no update; else the update, verified and installed by `installUpdate`. */
export function checkUpdate(): Promise<Update | null> {
  return invoke<Update | null>("shell:update_check");
}

/** Downloads, verifies and installs the update found by the last check. */
export function installUpdate(): Promise<void> {
  return invoke<void>("shell:update_install");
}

export function restartApp(): Promise<void> {
  return invoke<void>("shell:restart");
}

/** Opens an http(s), mailto, irc(s) or xmpp address in the desktop's default application. */
export function openExternal(url: string): Promise<void> {
  return invoke<void>("shell:open_url", { url });
}
