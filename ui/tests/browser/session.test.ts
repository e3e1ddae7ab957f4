// The meeting view, its player and its transcript editor against the mocked bridge.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { calls, clearCalls, type Harness, type Motion, PLACED_BY_TRIGGER, pointerPress, popupPlacement, resizeWindow, scrollIntoView, session, settledMotion, signedIn, SIZES_AND_MOTIONS, startHarness, WINDOW_SIZES } from "./harness";
import { MEETING_ID, detail, segments, serveAudio, wav } from "./meeting";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const T0 = new Date(2026, 11, 14, 15, 0, 0).getTime();
type W = {
  __answers: Record<string, (a: Record<string, unknown>) => unknown>;
  __emit(event: string, payload: unknown): void;
  __held: Record<string, { resolve(v: unknown): void; reject(e: unknown): void }>;
};

interface Options {
  detail?: Record<string, unknown>;
  answers?: Record<string, unknown>;
  init?: () => void;
  clock?: boolean;
  setup?: (page: Page) => Promise<void>;
  storage?: Record<string, string>;
  motion?: Motion;
}

/** The main window with the meeting selected in the list. */
async function openMeeting(o: Options = {}): Promise<Page> {
  const d = detail(o.detail);
  const page = await h.open(
    {
      answers: signedIn([session(MEETING_ID, d.title as string, { state: d.state, has_summary: true })], {
        get_session: d,
        get_private_notes: "",
        audio_url: null,
        audio_peaks: { peaks: Array.from({ length: 1500 }, (_, i) => Math.abs(Math.sin(i / 40))), duration: 18 },
        audio_output_device: null,
        ...o.answers,
      }),
      ...(o.storage ? { storage: o.storage } : {}),
      motion: o.motion ?? "reduced",
    },
    async (page) => {
      // The clock belongs to the whole browser context: once installed it
      // stays, so a test that needs real time lets it run.
      await page.clock.install({ time: T0 - 60_000 });
      if (o.clock !== false) await page.clock.pauseAt(T0);
      else await page.clock.resume();
      if (process.env.UI_DEBUG) page.on("console", (m) => console.log("[page]", m.text()));
      if (process.env.UI_DEBUG) page.on("pageerror", (e) => console.log("[pageerror]", e.message));
      if (o.init) await page.addInitScript(o.init);
      if (o.setup) await o.setup(page);
    },
  );
  await page.locator(`[data-session-id="${MEETING_ID}"]`).click();
  await page.locator(`[data-session-view="${MEETING_ID}"]`).waitFor();
  return page;
}

const noAudio = () => {
  (window as unknown as W).__answers.audio_url = () => Promise.reject("Áudio 'voce' da sessão 'x' não encontrado.");
};

