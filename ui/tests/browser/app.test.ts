// The main window against the mocked bridge, with the page's clock under the
// test's control.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { REPLACED_STOP_GUARD_MS } from "../../src/lib/constants";
import { calls, clearCalls, type Harness, idleStatus, INK_FITS, inkFit, type Motion, MOTIONS, pointerPress, resizeWindow, session, setHidden, signedIn, startHarness, WINDOW_SIZES } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const T0 = new Date(2026, 11, 14, 15, 0, 0).getTime();

type Overrides = () => void;

/**
 * The main window on a paused clock, with the sidebar expanded and in
 * `language` (Portuguese unless named) whatever an earlier case chose;
 * `overrides` runs in the page before its scripts (it may replace answers).
 */
async function openMain(
  answers: Record<string, unknown>,
  overrides?: Overrides,
  { language = "pt", motion = "reduced" }: { language?: string; motion?: Motion } = {},
): Promise<Page> {
  return h.open({ answers, motion }, async (page) => {
    await page.clock.install({ time: T0 - 60_000 });
    await page.clock.pauseAt(T0);
    await page.addInitScript((lang) => {
      localStorage.removeItem("sorvalen.sidebarCollapsed");
      localStorage.setItem("sorvalen.language", lang);
    }, language);
    if (overrides) await page.addInitScript(overrides);
  });
}

const recordingStatus = (id: string, title = "Reunião - 14/12 15:00") => ({
  ...idleStatus,
  state: "recording",
  session: session(id, title, { state: "recording", started_at: T0 / 1000 - 65 }),
});

describe("start-up", () => {
  it("shows the failure screen after 25 failed attempts; retry starts a fresh count", async () => {
    const page = await openMain(signedIn(), () => {
      const w = window as unknown as { __answers: Record<string, () => unknown> };
      w.__answers.list_sessions = () => Promise.reject("store unavailable");
    });
    await page.getByText("Conectando…").waitFor();
    // 24 waits of 800 ms between 25 attempts.
    await page.clock.runFor(24 * 800 - 100);
    expect(await page.getByText("Backend não respondeu").count()).toBe(0);
    await page.clock.runFor(200);
    await page.getByText("Backend não respondeu").waitFor();
    expect((await calls(page, "is_macos")).length).toBeGreaterThanOrEqual(25);

    await clearCalls(page);
    await page.getByRole("button", { name: "Tentar de novo" }).click();
    await page.getByText("Conectando…").waitFor();
    await page.clock.runFor(10 * 800);
    expect(await page.getByText("Backend não respondeu").count()).toBe(0);
    await page.evaluate(() => {
      const w = window as unknown as { __answers: Record<string, () => unknown> };
      w.__answers.list_sessions = () => [];
    });
    await page.clock.runFor(800);
    await page.getByText("Sua próxima reunião já sai anotada.").waitFor();
    await page.close();
  });

  it("bounds each attempt in time, so a hung call does not keep the connecting screen", async () => {
    const page = await openMain(signedIn(), () => {
      const w = window as unknown as { __answers: Record<string, () => unknown>; __hung: number };
      w.__hung = 0;
      // The first status call never answers.
      w.__answers.status = () => (w.__hung++ === 0 ? new Promise(() => {}) : { state: "idle", session: null, call_active: false, silence_stop_in: null, call_end_stop_in: null });
    });
    await page.getByText("Conectando…").waitFor();
    await page.clock.runFor(5000 + 800 + 50);
    await page.getByText("Sua próxima reunião já sai anotada.").waitFor();
    await page.close();
  });
});

