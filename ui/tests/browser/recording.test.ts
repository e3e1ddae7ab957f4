// The recording view's live notes against the mocked bridge, on a paused clock.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { calls, clearCalls, type Harness, idleStatus, resizeWindow, session, signedIn, startHarness, WINDOW_SIZES } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const T0 = new Date(2026, 11, 14, 15, 0, 0).getTime();
const ID = "20261214-150000-b";
const rec = { ...idleStatus, state: "recording", session: session(ID, "Reunião - 14/12 15:00", { state: "recording", started_at: T0 / 1000 }) };

// update_private_notes requests stay open until the test answers them.
function holdSaves() {
  const w = window as unknown as {
    __answers: Record<string, (a: Record<string, unknown>) => unknown>;
    __saves: { notes: string; resolve(v: null): void; reject(e: unknown): void }[];
  };
  w.__saves = [];
  w.__answers.update_private_notes = (a) =>
    new Promise((resolve, reject) => w.__saves.push({ notes: a.notes as string, resolve, reject }));
}

async function open(extra: Record<string, unknown> = {}, init?: () => void): Promise<Page> {
  return h.open(
    {
      answers: signedIn([{ ...rec.session, state: "done" }], {
        status: rec,
        get_private_notes: "",
        update_private_notes: null,
        stop_recording: { ...rec.session, state: "processing" },
        get_session: { id: ID, title: "Reunião - 14/12 15:00", private_notes: "" },
        ...extra,
      }),
    },
    async (page) => {
      await page.clock.install({ time: T0 - 60_000 });
      await page.clock.pauseAt(T0);
      if (init) await page.addInitScript(init);
    },
  );
}

const saved = async (page: Page) => (await calls(page, "update_private_notes")).map((c) => c.args);
const notesBox = (page: Page) => page.getByPlaceholder("Escreva aqui o que quiser lembrar desta reunião…");

async function answerSave(page: Page, index: number, ok: boolean) {
  await page.evaluate(
    ([i, good]) => {
      const w = window as unknown as { __saves: { resolve(v: null): void; reject(e: unknown): void }[] };
      if (good) w.__saves[i as number]!.resolve(null);
      else w.__saves[i as number]!.reject("disco cheio");
    },
    [index, ok],
  );
}