describe("summary tab", () => {
  it("shows the summary, next steps with owners and participants; ticks are kept by action text", async () => {
    const page = await openMeeting({ init: noAudio, storage: { [`sorvalen.steps.${MEETING_ID}`]: JSON.stringify(["Atualizar o roteiro"]) } });
    await page.getByText("A equipe revisou o plano do trimestre").waitFor();
    expect(await page.locator("article").getByText("Próximos passos").count()).toBe(0);
    const steps = page.locator('[data-card="next-steps"]');
    expect(await steps.getByRole("checkbox", { name: "Atualizar o roteiro" }).isChecked()).toBe(true);
    expect(await steps.getByRole("checkbox", { name: "Enviar proposta" }).isChecked()).toBe(false);
    await steps.getByText("até sexta revisar números antes").waitFor();
    // 'tal' stands for Talira: the green set.
    const owner = steps.locator('[data-owner="tal"]');
    expect(await owner.evaluate((el) => el.style.background)).toBe("var(--color-accent-soft)");
    expect(await steps.locator('[data-owner="Oderico"]').evaluate((el) => el.style.background)).toBe("var(--color-tone-blue-chip)");
    await page.locator('[data-card="participants"]').getByText("Talira").waitFor();
    await steps.getByRole("checkbox", { name: "Enviar proposta" }).check();
    expect(await page.evaluate((k) => localStorage.getItem(k), `sorvalen.steps.${MEETING_ID}`)).toBe(
      JSON.stringify(["Atualizar o roteiro", "Enviar proposta"]),
    );
    await page.getByText("2 participantes").waitFor();
    // the tab indicator sits under the selected tab, then slides under the other one
    const indicator = page.locator("[data-tab-indicator]");
    const under = async (name: string) => {
      const [line, tab] = await Promise.all([indicator.boundingBox(), page.getByRole("tab", { name }).boundingBox()]);
      expect(line && tab && Math.abs(line.x - tab.x) < 1 && Math.abs(line.width - tab.width) < 1 && line.height === 2).toBe(true);
    };
    await under("Resumo");
    await page.getByRole("tab", { name: "Minhas notas" }).click();
    await page.clock.runFor(400);
    await under("Minhas notas");
    await page.getByRole("tab", { name: "Resumo" }).click();
    await page.getByText("1 min").waitFor(); // 18 s rounds to at least one minute
    await page.close();
  });

  it("renders a hostile summary inert: raw HTML as text, no script address, no remote image; links go to the shell's opener", async () => {
    const hostile =
      'Olá <img src=x onerror="window.__pwned=1">\n\n[clique](javascript:window.__pwned=2) e [site](https://example.com/a)\n\n![logo](https://example.com/logo.png)';
    const requests: string[] = [];
    const page = await openMeeting({
      detail: { summary: hostile },
      init: noAudio,
      answers: { "shell:open_url": null },
      setup: async (p) => void p.on("request", (r) => requests.push(r.url())),
    });
    await page.getByText('<img src=x onerror="window.__pwned=1">').waitFor();
    expect(await page.locator("article img").count()).toBe(0);
    const script = page.locator("article a", { hasText: "clique" });
    expect(await script.getAttribute("href")).toBeNull();
    await script.click();
    await page.locator("article").getByRole("link", { name: "site" }).click();
    await page.locator("article").getByText("logo").waitFor();
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    expect((await calls(page, "shell:open_url")).map((c) => c.args.url)).toEqual(["https://example.com/a"]);
    expect(page.url()).not.toContain("example.com");
    expect(requests.filter((u) => u.includes("example.com"))).toEqual([]);
    await page.close();
  });

  // One fixture per row of the summary tab's precedence.
  it.each([
    ["queue", { state: "processing", progress: "Na fila para transcrição (retomada)…" }, "Na fila para transcrição"],
    ["steps with progress", { state: "processing", progress: "Finalizando transcrição…" }, "Finalizando transcrição…"],
    ["steps, empty progress", { state: "processing", progress: "" }, "Transcrevendo…"],
    ["transcript error with retry", { state: "error", error: "HTTP 500" }, "Tentar de novo"],
    ["transcript error, no audio", { state: "error", error: null, audio_channels: [] }, "Algo deu errado ao transcrever. A gravação está salva."],
    ["no summary", { summary: null }, "Gerar resumo"],
    ["summary", {}, "Regenerar resumo"],
  ])("row: %s", async (_name, extra, text) => {
    const page = await openMeeting({ detail: extra, init: noAudio });
    await page.getByText(text, { exact: true }).first().waitFor();
    if (_name === "transcript error, no audio") {
      expect(await page.getByRole("button", { name: "Tentar de novo" }).count()).toBe(0);
      const retranscribe = page.getByRole("button", { name: "Re-transcrever indisponível" });
      expect(await retranscribe.isDisabled()).toBe(true);
      expect(await retranscribe.getAttribute("title")).toBe("Áudio não está neste computador");
    }
    if (_name === "queue") expect(await page.locator('[data-card="queue"]').count()).toBe(1);
    await page.close();
  });

  it("summarizing shows the writing step, then a failure card whose retry summarizes again", async () => {
    const page = await openMeeting({
      detail: { summary: null },
      init: () => {
        const w = window as unknown as W;
        w.__held = {};
        w.__answers.summarize_session = () => new Promise((resolve, reject) => (w.__held.summary = { resolve, reject }));
        w.__answers.audio_url = () => Promise.reject("x");
      },
    });
    await page.getByRole("button", { name: "Gerar resumo" }).click();
    await page.getByText("Escrevendo o resumo…").waitFor();
    await page.evaluate(() => (window as unknown as W).__held.summary!.reject("O serviço não respondeu."));
    await page.getByText("O resumo não saiu").waitFor();
    await page.getByText("O serviço não respondeu.").waitFor();
    await page.getByRole("button", { name: "Tentar de novo" }).click();
    await page.getByText("Escrevendo o resumo…").waitFor();
    expect(await calls(page, "summarize_session")).toHaveLength(2);
    await page.close();
  });

  it("polls every 4 s while processing and stops when done", async () => {
    const page = await openMeeting({ detail: { state: "processing", progress: "Transcrevendo (pode levar alguns minutos)…" }, init: noAudio });
    await page.getByText("Transcrevendo (pode levar alguns minutos)…").waitFor();
    await clearCalls(page);
    await page.clock.runFor(3900);
    expect(await calls(page, "get_session")).toHaveLength(0);
    await page.clock.runFor(200);
    expect(await calls(page, "get_session")).toHaveLength(1);
    await page.evaluate((d) => {
      (window as unknown as W).__answers.get_session = () => d;
    }, detail());
    await page.clock.runFor(4000);
    await page.getByText("Regenerar resumo").waitFor();
    await clearCalls(page);
    await page.clock.runFor(12_000);
    expect(await calls(page, "get_session")).toHaveLength(0);
    await page.close();
  });
});