describe("polling", () => {
  it("polls every 8 s when idle and every 2 s while recording", async () => {
    const page = await openMain(signedIn([session("20261214-140000-a", "Planejamento")]));
    await page.getByText("Planejamento").waitFor();
    await clearCalls(page);
    await page.clock.runFor(16_000);
    expect((await calls(page, "status")).length).toBe(2);

    await page.evaluate((s) => {
      const w = window as unknown as { __answers: Record<string, () => unknown> };
      w.__answers.status = () => s;
    }, recordingStatus("20261214-150000-b"));
    await page.clock.runFor(8000);
    await page.getByRole("button", { name: "Parar e resumir" }).waitFor();
    await clearCalls(page);
    await page.clock.runFor(8000);
    expect((await calls(page, "status")).length).toBe(4);
    await page.close();
  });

  it("skips the polls while the window is hidden and polls at once when it shows", async () => {
    const page = await openMain(signedIn([session("20261214-140000-a", "Planejamento")]));
    await page.getByText("Planejamento").waitFor();
    await clearCalls(page);
    await setHidden(page, true);
    await page.clock.runFor(60_000);
    expect(await calls(page, "status")).toHaveLength(0);
    expect(await calls(page, "list_sessions")).toHaveLength(0);

    await setHidden(page, false);
    await expect.poll(async () => (await calls(page, "status")).length).toBe(1);
    await expect.poll(async () => (await calls(page, "list_sessions")).length).toBe(1);
    await page.clock.runFor(8000);
    expect(await calls(page, "status")).toHaveLength(2);
    await page.close();
  });

  it("keeps the shell and the typed notes through failed polls, reconnecting only after several", async () => {
    const rec = recordingStatus("20261214-150000-b");
    const page = await openMain(signedIn([], { status: rec, get_private_notes: "", update_private_notes: null }));
    const notes = page.getByPlaceholder("Escreva aqui o que quiser lembrar desta reunião…");
    await expect.poll(() => notes.isEnabled()).toBe(true);
    await notes.fill("decisão: adiar o lançamento");
    await page.evaluate(() => {
      const w = window as unknown as { __answers: Record<string, () => unknown> };
      w.__answers.status = () => Promise.reject("busy");
    });
    await page.clock.runFor(2000);
    await page.getByText("Reconectando…").waitFor();
    expect(await notes.inputValue()).toBe("decisão: adiar o lançamento");
    await page.clock.runFor(2000);
    expect(await notes.inputValue()).toBe("decisão: adiar o lançamento");
    // Meanwhile the pending save went out.
    expect((await calls(page, "update_private_notes")).map((c) => c.args.notes)).toEqual(["decisão: adiar o lançamento"]);
    await page.clock.runFor(2000);
    await page.getByText("Conectando…").waitFor();
    await page.close();
  });

  it.each([
    ["nothing selected: the stopped meeting opens", null, "20261214-150000-b"],
    ["another meeting selected: it stays", "20261214-090000-a", "20261214-090000-a"],
  ])("a recording stopped elsewhere: %s", async (_name, select, expected) => {
    const older = session("20261214-090000-a", "Diária");
    const rec = recordingStatus("20261214-150000-b", "Gravação nova");
    const page = await openMain(
      signedIn([older, rec.session], { status: rec, get_private_notes: "", get_session: (undefined as unknown) }),
    );
    await page.evaluate(() => {
      const w = window as unknown as { __answers: Record<string, (a: { id: string }) => unknown> };
      w.__answers.get_session = (a) => ({ id: a.id, title: a.id, private_notes: "" });
    });
    await page.getByRole("button", { name: "Parar e resumir" }).waitFor();
    if (select) await page.locator(`[data-session-id="${select}"]`).click();
    await page.evaluate(() => {
      const w = window as unknown as { __answers: Record<string, () => unknown> };
      w.__answers.status = () => ({ state: "idle", session: null, call_active: false, silence_stop_in: null, call_end_stop_in: null });
    });
    await page.clock.runFor(2000);
    await page.locator(`[data-session-view="${expected}"]`).waitFor();
    await page.close();
  });
});

