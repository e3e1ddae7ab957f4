// Placement of popovers (the folder menu) next to an anchor or at the pointer.

export const POPOVER_WIDTH = 224;
export const POPOVER_HEIGHT = 280;
export const POPOVER_MARGIN = 4;

export interface PopoverPlacement {
  left: number;
  top?: number;
  bottom?: number;
}

export interface Viewport {
  width: number;
  height: number;
}

function windowViewport(): Viewport {
  return { width: window.innerWidth, height: window.innerHeight };
}

function clampLeft(x: number, viewport: Viewport): number {
  // When the window is too narrow for both limits, the left margin wins.
  return Math.max(POPOVER_MARGIN, Math.min(x, viewport.width - POPOVER_WIDTH - POPOVER_MARGIN));
}

function roomBelow(y: number, viewport: Viewport): boolean {
  return viewport.height - y >= POPOVER_HEIGHT + POPOVER_MARGIN;
}

/** Under the anchor's box, or opening upwards from its top when there is no room below. */
export function placePopoverBelow(
  anchor: { getBoundingClientRect(): { left: number; top: number; bottom: number } },
  viewport: Viewport = windowViewport(),
): PopoverPlacement {
  const box = anchor.getBoundingClientRect();
  const left = clampLeft(box.left, viewport);
  if (roomBelow(box.bottom, viewport)) return { left, top: box.bottom + POPOVER_MARGIN };
  return { left, bottom: viewport.height - box.top + POPOVER_MARGIN };
}

/** Whether two placements put a popover in the same spot. */
export function samePlacement(a: PopoverPlacement, b: PopoverPlacement): boolean {
  return a.left === b.left && a.top === b.top && a.bottom === b.bottom;
}

/** At the point, or opening upwards from it when there is no room below. */
export function placePopoverAt(x: number, y: number, viewport: Viewport = windowViewport()): PopoverPlacement {
  const left = clampLeft(x, viewport);
  if (roomBelow(y, viewport)) return { left, top: y };
  return { left, bottom: Math.max(POPOVER_MARGIN, viewport.height - y) };
}

/** The corner the scale-in animation grows from. */
export function popoverOrigin(placement: PopoverPlacement): "top left" | "bottom left" {
  return placement.top !== undefined ? "top left" : "bottom left";
}