describe("header actions", () => {
  it("shows failed renames and deletions instead of dropping them", async () => {
    const page = await openMeeting({
      init: () => {
        const w = window as unknown as W;
        w.__answers.update_title = () => Promise.reject("disco cheio");
        w.__answers.delete_session = () => Promise.reject("Session 'x' not found.");
        w.__answers.audio_url = () => Promise.reject("x");
      },
    });
    const title = page.getByRole("textbox", { name: "Título da reunião" });
    await title.fill("Novo título");
    await title.press("Enter");
    await page.getByRole("alert").getByText("Não foi possível renomear: disco cheio").waitFor();
    expect((await calls(page, "update_title"))[0]?.args).toEqual({ id: MEETING_ID, title: "Novo título" });
    await page.getByRole("button", { name: "Fechar aviso" }).click();
    await page.getByRole("button", { name: "Excluir reunião" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Excluir" }).click();
    await page.getByRole("alert").getByText("Não foi possível excluir: Session 'x' not found.").waitFor();
    await page.locator(`[data-session-view="${MEETING_ID}"]`).waitFor();
    await page.close();
  });

  it("a title cleared to blanks sends the stored title; export offers the cleaned file name", async () => {
    const page = await openMeeting({
      detail: { title: "a/b: c?" },
      answers: { update_title: null, "shell:save_dialog": "/tmp/x.sorv", export_meeting: null },
      init: noAudio,
    });
    const title = page.getByRole("textbox", { name: "Título da reunião" });
    await title.fill("   ");
    await title.press("Enter");
    await page.getByRole("button", { name: "Exportar reunião" }).click();
    await page.getByText("Reunião exportada.").waitFor();
    expect((await calls(page, "update_title"))[0]?.args).toEqual({ id: MEETING_ID, title: "a/b: c?" });
    expect((await calls(page, "shell:save_dialog"))[0]?.args).toEqual({
      defaultPath: "a-b- c-.sorv",
      filters: [{ name: "Sorvalen", extensions: ["sorv"] }],
    });
    expect((await calls(page, "export_meeting"))[0]?.args).toEqual({ id: MEETING_ID, path: "/tmp/x.sorv" });
    await page.close();
  });
});

describe("rename", () => {
  it("starts from the saved title: a cleared field, Export and a rename back use it", async () => {
    const page = await openMeeting({
      answers: { update_title: null, "shell:save_dialog": null },
      init: noAudio,
    });
    const title = page.getByRole("textbox", { name: "Título da reunião" });
    const rename = async (text: string) => {
      await title.click();
      await page.keyboard.press("Control+a");
      if (text === "") await page.keyboard.press("Delete");
      else await page.keyboard.type(text);
      await page.keyboard.press("Enter");
    };
    await rename("Board review");
    await expect.poll(() => calls(page, "update_title").then((c) => c.length)).toBe(1);
    await rename("");
    await expect.poll(() => calls(page, "update_title").then((c) => c.length)).toBe(2);
    await page.getByRole("button", { name: "Exportar reunião" }).click();
    await expect.poll(() => calls(page, "shell:save_dialog").then((c) => c.length)).toBe(1);
    await title.click();
    await page.keyboard.press("Control+a");
    await page.keyboard.type("Planejamento do trimestre");
    await page.locator("[data-chips]").click();
    await expect.poll(() => calls(page, "update_title").then((c) => c.length)).toBe(3);
    expect((await calls(page, "update_title")).map((c) => c.args.title)).toEqual(["Board review", "Board review", "Planejamento do trimestre"]);
    expect((await calls(page, "shell:save_dialog"))[0]?.args.defaultPath).toBe("Board review.sorv");
    await page.close();
  });
});

describe("folder chips", () => {
  it("lists the meeting's folders, removes one, shows a failed removal, and opens and closes the add menu from its button", async () => {
    const folders = [
      { id: "f1", title: "Clientes", description: "", created_at: 0, session_ids: [MEETING_ID] },
      { id: "f2", title: "Interno", description: "", created_at: 0, session_ids: [] },
    ];
    const page = await openMeeting({
      answers: { list_folders: folders, add_session_to_folder: null },
      init: () => {
        const w = window as unknown as W;
        w.__answers.audio_url = () => Promise.reject("x");
        w.__answers.remove_session_from_folder = () => Promise.reject("Pasta não encontrada.");
      },
    });
    const chips = page.locator("[data-chips]");
    await chips.locator('[data-folder-chip="f1"]').getByText("Clientes").waitFor();
    expect(await chips.locator("[data-folder-chip]").count()).toBe(1);
    await chips.getByRole("button", { name: "Remover da pasta Clientes" }).click();
    await chips.getByText("Pasta não encontrada.").waitFor();
    expect((await calls(page, "remove_session_from_folder"))[0]?.args).toEqual({ folderId: "f1", sessionId: MEETING_ID });

    const add = chips.getByRole("button", { name: "Adicionar à pasta" });
    await pointerPress(add);
    const menu = page.getByRole("menu", { name: "Adicionar à pasta" });
    await menu.waitFor();
    expect(await add.getAttribute("aria-expanded")).toBe("true");
    await pointerPress(add); // a second press closes it, and does not open it again
    await page.clock.runFor(200);
    await menu.waitFor({ state: "detached" });
    expect(await add.getAttribute("aria-expanded")).toBe("false");
    await pointerPress(add);
    await menu.getByRole("menuitemcheckbox", { name: /Interno/ }).click();
    expect((await calls(page, "add_session_to_folder"))[0]?.args).toEqual({ folderId: "f2", sessionId: MEETING_ID });
    await page.close();
  });
});

describe("folder menu", () => {
  it.each(SIZES_AND_MOTIONS)("at $width×$height, motion $motion, the pointer opens it beside the add button and files the meeting", async ({ motion, ...size }) => {
    const folders = [
      { id: "f1", title: "Clientes", description: "", created_at: 0, session_ids: [] },
      { id: "f2", title: "Interno", description: "", created_at: 0, session_ids: [] },
    ];
    const page = await openMeeting({ answers: { list_folders: folders, add_session_to_folder: null }, init: noAudio, motion });
    await resizeWindow(page, size);
    // The pointer acts once the screen change has shown the meeting (until then
    // the change covers the page); the view's own entrance may still be running.
    await page.waitForFunction(() => document.documentElement.dataset.transition === undefined);
    const add = page.locator("[data-chips]").getByRole("button", { name: "Adicionar à pasta" });
    await pointerPress(add);
    const menu = page.getByRole("menu", { name: "Adicionar à pasta" });
    await menu.waitFor();
    // Measured once the button has come to rest: the menu must be beside it then.
    await settledMotion(add);
    expect(await popupPlacement(page, menu, add)).toMatchObject(PLACED_BY_TRIGGER);
    await menu.getByRole("menuitemcheckbox", { name: /Interno/ }).click();
    expect((await calls(page, "add_session_to_folder"))[0]?.args).toEqual({ folderId: "f2", sessionId: MEETING_ID });
    await page.close();
  });
});

async function openTranscript(page: Page) {
  await page.getByRole("button", { name: "Transcrição" }).click();
  await page.locator("[data-transcript-panel]").waitFor();
}

describe("transcript editor", () => {
  it("searches without accents, filters by speaker and reverses the order", async () => {
    const page = await openMeeting({ init: noAudio });
    await openTranscript(page);
    const panel = page.locator("[data-transcript-panel]");
    await panel.getByRole("button", { name: /Todos/ }).waitFor();
    await panel.getByRole("searchbox", { name: "Buscar na transcrição" }).fill("acao");
    await panel.locator("mark").first().waitFor();
    // 'migração' holds it too
    expect(await panel.locator("mark").allTextContents()).toEqual(["ação", "Ação"]);
    expect(await panel.locator("[data-results]").textContent()).toBe("2 trechos");
    await panel.getByRole("searchbox").fill("zzz");
    await panel.getByText("Nenhum trecho encontrado.").waitFor();
    expect(await panel.locator("[data-results]").textContent()).toBe("0 trechos");
    await panel.getByRole("searchbox").press("Escape");
    expect(await panel.getByRole("searchbox").inputValue()).toBe("");
    await panel.getByRole("button", { name: /^Você\s*3$/ }).click();
    expect(await panel.locator("[data-segment]").count()).toBe(3);
    await panel.getByRole("button", { name: "Mais antigos" }).click();
    const order = await panel.locator("[data-segment]").evaluateAll((rows) => rows.map((r) => Number(r.getAttribute("data-segment"))));
    expect(order).toEqual([5, 3, 0]);
    // no audio address: every row's play button is disabled
    expect(await panel.getByRole("button", { name: "Ouvir este trecho" }).first().isDisabled()).toBe(true);
    expect(await page.getByRole("button", { name: "Tocar gravação" }).isDisabled()).toBe(true);
    await page.close();
  });

  it.each([
    { width: 1100, height: 720 },
    { width: 1062, height: 720 },  // the narrowest window that keeps the expanded sidebar beside the panel
  ])("at $width×$height with the panel open the tab row fits: no overlap, nothing cut, no sideways scroll", async (size) => {
    const page = await openMeeting({ init: noAudio });
    await resizeWindow(page, size);
    await openTranscript(page);
    const toggle = page.getByRole("button", { name: "Transcrição", exact: true });
    const [tabs, button, column] = await Promise.all([
      page.getByRole("tablist").boundingBox(),
      toggle.boundingBox(),
      page.locator("[data-session-column]").boundingBox(),
    ]);
    // Side by side with room between them, or the toggle above the tabs.
    expect(tabs!.x + tabs!.width + 12 <= button!.x || button!.y + button!.height <= tabs!.y).toBe(true);
    expect(button!.x + button!.width).toBeLessThanOrEqual(column!.x + column!.width - 32);
    expect(await page.locator("[data-session-column]").evaluate((el) => el.scrollWidth - el.clientWidth)).toBe(0);
    // The toggle's own text is whole or not drawn at all, never cut.
    expect(await toggle.evaluate((el) => el.scrollWidth - el.clientWidth)).toBe(0);
    await toggle.click();
    await page.locator("[data-transcript-panel]").waitFor({ state: "detached" });
    await page.close();
  });

  it("save → corrections dialog → get_corrections, update_corrections, get_session in that order", async () => {
    const page = await openMeeting({
      init: () => {
        const w = window as unknown as W;
        w.__answers.audio_url = () => Promise.reject("x");
        w.__answers.update_transcript = (a) => ({ ...(w.__answers.get_session!({}) as object), segments: a.segments });
        w.__answers.get_corrections = () => ({ kubernets: "Kubernetis", outro: "Outro" });
        w.__answers.update_corrections = () => null;
      },
    });
    await openTranscript(page);
    const panel = page.locator("[data-transcript-panel]");
    const field = panel.getByRole("textbox", { name: /^Trecho de Talira/ });
    await field.fill("A Ação principal é mover o cluster para o Kubernetes.");
    await panel.getByText("editado").waitFor();
    // Edited and not saved: the back end is told (an update's restart waits for it).
    await expect.poll(async () => (await calls(page, "set_unsaved_work")).map((c) => c.args.unsaved)).toEqual([true]);
    await clearCalls(page);
    await panel.getByRole("button", { name: "Salvar alterações" }).click();
    const dialog = page.getByRole("dialog", { name: "Guardar estas correções?" });
    await dialog.getByText("Kubernetes").waitFor();
    await dialog.getByRole("button", { name: "Guardar selecionadas" }).click();
    await page.clock.runFor(200);
    await dialog.waitFor({ state: "detached" });
    await page.waitForFunction(() => (window as unknown as { __calls: { name: string }[] }).__calls.some((c) => c.name === "get_session"));
    const names = (await calls(page)).map((c) => c.name).filter((n) => /transcript|corrections|get_session/.test(n));
    expect(names).toEqual(["update_transcript", "get_corrections", "update_corrections", "get_session"]);
    expect((await calls(page, "update_corrections"))[0]?.args).toEqual({
      corrections: { kubernets: "Kubernetes", outro: "Outro" },
    });
    await page.close();
  });

  it("a reload with new segments keeps unsaved edits and says so; one for another meeting does nothing", async () => {
    const page = await openMeeting({ init: noAudio, clock: false });
    await openTranscript(page);
    const panel = page.locator("[data-transcript-panel]");
    await panel.getByRole("textbox", { name: /^Trecho de Oderico/ }).fill("texto meu");
    await clearCalls(page);
    await page.evaluate(() => (window as unknown as W).__emit("session:changed", "outra"));
    expect(await calls(page, "get_session")).toHaveLength(0);
    // the same segments again: nothing to say
    await page.evaluate(() => (window as unknown as W).__emit("session:changed", "20261214-100000-a"));
    await page.waitForFunction(() => (window as unknown as { __calls: { name: string }[] }).__calls.some((c) => c.name === "get_session"));
    expect(await panel.getByRole("textbox", { name: /^Trecho de Oderico/ }).inputValue()).toBe("texto meu");
    expect(await panel.locator("[data-conflict]").count()).toBe(0);
    // a re-transcription elsewhere brought other segments
    await page.evaluate((d) => {
      const w = window as unknown as W;
      w.__answers.get_session = () => d;
      w.__emit("session:changed", d.id);
    }, detail({ segments: segments(6).map((s) => ({ ...s, text: `${s.text} (nova)` })) }));
    await panel.locator("[data-conflict]").waitFor();
    expect(await panel.getByRole("textbox", { name: /^Trecho de Oderico/ }).inputValue()).toBe("texto meu");
    await panel.getByRole("button", { name: "Desfazer" }).click();
    expect(await panel.getByRole("textbox", { name: /^Trecho de Oderico/ }).inputValue()).toContain("(nova)");
    expect(await panel.locator("[data-conflict]").count()).toBe(0);
    await page.close();
  });

  it("a 2,000-segment meeting keeps only the rows near the view in the page", async () => {
    const page = await openMeeting({ detail: { segments: segments(2000) }, init: noAudio, clock: false });
    await openTranscript(page);
    const panel = page.locator("[data-transcript-panel]");
    await panel.getByText("2000 trechos").waitFor();
    const count = await panel.locator("[data-segment]").count();
    expect(count).toBeGreaterThan(3);
    expect(count).toBeLessThan(40);
    await panel.locator("[data-transcript-scroll]").evaluate((el) => (el.scrollTop = el.scrollHeight / 2));
    await page.waitForFunction(() => {
      const rows = [...document.querySelectorAll("[data-segment]")].map((r) => Number(r.getAttribute("data-segment")));
      return rows.some((n) => n > 900 && n < 1100);
    });
    expect(await panel.locator("[data-segment]").count()).toBeLessThan(40);
    await page.close();
  });
});

/**
 * The meeting with both channels served and the transcript panel open, its
 * two stretch players ready; the page's clock runs unless `clock` is "paused".
 */
async function openStretchPlayback(clock: "running" | "paused" = "running") {
  const page = await openMeeting({
    clock: clock === "paused",
    init: () => {
      const w = window as unknown as W;
      w.__answers.audio_url = (a) => `/audio/${String(a.id)}/${String(a.channel)}`;
    },
    setup: async (p) => void (await serveAudio(p, { voce: wav(20), outros: wav(20) })),
  });
  await openTranscript(page);
  await page.waitForFunction(() => [...document.querySelectorAll<HTMLAudioElement>("[data-stretch-channel]")].length === 2 &&
    [...document.querySelectorAll<HTMLAudioElement>("[data-stretch-channel]")].every((a) => a.readyState >= 1));
  return { page, panel: page.locator("[data-transcript-panel]") };
}

describe("segment playback and speaker picker", () => {
  it("plays a row's stretch on its channel, switches rows, stops on a second press; the picker sets a call segment's speaker", async () => {
    const { page, panel } = await openStretchPlayback();
    const stretchState = () => page.evaluate(() =>
      Object.fromEntries([...document.querySelectorAll<HTMLAudioElement>("[data-stretch-channel]")].map((a) => [a.dataset.stretchChannel, [a.paused, a.currentTime]])));
    // row 1 (Talira, outros) from 3.2 s: plays from 2.7 s
    await panel.locator('[data-segment="1"]').getByRole("button", { name: "Ouvir este trecho" }).click();
    await panel.locator('[data-segment="1"]').getByRole("button", { name: "Pausar este trecho" }).waitFor();
    let state = await stretchState();
    expect(state.outros![0]).toBe(false);
    expect(state.outros![1]).toBeGreaterThanOrEqual(2.7);
    expect(state.voce![0]).toBe(true);
    // another row (Você, voce) stops the first and starts the second
    await panel.locator('[data-segment="3"]').getByRole("button", { name: "Ouvir este trecho" }).click();
    await panel.locator('[data-segment="3"]').getByRole("button", { name: "Pausar este trecho" }).waitFor();
    state = await stretchState();
    expect([state.outros![0], state.voce![0]]).toEqual([true, false]);
    expect(state.voce![1]).toBeGreaterThanOrEqual(8.7);
    expect(await panel.locator('[data-segment="1"]').getByRole("button", { name: "Ouvir este trecho" }).count()).toBe(1);
    // a second press on the playing row stops it
    await panel.locator('[data-segment="3"]').getByRole("button", { name: "Pausar este trecho" }).click();
    await panel.locator('[data-segment="3"]').getByRole("button", { name: "Ouvir este trecho" }).waitFor();
    expect((await stretchState()).voce![0]).toBe(true);

    // The speaker picker of a call segment: Talira, Oderico and Outros; the keyboard picks Oderico.
    const trigger = panel.getByRole("button", { name: "Quem falou neste trecho: Talira" }).first();
    await trigger.press("ArrowDown");
    const menu = page.getByRole("listbox", { name: "Quem falou neste trecho" });
    await menu.getByRole("option").first().waitFor();
    expect(await menu.getByRole("option").count()).toBe(3);
    for (const [i, name] of ["Talira", "Oderico", "Outros"].entries()) {
      expect(await menu.getByRole("option").nth(i).getAttribute("aria-selected")).toBe(String(name === "Talira"));
      await menu.getByRole("option", { name, exact: true }).waitFor();
    }
    await menu.press("ArrowDown");
    await menu.press("Enter");
    await menu.waitFor({ state: "detached" });
    await panel.locator('[data-segment="1"]').getByRole("button", { name: "Quem falou neste trecho: Oderico" }).waitFor();
    await panel.locator('[data-segment="1"]').getByText("editado").waitFor();
    // a row of the microphone shows a label, no picker
    expect(await panel.locator('[data-segment="0"]').getByRole("button", { name: /Quem falou/ }).count()).toBe(0);
    await page.close();
  });
  it("ends a stretch when its element fails, and says it could not play it", async () => {
    const { page, panel } = await openStretchPlayback();
    const row = panel.locator('[data-segment="1"]');
    await row.getByRole("button", { name: "Ouvir este trecho" }).click();
    await row.getByRole("button", { name: "Pausar este trecho" }).waitFor();
    await page.evaluate(() => void (document.querySelector<HTMLAudioElement>('[data-stretch-channel="outros"]')!.src = "data:audio/wav;base64,AAAA"));
    await row.getByRole("button", { name: "Ouvir este trecho" }).waitFor();
    await panel.getByText("Não consegui reproduzir o áudio deste trecho.").waitFor();
    expect(await page.evaluate(() => document.querySelector<HTMLAudioElement>('[data-stretch-channel="outros"]')!.paused)).toBe(true);
    await page.close();
  });

  // A stalled element: it stays "playing" where it is (a playback rate of 0).
  // The stream's recovery first steps it after two quiet seconds (this engine
  // plays the file from a blob, so a step is all it has): a stall the step
  // mends plays on to the stretch's end; one it does not ends the stretch
  // with the error.
  it.each([
    [
      "mends",
      (): void => {
        const a = document.querySelector<HTMLAudioElement>('[data-stretch-channel="outros"]')!;
        a.playbackRate = 0;
        a.addEventListener("seeking", () => (a.playbackRate = 1), { once: true });
      },
      false,
    ],
    ["cannot mend", (): void => void (document.querySelector<HTMLAudioElement>('[data-stretch-channel="outros"]')!.playbackRate = 0), true],
  ] as const)("a stretch whose element stalls, with a recovery that %s", async (_name, fault, fails) => {
    const { page, panel } = await openStretchPlayback("paused");
    const row = panel.locator('[data-segment="1"]');
    await row.getByRole("button", { name: "Ouvir este trecho" }).click();
    await row.getByRole("button", { name: "Pausar este trecho" }).waitFor();
    await page.evaluate(fault);
    // Where it stalled: it played in real time until the fault came, longer
    // on a loaded machine.
    const outros = page.locator('[data-stretch-channel="outros"]');
    const stalledAt = await outros.evaluate((a: HTMLAudioElement) => a.currentTime);
    // The watchdog's seconds, one at a time, each seek it starts settled and,
    // once the element plays again, its position on since the last tick (as a
    // second of real time would have it).
    let seconds = 0;
    let last = -1;
    for (; seconds < 30 && (await row.getByRole("button", { name: "Pausar este trecho" }).count()) === 1; seconds++) {
      await page.clock.runFor(1000);
      await expect
        .poll(
          () =>
            outros.evaluate(
              (a: HTMLAudioElement, before) => !a.seeking && (a.paused || (a.readyState >= 3 && (a.playbackRate === 0 || a.currentTime !== before))),
              last,
            ),
          { timeout: 15_000 },
        )
        .toBe(true);
      last = await outros.evaluate((a: HTMLAudioElement) => a.currentTime);
    }
    await row.getByRole("button", { name: "Ouvir este trecho" }).waitFor();
    const error = panel.getByText("Não consegui reproduzir o áudio deste trecho.");
    const position = await outros.evaluate((a: HTMLAudioElement) => a.currentTime);
    if (fails) {
      await error.waitFor();
      expect(seconds).toBeGreaterThanOrEqual(2 + 4);                // not before the step had its time
      expect(position).toBeLessThan(stalledAt + 0.05);              // it never moved on from where it stalled
    } else {
      expect(await error.count()).toBe(0);
      expect(position).toBeGreaterThanOrEqual(6);                   // played on to the stretch's end (6.1 s)
    }
    await page.close();
  });

  // A start that cannot be read (the recordings moved away): the element
  // stays seeking, its `seeked` never comes. The wait for it has a limit that
  // ends in the error line; a press once the start reads again plays.
  it("a stretch whose start cannot be read ends with the error line, and a press once it reads plays it", async () => {
    const { page, panel } = await openStretchPlayback("paused");
    await page.evaluate(() => {
      const a = document.querySelector<HTMLAudioElement>('[data-stretch-channel="outros"]')!;
      const w = window as unknown as { __unreadable: boolean };
      w.__unreadable = true;
      const seeking = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, "seeking")!.get!;
      Object.defineProperty(a, "seeking", { configurable: true, get: () => w.__unreadable || seeking.call(a) });
      a.addEventListener("seeked", (e) => void (w.__unreadable && e.stopImmediatePropagation()));
    });
    const row = panel.locator('[data-segment="1"]');
    const error = panel.getByText("Não consegui reproduzir o áudio deste trecho.");
    await row.getByRole("button", { name: "Ouvir este trecho" }).click();
    await page.clock.runFor(9000);
    expect([await error.count(), await row.getByRole("button", { name: "Pausar este trecho" }).count()]).toEqual([0, 0]);
    await page.clock.runFor(1100);
    await error.waitFor();
    expect(await row.getByRole("button", { name: "Ouvir este trecho" }).count()).toBe(1);
    await page.evaluate(() => void ((window as unknown as { __unreadable: boolean }).__unreadable = false));
    await row.getByRole("button", { name: "Ouvir este trecho" }).click();
    await row.getByRole("button", { name: "Pausar este trecho" }).waitFor();
    expect(await page.locator('[data-stretch-channel="outros"]').evaluate((a: HTMLAudioElement) => a.paused)).toBe(false);
    await page.close();
  });

  it.each(SIZES_AND_MOTIONS)("at $width×$height, motion $motion, the pointer opens the picker beside its pill and picks a speaker", async ({ motion, ...size }) => {
    const page = await openMeeting({
      init: () => {
        const w = window as unknown as W;
        w.__answers.audio_url = () => Promise.reject("x");
      },
      motion,
    });
    await resizeWindow(page, size);
    await openTranscript(page);
    const panel = page.locator("[data-transcript-panel]");
    const row = panel.locator('[data-segment="4"]');
    // The pointer acts once the panel's change has ended: until then the
    // change covers the page.
    await page.waitForFunction(() => document.documentElement.dataset.transition === undefined);
    await scrollIntoView(row, "center");
    const trigger = row.getByRole("button", { name: "Quem falou neste trecho: Outros" });
    await pointerPress(trigger);
    const menu = page.getByRole("listbox", { name: "Quem falou neste trecho" });
    await menu.waitFor();
    expect(await popupPlacement(page, menu, trigger)).toMatchObject(PLACED_BY_TRIGGER);
    await menu.getByRole("option", { name: "Talira", exact: true }).click();
    await page.clock.runFor(200);
    await menu.waitFor({ state: "detached" });
    await row.getByRole("button", { name: "Quem falou neste trecho: Talira" }).waitFor();
    await row.getByText("editado").waitFor();
    await page.close();
  });
});

describe("player", () => {
  it("plays the channels as one track from the sought place, as long as the longest, and returns to 0 at its end", async () => {
    const page = await openMeeting({
      clock: false,
      detail: { duration_seconds: 0 },
      answers: { audio_peaks: { peaks: [0.2, 0.8, 0.5], duration: 3 } },
      init: () => {
        const w = window as unknown as W;
        w.__answers.audio_url = (a) => `/audio/${String(a.id)}/${String(a.channel)}`;
      },
      setup: async (p) => void (await serveAudio(p, { voce: wav(3), outros: wav(3.4) })),
    });
    const play = page.getByRole("button", { name: "Tocar gravação" });
    const element = () => page.evaluate(() => [...document.querySelectorAll<HTMLAudioElement>("[data-player] audio")]
      .map((a) => ({ paused: a.paused, time: a.currentTime, duration: a.duration })));
    await page.locator("[data-time]").getByText("00:00 / 00:03").waitFor();
    await page.waitForFunction(() => document.querySelector<HTMLAudioElement>("[data-player] audio")!.readyState >= 1);
    // One element, as long as the longer channel.
    const [opened, ...others] = await element();
    expect(others).toEqual([]);
    expect(opened!.duration).toBeCloseTo(3.4, 2);
    expect(await play.isDisabled()).toBe(false);
    // seek to three quarters (2.55 s) while paused, then play
    const box = (await page.locator("[data-waveform]").boundingBox())!;
    await page.mouse.click(box.x + box.width * 0.75, box.y + box.height / 2);
    await page.locator("[data-time]").getByText("00:02 / 00:03").waitFor();
    await play.click();
    // The press starts the element once the output is chosen (a call to the
    // shell); a wait that gives up leaves the check below to say what it found.
    await page
      .waitForFunction(() => !document.querySelector<HTMLAudioElement>("[data-player] audio")!.paused, undefined, { timeout: 5_000 })
      .catch(() => {});
    const [started] = await element();
    expect(started!.paused).toBe(false);
    expect(started!.time).toBeGreaterThanOrEqual(2.2);
    // past the shorter channel's end (3 s) it plays on to the longer's, then pauses and goes back to 0
    await page.getByRole("button", { name: "Tocar gravação" }).waitFor({ timeout: 10_000 });
    const [after] = await element();
    expect([after!.paused, after!.time]).toEqual([true, 0]);
    await page.locator("[data-time]").getByText("00:00 / 00:03").waitFor();
    await page.close();
  });
});

describe("player with a recording that cannot be read", () => {
  // This engine plays the mixed channels from a blob read whole at open, so the
  // stream's reads cannot fail here: its events stand in for them (the real
  // window's test, tests/shell/player.sh, takes the recordings away). While
  // playing, a failed read puts the notice above the pill, inside the
  // window; a read that succeeds again takes it away; paused, none shows.
  it.each(WINDOW_SIZES)("at $width×$height says so above the pill while playing, until the audio reads again", async (size) => {
    const page = await openMeeting({
      clock: false,
      init: () => {
        const w = window as unknown as W;
        w.__answers.audio_url = (a) => `/audio/${String(a.id)}/${String(a.channel)}`;
      },
      setup: async (p) => void (await serveAudio(p, { voce: wav(20), outros: wav(20) })),
    });
    await resizeWindow(page, size);
    await page.waitForFunction(() => (document.querySelector<HTMLAudioElement>("[data-player] audio")?.readyState ?? 0) >= 1);
    const say = (event: string) => page.evaluate((type) =>
      void document.querySelector("[data-player] audio")!.dispatchEvent(new Event(type)), event);
    const notice = page.locator("[data-player-notice]");
    await say("sorvalen-read-failed");
    await page.waitForTimeout(300);
    expect(await notice.count()).toBe(0);
    await page.getByRole("button", { name: "Tocar gravação" }).click();
    await notice.getByText("Não consegui ler o áudio da gravação. Tentando de novo…").waitFor();
    expect(await notice.getAttribute("role")).toBe("alert");
    expect(await page.evaluate(() => {
      const n = document.querySelector("[data-player-notice]")!.getBoundingClientRect();
      const pill = document.querySelector("[data-player]")!.getBoundingClientRect();
      return { above: n.bottom <= pill.top, inside: n.left >= 0 && n.right <= window.innerWidth && n.top >= 0, oneLine: n.height < 40 };
    })).toEqual({ above: true, inside: true, oneLine: true });
    await say("sorvalen-read-recovered");
    await notice.waitFor({ state: "detached" });
    await say("sorvalen-read-failed");
    await notice.waitFor();
    await page.getByRole("button", { name: "Pausar" }).click();
    await notice.waitFor({ state: "detached" });
    await page.close();
  });
});

describe("page layout with the transcript panel", () => {
  const cases = WINDOW_SIZES.flatMap((size) =>
    (["pt", "en"] as const).map((language) => ({ ...size, language, toggle: language === "pt" ? "Transcrição" : "Transcript" })),
  );
  it.each(cases)("at $width×$height in $language keeps the column, its actions and the player usable", async ({ width, height, language, toggle }) => {
    const page = await openMeeting({
      clock: false,
      setup: async (p) => {
        // With the interface's motion: the sidebar folds while the panel comes in.
        await p.emulateMedia({ reducedMotion: "no-preference" });
        await p.setViewportSize({ width, height });
        await p.addInitScript((lang) => {
          localStorage.setItem("sorvalen.language", lang);
          localStorage.removeItem("sorvalen.sidebarCollapsed");
        }, language);
      },
    });
    const list = page.getByRole("navigation", { name: language === "pt" ? "Reuniões" : "Meetings" });
    expect((await list.boundingBox())?.width).toBe(272);
    await page.getByRole("button", { name: toggle }).click();
    await page.locator("[data-transcript-panel]").waitFor();
    await page.locator("[data-player] [data-time]").getByText("00:00 / 00:18").waitFor();
    await page.waitForFunction(() => document.documentElement.dataset.transition === undefined);
    await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getTiming().iterations === Infinity));
    const layout = await page.evaluate(() => {
      const box = (selector: string) => document.querySelector(selector)!.getBoundingClientRect();
      const column = document.querySelector<HTMLElement>("[data-session-column]")!;
      const panel = box("[data-transcript-panel]");
      const player = box("[data-player]");
      const time = box("[data-player] [data-time]");
      const actions = [...document.querySelectorAll<HTMLElement>("[data-session-column] button[aria-label]")].slice(0, 4);
      const within = (r: DOMRect, o: DOMRect) => r.left >= o.left - 0.5 && r.right <= o.right + 0.5 && r.top >= o.top - 0.5 && r.bottom <= o.bottom + 0.5;
      return {
        columnWidth: column.getBoundingClientRect().width,
        columnScrollsSideways: column.scrollWidth > column.clientWidth,
        pageScrollsSideways: document.documentElement.scrollWidth > window.innerWidth,
        // Inside the column's visible box, which lies in the window left of the panel.
        actionsInView: actions.length === 4 && actions.every((b) => within(b.getBoundingClientRect(), column.getBoundingClientRect())),
        columnInView: within(column.getBoundingClientRect(), new DOMRect(0, 0, Math.min(window.innerWidth, panel.left), window.innerHeight)),
        waveformWidth: box("[data-waveform]").width,
        // The title field fits its text at the column's final width: the tabs follow within the window.
        tabsInView: box('[role="tablist"]').bottom <= window.innerHeight,
        timeInsidePlayer: within(time, player),
        timeClearOfPanel: time.right <= panel.left && player.right <= panel.left,
        panelWidth: panel.width,
      };
    });
    expect(layout).toMatchObject({
      columnScrollsSideways: false,
      pageScrollsSideways: false,
      actionsInView: true,
      columnInView: true,
      tabsInView: true,
      timeInsidePlayer: true,
      timeClearOfPanel: true,
      panelWidth: 420,
    });
    expect(layout.columnWidth).toBeGreaterThanOrEqual(320);
    expect(layout.waveformWidth).toBeGreaterThanOrEqual(96);
    // The default window keeps the expanded sidebar beside the panel; the smallest folds it to its rail.
    const rail = page.getByRole("navigation", { name: language === "pt" ? "Navegação" : "Navigation" });
    expect(await rail.isVisible()).toBe(width < 1100);
    if (width === 1100) expect((await list.boundingBox())?.width).toBe(272);
    // Closed again, the page is as before: the sidebar expanded.
    await page.getByRole("button", { name: language === "pt" ? "Fechar transcrição" : "Close transcript" }).click();
    await page.locator("[data-transcript-panel]").waitFor({ state: "detached" });
    expect((await list.boundingBox())?.width).toBe(272);
    await page.close();
  });
  it.each([
    { collapsedFirst: false, expand: "the title bar's button" },
    { collapsedFirst: true, expand: "Ctrl+B" },
  ])("at 820×560 expanding the folded sidebar by $expand (collapsed before: $collapsedFirst) closes the panel", async ({ collapsedFirst, expand }) => {
    const page = await openMeeting({
      setup: async (p) => {
        await p.setViewportSize({ width: 820, height: 560 });
        await p.addInitScript(() => {
          localStorage.removeItem("sorvalen.language");
          localStorage.removeItem("sorvalen.sidebarCollapsed");
        });
      },
    });
    if (collapsedFirst) await page.getByRole("button", { name: "Recolher menu (Ctrl+B)" }).click();
    await openTranscript(page);
    await page.getByRole("navigation", { name: "Navegação" }).waitFor();
    // Folding left the stored choice alone.
    expect(await page.evaluate(() => localStorage.getItem("sorvalen.sidebarCollapsed"))).toBe(collapsedFirst ? "1" : null);
    if (expand === "Ctrl+B") await page.keyboard.press("Control+b");
    else await page.getByRole("button", { name: "Expandir menu (Ctrl+B)" }).click();
    await page.locator("[data-transcript-panel]").waitFor({ state: "detached" });
    expect((await page.getByRole("navigation", { name: "Reuniões" }).boundingBox())?.width).toBe(272);
    expect(await page.evaluate(() => localStorage.getItem("sorvalen.sidebarCollapsed"))).toBe(collapsedFirst ? "0" : null);
    await page.close();
  });
});