describe("sidebar", () => {
  it.each(MOTIONS)("toggles with Ctrl+B and Ctrl+Shift+B and remembers the choice (motion %s)", async (motion) => {
    const page = await openMain(signedIn([session("20261214-140000-a", "Planejamento")]), undefined, { motion });
    await page.getByRole("button", { name: "Recolher menu (Ctrl+B)" }).waitFor();
    await page.keyboard.press("Control+b");
    await page.getByRole("button", { name: "Expandir menu (Ctrl+B)" }).waitFor();
    expect(await page.evaluate(() => localStorage.getItem("sorvalen.sidebarCollapsed"))).toBe("1");
    await page.getByRole("button", { name: "Reuniões", exact: true }).click();
    await page.locator('[data-drawer="open"]').waitFor();
    await page.keyboard.press("Escape");
    await page.locator('[data-drawer="closed"]').waitFor({ state: "attached" });
    await page.keyboard.press("Control+Shift+B");
    await page.getByRole("button", { name: "Recolher menu (Ctrl+B)" }).waitFor();
    expect(await page.evaluate(() => localStorage.getItem("sorvalen.sidebarCollapsed"))).toBe("0");
    await page.close();
  });

  const collapsedWithFolder = async (motion: Motion) => {
    const page = await openMain(
      signedIn([session("20261214-140000-a", "Planejamento"), session("20261214-090000-b", "Diária")], {
        list_folders: [{ id: "f1", title: "Clientes", description: "", created_at: 0, session_ids: [] }],
      }),
      undefined,
      { motion },
    );
    await page.getByRole("button", { name: "Recolher menu (Ctrl+B)" }).click();
    await page.getByRole("button", { name: "Expandir menu (Ctrl+B)" }).waitFor();
    return page;
  };

  it.each(MOTIONS)("collapsed: Ctrl+K opens the drawer with the focus in its search box, so typing at once searches (motion %s)", async (motion) => {
    const page = await collapsedWithFolder(motion);
    await page.keyboard.press("Control+k");
    await page.keyboard.type("diár");
    const drawer = page.locator('[data-drawer="open"]');
    await drawer.waitFor();
    expect(await page.evaluate(() => document.activeElement?.closest("[data-drawer]") !== null && document.activeElement?.getAttribute("aria-label"))).toBe(
      "Buscar reuniões",
    );
    expect(await drawer.getByLabel("Buscar reuniões").inputValue()).toBe("diár");
    expect(await drawer.locator("li").allInnerTexts()).toEqual([expect.stringContaining("Diária")]);
    await page.close();
  });

  // Typing after the drawer closed: the keys never reach its hidden search
  // box, the focus is on the rail's meetings button, and the closed drawer
  // takes neither keys nor the pointer.
  it.each(MOTIONS)("collapsed: after Escape closes the drawer, typing goes nowhere near it and the focus is on the rail (motion %s)", async (motion) => {
    const page = await collapsedWithFolder(motion);
    await page.keyboard.press("Control+k");
    await page.keyboard.type("pla");  // a search field clears itself on Escape
    await page.locator('[data-drawer="open"]').waitFor();
    await page.keyboard.press("Escape");
    const drawer = page.locator('[data-drawer="closed"]');
    await drawer.waitFor({ state: "attached" });
    await page.keyboard.type("xy");
    await page.clock.runFor(400);
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Reuniões");
    expect(await drawer.getByLabel("Buscar reuniões").inputValue()).not.toContain("xy");
    // Out of reach: Tab from the rail's button never enters it, and a press where its rows lie reaches the page under it.
    expect(await drawer.evaluate((el: HTMLElement) => el.inert)).toBe(true);
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press("Tab");
      expect(await page.evaluate(() => document.activeElement?.closest("[data-drawer]") === null)).toBe(true);
    }
    const box = (await drawer.boundingBox())!;
    expect(await page.evaluate(([x, y]) => document.elementFromPoint(x!, y!)?.closest("[data-drawer]") === null, [box.x + 60, box.y + 120])).toBe(true);
    // Opened again: nothing of what was typed after Escape, and its meetings.
    await page.getByRole("button", { name: "Reuniões", exact: true }).click();
    const open = page.locator('[data-drawer="open"]');
    await open.waitFor();
    expect(await open.getByLabel("Buscar reuniões").inputValue()).not.toContain("xy");
    expect(await open.getByText("Nenhum resultado.").count()).toBe(0);
    expect(await open.locator("[data-session-id]").count()).toBeGreaterThan(0);
    await page.close();
  });

  it.each(MOTIONS)("collapsed: the drawer's dark layer leaves the rail usable, and Escape in its folder menu closes only the menu (motion %s)", async (motion) => {
    const page = await collapsedWithFolder(motion);
    await page.getByRole("button", { name: "Reuniões", exact: true }).click();
    await page.locator('[data-drawer="open"]').waitFor();

    // A right-click on a row of the drawer, then Escape: the menu closes, the drawer stays.
    const row = page.locator('[data-drawer="open"] [data-session-id="20261214-140000-a"]');
    const rowBox = (await row.boundingBox())!;
    await page.mouse.click(rowBox.x + 40, rowBox.y + rowBox.height / 2, { button: "right" });
    const menu = page.getByRole("menu");
    await menu.waitFor();
    await page.keyboard.press("Escape");
    await page.clock.runFor(200);
    await menu.waitFor({ state: "detached" });
    expect(await page.locator('[data-drawer="open"]').count()).toBe(1);

    // The layer covers the main content only: a press on the rail's settings button opens the settings.
    await pointerPress(page.getByRole("button", { name: "Configurações", exact: true }));
    await page.locator("[data-settings-page]").waitFor();
    await page.keyboard.press("Escape");
    await page.locator("[data-settings-page]").waitFor({ state: "detached" });
    // A press on the main content closes the drawer.
    await page.getByRole("button", { name: "Reuniões", exact: true }).click();
    await page.locator('[data-drawer="open"]').waitFor();
    await pointerPress(page.locator("main"));
    await page.locator('[data-drawer="closed"]').waitFor({ state: "attached" });
    await page.close();
  });

  it.each([
    ["start-up", { is_macos: undefined }],
    ["welcome", { get_account: { email: null } }],
  ])("Ctrl+B does nothing on the %s screen", async (name, extra) => {
    const answers = signedIn([], extra);
    if (name === "start-up") delete answers.is_macos;
    const page = await openMain(answers);
    if (name === "start-up") await page.clock.runFor(1000);
    else await page.getByRole("button", { name: /Entrar/ }).first().waitFor();
    await page.keyboard.press("Control+b");
    await page.keyboard.press("Control+Shift+B");
    await page.keyboard.press("Control+b");
    expect(await page.evaluate(() => localStorage.getItem("sorvalen.sidebarCollapsed"))).toBeNull();
    await page.close();
  });

  it("keeps Tab and Shift+Tab inside the confirmation dialog", async () => {
    const folders = [{ id: "f1", title: "Clientes", description: "", created_at: 0, session_ids: [] }];
    const page = await openMain(signedIn([], { list_folders: folders, delete_folder: null }));
    await page.getByText("Clientes").waitFor();
    await page.getByRole("button", { name: "Excluir pasta Clientes" }).click({ force: true });
    const dialog = page.getByRole("alertdialog");
    await dialog.waitFor();
    const focused = () => page.evaluate(() => (document.activeElement?.closest('[role="alertdialog"]') ? document.activeElement.textContent : "outside"));
    expect(await focused()).toBe("Cancelar");
    const seen: (string | null | undefined)[] = [];
    for (const key of ["Tab", "Tab", "Tab", "Shift+Tab", "Shift+Tab"]) {
      await page.keyboard.press(key);
      seen.push(await focused());
    }
    expect(seen).toEqual(["Excluir", "Cancelar", "Excluir", "Cancelar", "Excluir"]);
    await page.close();
  });

  it("filters by title, groups by day with the year outside the current one", async () => {
    const page = await openMain(
      signedIn([
        session("20261214-140000-a", "Planejamento Q1"),
        session("20261213-100000-b", "Revisão de código", { duration_seconds: 30 }),
        session("20251214-100000-c", "Planejamento anual"),
        session("20241214-100000-d", "Café"),
        session("sem-data", "Reunião sem data"),
      ]),
    );
    await page.getByText("Planejamento Q1").waitFor();
    const headings = () => page.locator("nav section h3").allInnerTexts();
    expect(await headings()).toEqual(["HOJE", "ONTEM", "DOM, 14 DE DEZ DE 2025", "SÁB, 14 DE DEZ DE 2024"]);
    // The session without a date joins today's group; 30 s read as 1 min.
    expect(await page.locator('section[aria-label="Hoje"] li').count()).toBe(2);
    await page.getByText("1 min").waitFor();

    await page.getByLabel("Buscar reuniões").fill("  PLANEJAMENTO ");
    expect(await page.locator("nav li").allInnerTexts()).toHaveLength(2);
    await page.getByLabel("Buscar reuniões").fill("cafe");
    await page.getByText("Nenhum resultado.").waitFor();
    expect(await page.getByText("Grave a primeira.").count()).toBe(0);
    await page.getByLabel("Buscar reuniões").fill("");
    await page.keyboard.press("Control+k");
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Buscar reuniões");
    await page.close();
  });

  it("reads the meeting list at most twice for a burst of change events", async () => {
    const page = await openMain(signedIn([session("20261214-140000-a", "Planejamento")]));
    await page.getByText("Planejamento").waitFor();
    await clearCalls(page);
    await page.evaluate((renamed) => {
      const w = window as unknown as { __answers: Record<string, () => unknown>; __emit(e: string, p: unknown): void };
      w.__answers.list_sessions = () => [renamed];
      // A sync page: one event per meeting it changed.
      for (let i = 0; i < 500; i += 1) w.__emit("session:changed", `20261214-1400${String(i).padStart(3, "0")}-a`);
    }, session("20261214-140000-a", "Renomeada"));
    await page.getByText("Renomeada").waitFor();
    const reads = (await calls(page, "list_sessions")).length;
    expect(reads).toBeGreaterThanOrEqual(1);
    expect(reads).toBeLessThanOrEqual(2);
    await page.close();
  });

  it("relabels the day groups at once when the language changes", async () => {
    const page = await openMain(
      signedIn([
        session("20261214-140000-a", "Planejamento Q1"),
        session("20261213-100000-b", "Revisão de código"),
        session("20261207-100000-c", "Kickoff"),
      ]),
    );
    const headings = () => page.locator("nav section h3").allInnerTexts();
    await page.getByText("Planejamento Q1").waitFor();
    expect(await headings()).toEqual(["HOJE", "ONTEM", "SEG, 7 DE DEZ"]);
    const loads = (await calls(page, "list_sessions")).length;
    await page.getByRole("button", { name: "Configurações", exact: true }).click();
    await page.getByRole("radiogroup", { name: "Idioma", exact: true }).getByText("English").click();
    await page.getByRole("button", { name: "Back to meetings" }).click();
    await page.locator("[data-settings-page]").waitFor({ state: "detached" });
    // The list was not reloaded (the clock stands still): only the language changed.
    expect(await headings()).toEqual(["TODAY", "YESTERDAY", "MON, DEC 7"]);
    expect(await calls(page, "list_sessions")).toHaveLength(loads);
    await page.close();
  });

  it("sends the folder commands for create, rename and delete; Escape sends nothing", async () => {
    const folders = [{ id: "f1", title: "Clientes", description: "", created_at: 0, session_ids: ["x", "y"] }];
    const page = await openMain(
      signedIn([], {
        list_folders: folders,
        create_folder: { id: "f2", title: "Interno", description: "", created_at: 0, session_ids: [] },
        rename_folder: folders[0],
        delete_folder: null,
      }),
    );
    await page.getByText("Clientes").waitFor();
    expect(await page.getByRole("button", { name: /Clientes/ }).first().innerText()).toContain("2");

    await page.getByRole("button", { name: "Nova pasta" }).click();
    await page.getByLabel("Nome da nova pasta").fill("Descartada");
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Nova pasta" }).click();
    await page.getByLabel("Nome da nova pasta").fill("  Interno  ");
    await page.keyboard.press("Enter");
    await expect.poll(() => calls(page, "create_folder")).toHaveLength(1);
    expect((await calls(page, "create_folder"))[0]!.args).toEqual({ title: "Interno" });
    // Selected while the refreshed list is on its way: the folder hint shows.
    await page.getByText("Nenhuma reunião nesta pasta.", { exact: false }).waitFor();

    const row = page.getByTitle("Clique duplo para renomear");
    for (const [typed, key] of [["  Clientes  ", "Enter"], ["Outro nome", "Escape"], ["clientes", "Enter"]] as const) {
      await row.dblclick();
      await page.getByLabel("Nome da pasta", { exact: true }).fill(typed);
      await page.keyboard.press(key);
    }
    await expect.poll(() => calls(page, "rename_folder")).toHaveLength(1);
    expect((await calls(page, "rename_folder"))[0]!.args).toEqual({ id: "f1", title: "clientes" });

    await page.getByRole("button", { name: "Excluir pasta Clientes" }).click({ force: true });
    await page.getByRole("alertdialog").waitFor();
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("Cancelar");
    await page.keyboard.press("Enter");
    await page.clock.runFor(200);
    await page.getByRole("alertdialog").waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Excluir pasta Clientes" }).click({ force: true });
    await page.getByRole("button", { name: "Excluir", exact: true }).click();
    await expect.poll(() => calls(page, "delete_folder")).toHaveLength(1);
    expect(await calls(page, "rename_folder")).toHaveLength(1);
    expect(await calls(page, "create_folder")).toHaveLength(1);
    await page.close();
  });

  it.each(MOTIONS)("opens the folder menu at the pointer, inside the window, and wraps the keyboard highlight (motion %s)", async (motion) => {
    const folders = ["A", "B", "C"].map((t, i) => ({ id: `f${i}`, title: t, description: "", created_at: 0, session_ids: i === 1 ? ["20261214-140000-a"] : [] }));
    const page = await openMain(
      signedIn([session("20261214-140000-a", "Planejamento")], { list_folders: folders, add_session_to_folder: null, remove_session_from_folder: null }),
      undefined,
      { motion },
    );
    const row = page.locator('[data-session-id="20261214-140000-a"]');
    await row.waitFor();
    await page.getByText("C", { exact: true }).waitFor();
    // Near the bottom right: opens upwards and moves left to stay 4 px inside.
    await page.evaluate(() => {
      const el = document.querySelector('[data-session-id="20261214-140000-a"]')!;
      el.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 1090, clientY: 700 }));
    });
    const menu = page.getByRole("menu");
    await menu.waitFor();
    const box = await menu.evaluate((el) => {
      const s = (el as HTMLElement).style;
      return { left: s.left, top: s.top, bottom: s.bottom };
    });
    expect(box).toEqual({ left: `${1100 - 224 - 4}px`, top: "", bottom: "20px" });
    await page.keyboard.press("ArrowUp");  // wraps to the last
    expect(await page.locator("[data-highlighted]").innerText()).toBe("C");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");  // B holds the meeting: removed
    await expect.poll(() => calls(page, "remove_session_from_folder")).toHaveLength(1);
    expect((await calls(page, "remove_session_from_folder"))[0]!.args).toEqual({ folderId: "f1", sessionId: "20261214-140000-a" });
    await page.clock.runFor(200);
    await menu.waitFor({ state: "detached" });

    // Near the top left: opens downwards at the pointer.
    await page.evaluate(() => {
      const el = document.querySelector('[data-session-id="20261214-140000-a"]')!;
      el.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 30, clientY: 100 }));
    });
    await menu.waitFor();
    expect(await menu.evaluate((el) => [(el as HTMLElement).style.left, (el as HTMLElement).style.top])).toEqual(["30px", "100px"]);
    await page.keyboard.press("Escape");
    await page.clock.runFor(200);
    await menu.waitFor({ state: "detached" });
    await page.close();
  });
});

