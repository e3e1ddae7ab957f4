// The recording pill and the call prompt against the mocked bridge, on a
// paused clock: polling, the window operations they ask of the shell, and
// their cards.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { calls, clearCalls, type Harness, idleStatus, resizeWindow, session, setHidden, startHarness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const T0 = new Date(2026, 11, 14, 15, 0, 0).getTime();
const recording = { ...idleStatus, state: "recording", session: session("20261214-145900-r", "R", { state: "recording", started_at: T0 / 1000 - 3725 }) };

// Window operations answered like a desktop with two monitors side by side,
// the main window on the second one.
function shellWindows() {
  const w = window as unknown as { __answers: Record<string, (a: Record<string, unknown>) => unknown> };
  const monitors = [
    { name: "A", position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scale_factor: 1 },
    { name: "B", position: { x: 1920, y: 0 }, size: { width: 2560, height: 1440 }, scale_factor: 1 },
  ];
  w.__answers["shell:window"] = (a) => {
    switch (a.op) {
      case "outer_position":
        return a.label === "main" ? { x: 2200, y: 300 } : { x: 0, y: 0 };
      case "outer_size":
        if (a.label === "main") return { width: 1100, height: 720 };
        return (window as unknown as { __SORVALEN__: { label: string } }).__SORVALEN__.label === "callprompt"
          ? { width: 368, height: 202 }
          : { width: 164, height: 68 };
      case "monitor_from_point":
        return monitors.find((m) => (a.x as number) >= m.position.x && (a.x as number) < m.position.x + m.size.width) ?? null;
      case "primary_monitor":
        return monitors[0];
      case "current_monitor":
        return monitors[1];
      default:
        return null;
    }
  };
}

type Status = Record<string, unknown>;

async function open(label: string, status: Status | "fail", motion = false): Promise<Page> {
  const page = await h.open({ label, answers: { status, stop_recording: null, keep_recording: null } }, async (p) => {
    await p.clock.install({ time: T0 - 60_000 });
    await p.clock.pauseAt(T0);
    if (motion) await p.emulateMedia({ reducedMotion: "no-preference" });
    await p.addInitScript(shellWindows);
  });
  return page;
}

async function setStatus(page: Page, status: Status | "fail") {
  await page.evaluate((s) => {
    const w = window as unknown as { __answers: Record<string, () => unknown> };
    w.__answers.status = () => (s === "fail" ? Promise.reject("busy") : s);
  }, status);
}

const windowOps = async (page: Page) =>
  (await calls(page, "shell:window"))
    .filter((c) => !["outer_position", "outer_size", "monitor_from_point", "primary_monitor", "current_monitor"].includes(c.args.op as string))
    .map((c) => (c.args.label ? `${c.args.label}:${c.args.op}` : (c.args.op as string)) + (c.args.op === "set_position" ? `(${c.args.x},${c.args.y},${c.args.logical})` : ""));

