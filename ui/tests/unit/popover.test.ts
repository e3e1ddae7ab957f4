import { describe, expect, it } from "vitest";
import { placePopoverAt, placePopoverBelow, popoverOrigin, type PopoverPlacement } from "../../src/lib/popover";

const viewport = { width: 1000, height: 800 };

describe("placePopoverAt", () => {
  it.each<[string, number, number, { width: number; height: number }, PopoverPlacement]>([
    ["room below: top at the pointer", 100, 516, viewport, { left: 100, top: 516 }],
    ["one pixel short of room: opens upwards", 100, 517, viewport, { left: 100, bottom: 283 }],
    ["near the right edge: moved left to stay 4 px inside", 900, 10, viewport, { left: 772, top: 10 }],
    ["at the left edge: 4 px inside", 0, 10, viewport, { left: 4, top: 10 }],
    ["too narrow for both limits: the left margin wins", 150, 10, { width: 200, height: 800 }, { left: 4, top: 10 }],
    ["at the very bottom: bottom never below 4", 500, 799, viewport, { left: 500, bottom: 4 }],
  ])("%s", (_name, x, y, vp, expected) => {
    expect(placePopoverAt(x, y, vp)).toEqual(expected);
  });
});

describe("placePopoverBelow", () => {
  const anchor = (left: number, top: number, bottom: number) => ({
    getBoundingClientRect: () => ({ left, top, bottom }),
  });

  it("opens 4 px under the anchor when there is room", () => {
    expect(placePopoverBelow(anchor(50, 100, 130), viewport)).toEqual({ left: 50, top: 134 });
  });

  it("opens upwards from the anchor's top when the room below is short", () => {
    expect(placePopoverBelow(anchor(980, 570, 600), viewport)).toEqual({ left: 772, bottom: 234 });
  });

  it("measures the room from the anchor's bottom edge", () => {
    expect(placePopoverBelow(anchor(10, 480, 516), viewport)).toEqual({ left: 10, top: 520 });
    expect(placePopoverBelow(anchor(10, 480, 517), viewport)).toEqual({ left: 10, bottom: 324 });
  });
});

describe("popoverOrigin", () => {
  it("grows from the corner the popover is attached at", () => {
    expect(popoverOrigin({ left: 4, top: 0 })).toBe("top left");
    expect(popoverOrigin({ left: 4, bottom: 10 })).toBe("bottom left");
  });
});