describe("start and stop", () => {
  it("starts, shows only the microphone warning, and stops into the meeting", async () => {
    const rec = recordingStatus("20261214-150000-b", "Reunião - 14/12 15:00");
    const page = await openMain(
      signedIn([{ ...rec.session, state: "done" }], {
        start_recording: {
          ...rec.session,
          capture_mic: true,
          capture_system: true,
          mic_started: false,
          system_started: false,
          mic_error: "dispositivo ocupado",
          system_error: "sem monitor",
        },
        stop_recording: { ...rec.session, state: "processing" },
        get_private_notes: "",
        get_session: { id: "20261214-150000-b", title: "Reunião - 14/12 15:00", private_notes: "" },
      }),
    );
    await page.getByRole("button", { name: "Nova gravação" }).click();
    await page.getByRole("button", { name: "Parar e resumir" }).waitFor();
    await page.getByRole("alert").getByText("Microfone não iniciou: dispositivo ocupado").waitFor();
    expect(await page.getByText("Áudio do sistema").count()).toBe(0);
    await page.getByRole("heading", { name: "Reunião - 14/12 15:00" }).waitFor();
    await page.getByRole("button", { name: "Parar gravação" }).click();
    await page.locator('[data-session-view="20261214-150000-b"]').waitFor();
    expect(await calls(page, "start_recording")).toHaveLength(1);
    await page.close();
  });

  it("switches between the recording and another meeting from the list; the rail stays disabled while recording", async () => {
    const rec = recordingStatus("20261214-150000-b", "Gravação nova");
    const page = await openMain(
      signedIn([{ ...rec.session, state: "recording" }, session("20261214-090000-a", "Diária")], {
        status: rec,
        get_private_notes: "",
        get_session: { id: "20261214-090000-a", title: "Diária", private_notes: "" },
      }),
    );
    await page.getByRole("button", { name: "Parar e resumir" }).waitFor();
    await page.locator('[data-session-id="20261214-090000-a"]').click();
    await page.locator('[data-session-view="20261214-090000-a"]').waitFor();
    await page.getByRole("button", { name: "Parar gravação" }).waitFor();  // the live card stays
    await page.locator('[data-session-id="20261214-150000-b"]').click();
    await page.getByRole("button", { name: "Parar e resumir" }).waitFor();

    await page.keyboard.press("Control+b");
    expect(await page.getByRole("button", { name: "Nova gravação" }).isDisabled()).toBe(true);
    await page.getByRole("button", { name: "Reuniões", exact: true }).click();
    await page.locator('[data-drawer="open"] [data-session-id="20261214-090000-a"]').click();
    await page.locator('[data-drawer="closed"]').waitFor({ state: "attached" });
    await page.locator('[data-session-view="20261214-090000-a"]').waitFor();
    await page.close();
  });

  it("stops once: the live card's stop waits while the view's stop runs", async () => {
    const rec = recordingStatus("20261214-150000-b", "Gravação nova");
    const page = await openMain(
      signedIn([{ ...rec.session, state: "recording" }], {
        status: rec,
        get_private_notes: "",
        get_session: { id: "20261214-150000-b", title: "Gravação nova", private_notes: "" },
      }),
      () => {
        const w = window as unknown as { __answers: Record<string, () => unknown>; __stop?: (v: unknown) => void };
        w.__answers.stop_recording = () => new Promise((resolve) => (w.__stop = resolve));
      },
    );
    await page.getByRole("button", { name: "Parar e resumir" }).click();
    const card = page.getByRole("button", { name: "Parar gravação" });
    expect(await card.isDisabled()).toBe(true);
    await card.click({ force: true });
    await page.evaluate((record) => {
      const w = window as unknown as { __answers: Record<string, () => unknown>; __stop(v: unknown): void };
      w.__answers.status = () => ({ state: "idle", session: null, call_active: false, silence_stop_in: null, call_end_stop_in: null });
      w.__answers.stop_recording = () => Promise.reject("Nenhuma captura em andamento.");
      w.__stop({ ...record, state: "processing" });
    }, rec.session);
    await page.locator('[data-session-view="20261214-150000-b"]').waitFor();
    expect(await calls(page, "stop_recording")).toHaveLength(1);
    expect(await page.getByRole("alert").count()).toBe(0);
    await page.close();
  });

  // "Nova gravação" takes the stop button's place under the pointer: the rest
  // of a fast triple click on stop must not start a new recording.
  it.each(MOTIONS)("a triple click on the live card's stop stops once and starts nothing; a press after the guard starts (motion %s)", async (motion) => {
    const rec = recordingStatus("20261214-150000-b", "Gravação nova");
    const next = recordingStatus("20261214-150200-c", "Reunião - 14/12 15:02");
    const page = await openMain(
      signedIn([{ ...rec.session, state: "recording" }], {
        status: rec,
        start_recording: { ...next.session, capture_mic: true, capture_system: true, mic_started: true, system_started: true, mic_error: null, system_error: null },
        get_private_notes: "",
        get_session: { id: "20261214-150000-b", title: "Gravação nova", private_notes: "" },
      }),
      () => {
        const w = window as unknown as { __answers: Record<string, () => unknown> };
        w.__answers.stop_recording = () => {
          w.__answers.status = () => ({ state: "idle", session: null, call_active: false, silence_stop_in: null, call_end_stop_in: null });
          return { id: "20261214-150000-b", title: "Gravação nova", state: "processing" };
        };
      },
      { motion },
    );
    const stop = page.getByRole("button", { name: "Parar gravação" });
    await page.getByRole("button", { name: "Parar e resumir" }).waitFor();
    const box = (await stop.boundingBox())!;
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await page.mouse.click(x, y);
    await page.locator('[data-session-view="20261214-150000-b"]').waitFor();
    await page.waitForFunction(() => document.documentElement.dataset.transition === undefined);
    // The new-recording button now lies where the stop button was; the second and third press land on it.
    expect(await page.evaluate(([px, py]) => document.elementFromPoint(px!, py!)?.closest("button")?.textContent, [x, y])).toBe("Nova gravação");
    await page.mouse.click(x, y, { clickCount: 2 });
    await page.clock.runFor(100);
    expect(await calls(page, "stop_recording")).toHaveLength(1);
    expect(await calls(page, "start_recording")).toHaveLength(0);
    expect(await page.getByRole("button", { name: "Nova gravação" }).isEnabled()).toBe(true);
    // Once the guard has passed, a deliberate press starts a recording.
    await page.clock.runFor(REPLACED_STOP_GUARD_MS);
    await page.mouse.click(x, y);
    await page.getByRole("button", { name: "Parar e resumir" }).waitFor();
    expect(await calls(page, "start_recording")).toHaveLength(1);
    await page.close();
  });

  it("shows the start error and stays on the empty state", async () => {
    const page = await openMain(signedIn([], { start_recording: undefined }));
    await page.evaluate(() => {
      const w = window as unknown as { __answers: Record<string, () => unknown> };
      w.__answers.start_recording = () => Promise.reject("microfone negado");
    });
    await page.getByRole("button", { name: "Gravar agora" }).click();
    await page.getByText("Não foi possível iniciar a gravação: microfone negado").waitFor();
    await page.getByRole("button", { name: "Gravar agora" }).waitFor();
    await page.close();
  });
});