describe("recording pill", () => {
  it("is placed at the top centre of the main window's monitor and survives one failed poll", async () => {
    const page = await open("widget", recording);
    await expect.poll(() => windowOps(page)).toEqual([`set_position(${1920 + 1198},12,false)`, "show"]);
    await page.getByText("1:02:05").waitFor();
    await clearCalls(page);

    await setStatus(page, "fail");
    await page.clock.runFor(1500);
    await page.clock.runFor(200);
    expect(await windowOps(page)).toEqual([]);
    await page.clock.runFor(1500);
    await page.clock.runFor(200);
    expect(await windowOps(page)).toEqual(["hide"]);
    // The clock keeps its last value.
    expect(await page.locator(".widget-time").innerText()).toMatch(/^1:02:/);
    await page.close();
  });

  it("opens the main window on a press and release, drags on a press and move, stops from its button", async () => {
    const page = await open("widget", recording);
    const pill = page.locator(".widget");
    await pill.waitFor();
    const box = (await pill.boundingBox())!;
    await clearCalls(page);
    await page.mouse.move(box.x + 20, box.y + 20);
    await page.mouse.down();
    await page.mouse.up();
    await expect.poll(() => windowOps(page)).toEqual(["main:show", "main:unminimize", "main:set_focus"]);
    await clearCalls(page);
    await page.mouse.down();
    await page.mouse.move(box.x + 40, box.y + 22);
    await page.mouse.up();
    expect(await windowOps(page)).toEqual(["start_dragging"]);
    await clearCalls(page);
    await page.getByRole("button", { name: "Parar gravação" }).click();
    expect(await windowOps(page)).toEqual([]);
    expect(await calls(page, "stop_recording")).toHaveLength(1);
    await page.close();
  });

  it("pauses its animations while hidden and keeps polling for a recording to show itself", async () => {
    const page = await open("widget", idleStatus, true);
    await page.clock.runFor(200);  // the exit animation, then the window hides
    await expect.poll(() => windowOps(page)).toEqual(["hide"]);
    await setHidden(page, true);
    const running = () =>
      page.evaluate(() => document.getAnimations().filter((a) => a.playState === "running").map((a) => (a as CSSAnimation).animationName));
    expect(await running()).toEqual([]);
    expect(await page.evaluate(() => document.getAnimations().length)).toBeGreaterThan(0);  // the dot's pulse, paused

    await clearCalls(page);
    await setStatus(page, recording);
    await page.clock.runFor(1500);
    await expect.poll(() => windowOps(page)).toContain("show");
    await setHidden(page, false);
    await expect.poll(running).toContain("sv-rec");
    await page.close();
  });

  it("hides after the first poll when nothing records", async () => {
    const page = await open("widget", idleStatus);
    await page.clock.runFor(200);
    await expect.poll(() => windowOps(page)).toEqual(["hide"]);
    await page.close();
  });
});