describe("recording view", () => {
  it("shows the title, the clock, both sources and the empty notes once loaded", async () => {
    const page = await open();
    await page.getByRole("heading", { name: "Reunião - 14/12 15:00" }).waitFor();
    await page.getByText("Gravando · 00:00").waitFor();
    await page.clock.runFor(65_000);
    await page.getByText("Gravando · 01:05").waitFor();
    await page.getByText("Seu microfone").waitFor();
    await page.getByText("Áudio da chamada").waitFor();
    await page.getByText("Transcrevendo ao vivo").waitFor();
    expect(await notesBox(page).isEnabled()).toBe(true);
    expect((await calls(page, "get_private_notes"))[0]!.args).toEqual({ id: ID });
    await page.close();
  });

  it.each(WINDOW_SIZES)("at $width×$height keeps each pill and button on one line and the title readable", async (size) => {
    const page = await open();
    await resizeWindow(page, size);
    await page.getByRole("heading", { name: "Reunião - 14/12 15:00" }).waitFor();
    const lines = (text: string) =>
      page.getByText(text, { exact: true }).first().evaluate((el) => {
        // The lines its text is set on (the text nodes' boxes, not the icons beside them).
        const tops = new Set<number>();
        const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
        for (let node = walk.nextNode(); node; node = walk.nextNode()) {
          const range = document.createRange();
          range.selectNodeContents(node);
          for (const r of range.getClientRects()) if (r.width > 0) tops.add(Math.round(r.top + r.height / 2));
        }
        return tops.size;
      });
    for (const text of ["Gravando · 00:00", "Parar e resumir", "Seu microfone", "Áudio da chamada", "Transcrevendo ao vivo"]) {
      expect([text, await lines(text)]).toEqual([text, 1]);
    }
    expect(await lines("Reunião - 14/12 15:00")).toBeLessThanOrEqual(2);
    const notes = (await page.getByRole("region", { name: "Minhas notas" }).boundingBox())!;
    expect(notes.width).toBe(size.width >= 1100 ? 320 : Math.min(320, notes.width));
    if (size.width < 900) expect(notes.width).toBeLessThan(320);
    await page.close();
  });

  it("saves once, 800 ms after the last key; a blur with nothing pending sends nothing", async () => {
    const page = await open();
    await expect.poll(() => notesBox(page).isEnabled()).toBe(true);
    await notesBox(page).click();
    for (const key of "ação!") {
      await page.keyboard.type(key);
      await page.clock.runFor(500);
    }
    expect(await saved(page)).toEqual([]);
    await page.clock.runFor(299);
    expect(await saved(page)).toEqual([]);
    await page.clock.runFor(1);
    expect(await saved(page)).toEqual([{ id: ID, notes: "ação!" }]);
    await page.getByText("Salvo").waitFor();
    await page.getByRole("heading", { name: "Reunião - 14/12 15:00" }).click();  // blur
    await page.clock.runFor(2000);
    expect(await saved(page)).toHaveLength(1);
    await page.close();
  });

  it("still saves a key typed 300 ms before the view closes", async () => {
    const page = await open();
    await expect.poll(() => notesBox(page).isEnabled()).toBe(true);
    await notesBox(page).fill("última ideia");
    await page.clock.runFor(300);
    await clearCalls(page);
    // The recording stops from the pill: the next poll closes the view.
    await page.evaluate(() => {
      const w = window as unknown as { __answers: Record<string, () => unknown> };
      w.__answers.status = () => ({ state: "idle", session: null, call_active: false, silence_stop_in: null, call_end_stop_in: null });
    });
    await page.clock.runFor(1700);
    await page.locator(`[data-session-view="${ID}"]`).waitFor();
    expect(await saved(page)).toEqual([{ id: ID, notes: "última ideia" }]);
    await page.close();
  });

  it("sends one save at a time, the newest text last, and says saved only then", async () => {
    const page = await open({}, holdSaves);
    await expect.poll(() => notesBox(page).isEnabled()).toBe(true);
    await notesBox(page).fill("primeira");
    await page.clock.runFor(800);
    await notesBox(page).fill("primeira e segunda");
    await page.clock.runFor(800);
    await notesBox(page).fill("primeira, segunda e terceira");
    await page.clock.runFor(800);
    await page.getByText("Salvando…").waitFor();
    expect((await saved(page)).map((a) => a.notes)).toEqual(["primeira"]);
    await answerSave(page, 0, true);
    await expect.poll(async () => (await saved(page)).map((a) => a.notes)).toEqual(["primeira", "primeira, segunda e terceira"]);
    expect(await page.getByText("Salvando…").count()).toBe(1);
    await answerSave(page, 1, true);
    await page.getByText("Salvo").waitFor();
    await page.close();
  });

  it("tells the back end it holds unsaved notes from the first key until they are saved", async () => {
    const page = await open({ set_unsaved_work: null }, holdSaves);
    await expect.poll(() => notesBox(page).isEnabled()).toBe(true);
    const told = async () => (await calls(page, "set_unsaved_work")).map((c) => c.args.unsaved);
    await notesBox(page).fill("lembrar");
    await expect.poll(told).toEqual([true]);
    await page.clock.runFor(800);
    expect(await told()).toEqual([true]);  // sent, not stored yet
    await answerSave(page, 0, false);
    await page.getByText("Não foi possível salvar").waitFor();
    expect(await told()).toEqual([true]);  // a failed save is still unsaved
    await notesBox(page).fill("lembrar disso");
    await page.clock.runFor(800);
    await answerSave(page, 1, true);
    await page.getByText("Salvo").waitFor();
    await expect.poll(told).toEqual([true, false]);
    await page.close();
  });

  it("shows a failed save and retries with the whole text on the next change", async () => {
    const page = await open({}, holdSaves);
    await expect.poll(() => notesBox(page).isEnabled()).toBe(true);
    await notesBox(page).fill("texto");
    await page.clock.runFor(800);
    await answerSave(page, 0, false);
    await page.getByText("Não foi possível salvar").waitFor();
    expect(await notesBox(page).inputValue()).toBe("texto");
    await notesBox(page).fill("texto novo");
    await page.clock.runFor(800);
    expect((await saved(page)).map((a) => a.notes)).toEqual(["texto", "texto novo"]);
    await page.close();
  });

  it("keeps the notes disabled and says so when they cannot be loaded", async () => {
    const page = await open({ get_private_notes: undefined });
    await page.getByText("Não foi possível carregar").waitFor();
    expect(await notesBox(page).isDisabled()).toBe(true);
    await page.close();
  });
});