describe("package import and updates", () => {
  const preview = {
    title: "Reunião com a Talira",
    started_at: T0 / 1000,
    duration_seconds: 1800,
    participants: ["Ana", "Talira"],
    segment_count: 3,
    has_summary: true,
    has_private_notes: false,
  };

  it("imports a package handed over while signed out only after sign-in, with the confirmation", async () => {
    const page = await openMain(
      signedIn([], {
        get_account: { email: null },
        take_pending_package: "/tmp/x.sorv",
        preview_meeting_package: preview,
        import_meeting: session("20261214-150000-imp", "Reunião com a Talira"),
        sign_in: null,
        get_session: { id: "20261214-150000-imp", title: "Reunião com a Talira", private_notes: "" },
      }),
    );
    await page.getByRole("button", { name: "Entrar com o navegador" }).waitFor();
    expect(await calls(page, "take_pending_package")).toHaveLength(0);
    await page.evaluate(() => {
      const w = window as unknown as { __answers: Record<string, () => unknown> };
      w.__answers.list_sessions = () => [{ id: "20261214-150000-imp", title: "Reunião com a Talira", state: "done", started_at: 0, duration_seconds: 0 }];
      (window as unknown as { __emit(e: string, p: unknown): void }).__emit("account:changed", { email: "ana@example.com" });
    });
    const dialog = page.getByRole("alertdialog");
    await dialog.getByText("Transcrição com 3 falas e resumo. Sem áudio.").waitFor();
    await dialog.getByText("2 participantes").waitFor();
    await dialog.getByRole("button", { name: "Importar" }).click();
    await page.locator('[data-session-view="20261214-150000-imp"]').waitFor();
    expect((await calls(page, "import_meeting"))[0]!.args).toEqual({ path: "/tmp/x.sorv" });
    await page.close();
  });

  it("drops a declined package", async () => {
    const page = await openMain(signedIn([], { take_pending_package: "/tmp/y.sorv", preview_meeting_package: preview }));
    await page.getByRole("alertdialog").waitFor();
    await page.keyboard.press("Escape");
    await page.clock.runFor(200);
    await page.getByRole("alertdialog").waitFor({ state: "detached" });
    expect(await calls(page, "import_meeting")).toHaveLength(0);
    // Declined, it is not offered again after an update's restart.
    expect((await calls(page, "decline_meeting_package"))[0]!.args).toEqual({ path: "/tmp/y.sorv" });
    await page.close();
  });

  it("walks the banner through its phases and defers the restart while recording", async () => {
    const page = await openMain(
      signedIn([], { "shell:update_check": { version: "0.3.0" }, "shell:update_install": undefined }),
    );
    await page.getByText("Sua próxima reunião já sai anotada.").waitFor();
    await page.clock.runFor(5000);
    await page.getByText("sorvalen 0.3.0 disponível.").waitFor();
    await page.evaluate(() => {
      const w = window as unknown as { __answers: Record<string, () => unknown> };
      w.__answers["shell:update_install"] = () => Promise.reject("download failed");
    });
    await page.getByRole("button", { name: "Atualizar" }).click();
    await page.getByText("Não deu para instalar a atualização.").waitFor();
    await page.evaluate((rec) => {
      const w = window as unknown as { __answers: Record<string, () => unknown> };
      w.__answers["shell:update_install"] = () => null;
      w.__answers["shell:restart"] = () => null;
      w.__answers.status = () => rec;
    }, recordingStatus("20261214-150000-b"));
    await page.getByRole("button", { name: "Tentar de novo" }).click();
    await page.getByText("Baixando a atualização. O sorvalen reinicia sozinho.").waitFor();
    await page.clock.runFor(20_000);
    expect(await calls(page, "shell:restart")).toHaveLength(0);
    await page.evaluate(() => {
      const w = window as unknown as { __answers: Record<string, () => unknown> };
      w.__answers.status = () => ({ state: "idle", session: null, call_active: false, silence_stop_in: null, call_end_stop_in: null });
    });
    await page.clock.runFor(5000);
    await expect.poll(() => calls(page, "shell:restart")).toHaveLength(1);
    await page.close();
  });

  it("holds the banner back while recording and keeps a dismissed version away", async () => {
    const rec = recordingStatus("20261214-150000-b");
    const page = await openMain(
      signedIn([{ ...rec.session, state: "done" }], { status: rec, get_private_notes: "", "shell:update_check": { version: "0.3.0" } }),
    );
    await page.getByRole("button", { name: "Parar e resumir" }).waitFor();
    await page.clock.runFor(5000);
    expect(await page.getByText("sorvalen 0.3.0 disponível.").count()).toBe(0);
    await page.evaluate(() => {
      const w = window as unknown as { __answers: Record<string, () => unknown> };
      w.__answers.status = () => ({ state: "idle", session: null, call_active: false, silence_stop_in: null, call_end_stop_in: null });
    });
    await page.clock.runFor(2000);
    await page.getByText("sorvalen 0.3.0 disponível.").waitFor();
    await page.getByRole("status").getByRole("button", { name: "Fechar aviso" }).click();
    // The next checks (30 to 35 minutes apart) find the same version: nothing comes back.
    await page.clock.runFor(36 * 60_000);
    expect(await page.getByText("sorvalen 0.3.0 disponível.").count()).toBe(0);
    expect((await calls(page, "shell:update_check")).length).toBeGreaterThanOrEqual(2);
    await page.close();
  });
});