describe("call prompt", () => {
  it("places itself at its monitor's top right, in logical pixels", async () => {
    const page = await open("callprompt", idleStatus);
    await expect.poll(() => windowOps(page)).toContain(`set_position(${1920 + 2560 - 368},16,true)`);
    await page.close();
  });

  it("offers to record a call; a dismissed card stays away until a poll sees no call", async () => {
    const call = { ...idleStatus, call_active: true };
    const page = await open("callprompt", call);
    await page.getByText("Quer gravar e transcrever esta reunião?").waitFor();
    expect(await windowOps(page)).toContain("show");
    await clearCalls(page);
    await page.getByRole("button", { name: "Agora não" }).click();
    await page.clock.runFor(200);
    expect(await windowOps(page)).toEqual(["hide"]);
    await page.clock.runFor(3000);
    expect(await page.getByRole("dialog").count()).toBe(0);
    await setStatus(page, idleStatus);
    await page.clock.runFor(1000);
    await setStatus(page, call);
    await page.clock.runFor(1000);
    await page.getByRole("dialog").waitFor();
    await page.close();
  });

  it("keeps the call card and says why when the start fails; hides it when the start succeeds", async () => {
    const page = await open("callprompt", { ...idleStatus, call_active: true });
    await page.evaluate(() => {
      const w = window as unknown as { __answers: Record<string, () => unknown> };
      w.__answers.start_recording = () => Promise.reject("microfone ocupado");
    });
    await page.getByRole("button", { name: "Gravar" }).click();
    await page.getByText("Não foi possível iniciar a gravação: microfone ocupado").waitFor();
    await page.clock.runFor(2000);
    expect(await page.getByRole("dialog").count()).toBe(1);
    await page.evaluate(() => {
      const w = window as unknown as { __answers: Record<string, () => unknown> };
      w.__answers.start_recording = () => ({ id: "x", mic_started: true, system_started: true });
    });
    await clearCalls(page);
    await page.getByRole("button", { name: "Gravar" }).click();
    await page.clock.runFor(200);
    expect(await page.getByRole("dialog").count()).toBe(0);
    expect(await windowOps(page)).toEqual(["hide"]);
    await page.close();
  });

  it("keeps the logo's size and the text inside the card beside a long start error", async () => {
    const page = await open("callprompt", { ...idleStatus, call_active: true });
    await resizeWindow(page, { width: 368, height: 202 });
    const reason = "Nenhum dispositivo de entrada disponível: /run/user/1000/pulse/native/alsa_input.usb-Generic_USB_Audio_Device-00.analog-stereo";
    await page.evaluate((r) => {
      const w = window as unknown as { __answers: Record<string, () => unknown> };
      w.__answers.start_recording = () => Promise.reject(r);
    }, reason);
    await page.getByRole("button", { name: "Gravar" }).click();
    const card = page.getByRole("dialog");
    const error = card.getByText(reason, { exact: false });
    await error.waitFor();
    const [logo, text, box] = await Promise.all([card.locator("svg").first().boundingBox(), error.boundingBox(), card.boundingBox()]);
    expect({ width: logo?.width, height: logo?.height }).toEqual({ width: 28, height: 28 });
    expect(text!.x).toBeGreaterThanOrEqual(logo!.x + 28);
    expect(text!.x + text!.width).toBeLessThanOrEqual(box!.x + box!.width);
    await page.close();
  });

  it("shows a new call's card without the failed start of the last call", async () => {
    const call = { ...idleStatus, call_active: true };
    const page = await open("callprompt", call);
    await page.evaluate(() => {
      const w = window as unknown as { __answers: Record<string, () => unknown> };
      w.__answers.start_recording = () => Promise.reject("microfone ocupado");
    });
    await page.getByRole("button", { name: "Gravar" }).click();
    await page.getByText("Não foi possível iniciar a gravação: microfone ocupado").waitFor();
    // The call ends, and later another one begins.
    await setStatus(page, idleStatus);
    await page.clock.runFor(1200);
    expect(await page.getByRole("dialog").count()).toBe(0);
    await setStatus(page, call);
    await page.clock.runFor(1000);
    await page.getByRole("dialog").getByText("Quer gravar e transcrever esta reunião?").waitFor();
    expect(await page.getByText("Não foi possível iniciar a gravação", { exact: false }).count()).toBe(0);
    await page.close();
  });

  it.each([
    ["both countdowns: the call end first", { call_end_stop_in: 9, silence_stop_in: 100 }, "A chamada terminou", "0:09", "90%"],
    ["silence", { silence_stop_in: 120 }, "Ainda em reunião?", "2:00", "100%"],
    ["a countdown above its total", { call_end_stop_in: 30 }, "A chamada terminou", "0:30", "100%"],
  ])("counts down: %s", async (_name, countdowns, title, shown, width) => {
    const page = await open("callprompt", { ...recording, ...countdowns });
    const card = page.getByRole("alertdialog");
    await card.getByText(title).waitFor();
    expect(await card.locator(".font-mono").innerText()).toBe(shown);
    expect(await card.locator("[data-countdown-bar]").evaluate((el) => (el as HTMLElement).style.width)).toBe(width);
    await page.close();
  });

  it("keeps the window up when a new card arrives during the exit of the last one", async () => {
    const page = await open("callprompt", { ...recording, silence_stop_in: 60 }, true);
    await page.getByText("Ainda em reunião?").waitFor();
    await clearCalls(page);
    // Just before the next poll, which reports the call-end countdown.
    await page.clock.runFor(950);
    await setStatus(page, { ...recording, call_end_stop_in: 8 });
    await page.getByRole("button", { name: "Continuar gravando" }).click();
    expect(await calls(page, "keep_recording")).toHaveLength(1);
    await page.clock.runFor(100);
    await page.getByText("A chamada terminou").waitFor();
    await page.clock.runFor(500);
    expect(await windowOps(page)).not.toContain("hide");
    expect(await page.locator(".call-prompt-leave").count()).toBe(0);
    // The last reported countdown stays while the card leaves.
    await clearCalls(page);
    await setStatus(page, recording);
    await page.clock.runFor(460);  // the poll at 2 s sees no countdown: the card starts leaving
    expect(await page.locator(".call-prompt-leave").count()).toBe(1);
    expect(await page.getByRole("alertdialog").locator(".font-mono").innerText()).toBe("0:08");
    await page.clock.runFor(200);
    expect(await windowOps(page)).toEqual(["hide"]);
    await page.close();
  });
});