describe("handwriting", () => {
  it.each(WINDOW_SIZES)("at $width×$height the welcome screen draws its handwritten aside whole", async (size) => {
    const page = await openMain(signedIn([], { get_account: { email: null } }));
    await resizeWindow(page, size);
    expect(await inkFit(page.getByText("é rapidinho", { exact: true }))).toMatchObject(INK_FITS);
    await page.close();
  });

  const cases = WINDOW_SIZES.flatMap((size) =>
    [
      { language: "pt", text: "só isso!" },
      { language: "en", text: "that's it!" },
    ].map((c) => ({ ...size, ...c })),
  );
  it.each(cases)("at $width×$height in $language the empty library draws its handwritten $text whole", async ({ width, height, language, text }) => {
    const page = await openMain(signedIn([]), undefined, { language });
    await resizeWindow(page, { width, height });
    expect(await inkFit(page.getByText(text, { exact: true }))).toMatchObject(INK_FITS);
    await page.close();
  });
});

describe("account and settings", () => {
  it("shows the account error on the welcome screen and leaves the busy sign-in", async () => {
    const page = await openMain(signedIn([], { get_account: { email: null }, sign_in: null }));
    await page.getByRole("button", { name: "Entrar com o navegador" }).click();
    await page.getByRole("button", { name: "Aguardando o navegador" }).waitFor();
    await page.evaluate(() => (window as unknown as { __emit(e: string, p: unknown): void }).__emit("account:error", "O navegador não respondeu."));
    await page.getByRole("alert").getByText("O navegador não respondeu.").waitFor();
    await page.getByRole("button", { name: "Entrar com o navegador" }).waitFor();
    await page.close();
  });

  it("opens the settings page from the tray's event and closes it again", async () => {
    const page = await openMain(signedIn());
    await page.getByText("Sua próxima reunião já sai anotada.").waitFor();
    await page.evaluate(() => (window as unknown as { __emit(e: string, p: unknown): void }).__emit("tray:open-settings", null));
    await page.locator("[data-settings-page]").waitFor();
    await page.getByRole("button", { name: "Voltar às reuniões" }).click();
    await page.locator("[data-settings-page]").waitFor({ state: "detached" });
    await page.close();
  });
});
