// The settings page and the device picker against the mocked bridge, with
// the page's clock under the test's control.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { calls, clearCalls, type Harness, type Motion, MOTIONS, PLACED_BY_TRIGGER, pointerPress, popupPlacement, resizeWindow, scrollIntoView, signedIn, SIZES_AND_MOTIONS, startHarness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const T0 = new Date(2026, 11, 14, 15, 0, 0).getTime();

const devices = {
  inputs: [
    { name: "Headset (USB Audio)", is_default: false },
    { name: "Built-in Microphone", is_default: true },
  ],
  outputs: [
    { name: "Speakers (Built-in Audio)", is_default: true },
    { name: "Headset (USB Audio)", is_default: false },
  ],
  input: "Webcam (C920)",
  output: null,
};

const settingsAnswers = (extra: Record<string, unknown> = {}) =>
  signedIn([], {
    "shell:app_version": "0.3.0",
    audio_devices: devices,
    set_audio_device: null,
    transcription_language: "pt",
    set_transcription_language: null,
    autostart_enabled: false,
    set_autostart: null,
    mcp_status: { enabled: true, running: true, url: "http://127.0.0.1:47823/mcp", error: null },
    recordings_usage: { files: 3, bytes: 1536000 },
    prune_recordings: { files: 0, bytes: 0 },
    get_corrections: { sorvalem: "sorvalen" },
    update_corrections: null,
    open_site: null,
    sign_out: { email: null },
    ...extra,
  });

type Answers = Record<string, (args: Record<string, unknown>) => unknown>;

/** The main window on a paused clock, in Portuguese and the light theme whatever an earlier case chose. */
function openMain(answers: Record<string, unknown>, overrides?: () => void, motion: Motion = "reduced"): Promise<Page> {
  return h.open({ answers, motion }, async (p) => {
    await p.clock.install({ time: T0 - 60_000 });
    await p.clock.pauseAt(T0);
    await p.addInitScript(() => {
      localStorage.removeItem("sorvalen.language");
      localStorage.removeItem("sorvalen.theme");
    });
    if (overrides) await p.addInitScript(overrides);
  });
}

/** The same with the settings page open. */
async function openSettings(answers: Record<string, unknown>, overrides?: () => void, motion: Motion = "reduced"): Promise<Page> {
  const page = await openMain(answers, overrides, motion);
  await page.getByRole("button", { name: "Configurações", exact: true }).click();
  await page.locator("[data-settings-page]").waitFor();
  return page;
}

/** A closing list stays while its exit animation plays (no time at all under reduced motion, but a timer). */
const settle = (page: Page) => page.clock.runFor(200);

const setAnswer = (page: Page, name: string, body: string) =>
  page.evaluate(
    ([n, b]) => {
      (window as unknown as { __answers: Answers }).__answers[n as string] = new Function("args", b as string) as never;
    },
    [name, body],
  );

describe("page", () => {
  it("opens from the account strip on the account section, checks the account and shows the version", async () => {
    const page = await openMain(settingsAnswers());
    const strip = page.locator("[data-account-footer]");
    await strip.getByText("ana@example.com").waitFor();
    expect(await strip.locator("[aria-hidden=true]").first().textContent()).toBe("a");
    await clearCalls(page);
    await strip.getByText("Conta sorvalen").click();
    await page.locator("[data-settings-page]").waitFor();
    await page.getByText("sorvalen 0.3.0").waitFor();
    expect((await calls(page, "account_details")).length).toBe(1);
    const nav = page.getByRole("navigation", { name: "Seções das configurações" });
    expect(await nav.getByRole("link").allTextContents()).toEqual([
      "Conta",
      "Aparência",
      "Áudio",
      "Transcrição",
      "Integrações",
      "Armazenamento",
    ]);
    expect(await nav.locator("[aria-current=true]").textContent()).toBe("Conta");
    // Every card asked for its data once.
    for (const name of ["audio_devices", "transcription_language", "autostart_enabled", "mcp_status", "recordings_usage", "get_corrections"]) {
      expect((await calls(page, name)).length, name).toBe(1);
    }
    await page.close();
  });

  it("follows the section being read and moves the highlight to a picked entry", async () => {
    const page = await openSettings(settingsAnswers());
    const nav = page.getByRole("navigation", { name: "Seções das configurações" });
    const highlight = page.locator("[data-nav-highlight]");
    const highlightTop = () => highlight.evaluate((el) => new DOMMatrix(getComputedStyle(el).transform).m42);
    expect(await highlightTop()).toBe(0);

    await nav.getByRole("link", { name: "Integrações" }).click();
    expect(await nav.locator("[aria-current=true]").textContent()).toBe("Integrações");
    const entryTop = await nav.locator("[data-section=integracoes]").evaluate((el) => (el as HTMLElement).offsetTop);
    await expect.poll(highlightTop).toBe(entryTop);
    // The section came up to the top of the page layer.
    const sectionTop = await page.locator("#settings-integracoes").evaluate((el) => el.getBoundingClientRect().top);
    expect(sectionTop).toBeLessThan(40 + 120);

    // Scrolling the layer: the reading line decides.
    await page.locator("[data-settings-page]").evaluate((layer) => {
      const target = layer.querySelector("#settings-audio") as HTMLElement;
      layer.scrollTop += target.getBoundingClientRect().top - layer.getBoundingClientRect().top - 100;
    });
    await expect.poll(() => nav.locator("[aria-current=true]").textContent()).toBe("Áudio");
    await page.locator("[data-settings-page]").evaluate((layer) => {
      layer.scrollTop = 0;
    });
    await expect.poll(() => nav.locator("[aria-current=true]").textContent()).toBe("Conta");
    await page.close();
  });

  it("closes with the back button and with Escape", async () => {
    const page = await openSettings(settingsAnswers());
    await page.getByRole("button", { name: "Voltar às reuniões" }).click();
    await page.locator("[data-settings-page]").waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Configurações", exact: true }).click();
    await page.locator("[data-settings-page]").waitFor();
    await page.keyboard.press("Escape");
    await page.locator("[data-settings-page]").waitFor({ state: "detached" });
    await page.close();
  });
});

describe("account card", () => {
  it("opens the site's account page, shows the account error and signs out without a confirmation", async () => {
    const page = await openSettings(settingsAnswers({ get_account: { email: "Bia@example.com" } }), () => {
      const w = window as unknown as { __answers: Answers };
      w.__answers.account_details = () => Promise.reject("Sessão expirada.");
    });
    const section = page.locator("#settings-conta");
    await section.getByText("Bia@example.com").waitFor();
    expect(await section.locator("[aria-hidden=true]").first().textContent()).toBe("b");
    await section.getByRole("alert").getByText("Sessão expirada.").waitFor();
    await section.getByRole("button", { name: "Gerenciar no site" }).click();
    expect((await calls(page, "open_site")).map((c) => c.args)).toEqual([{ path: "/account" }]);
    await section.getByRole("button", { name: "Sair da conta" }).click();
    await page.getByRole("button", { name: "Entrar com o navegador" }).waitFor();
    expect(await page.locator("[data-settings-page]").count()).toBe(0);
    await page.close();
  });
});

describe("appearance and languages", () => {
  it("switches the theme and the interface language at once", async () => {
    const page = await openSettings(settingsAnswers());
    const themes = page.getByRole("radiogroup", { name: "Tema" });
    await themes.getByText("Escuro").click();
    await expect.poll(() => page.evaluate(() => document.documentElement.dataset.theme)).toBe("dark");
    expect(await page.evaluate(() => localStorage.getItem("sorvalen.theme"))).toBe("dark");
    expect(await themes.getByRole("radio", { name: "Escuro" }).isChecked()).toBe(true);

    await page.getByRole("radiogroup", { name: "Idioma", exact: true }).getByText("English").click();
    await page.getByRole("heading", { name: "Settings" }).waitFor();
    expect(await page.getByRole("radiogroup", { name: "Language", exact: true }).getByRole("radio", { name: "English" }).isChecked()).toBe(true);
    expect((await calls(page, "set_ui_language")).at(-1)?.args).toEqual({ language: "en" });
    await page.close();
  });

  it("selects nothing until start at login answers, and puts the previous choice back when a change fails", async () => {
    const page = await openSettings(settingsAnswers(), () => {
      const w = window as unknown as { __answers: Answers; __answerStartup(): void };
      w.__answers.autostart_enabled = () => new Promise((resolve) => (w.__answerStartup = () => resolve(true)));
      w.__answers.set_autostart = () => Promise.reject("Não foi possível gravar a entrada de início.");
    });
    const group = page.getByRole("radiogroup", { name: "Iniciar com o sistema" });
    await group.getByRole("radio", { name: "Ligado", exact: true }).waitFor({ state: "attached" });
    expect(await group.getByRole("radio", { checked: true }).count()).toBe(0);
    await page.evaluate(() => (window as unknown as { __answerStartup(): void }).__answerStartup());
    await expect.poll(() => group.getByRole("radio", { name: "Ligado", exact: true }).isChecked()).toBe(true);

    await group.getByText("Desligado").click();
    await page.locator("#settings-aparencia").getByRole("alert").getByText("Não foi possível gravar a entrada de início.").waitFor();
    expect(await group.getByRole("radio", { name: "Ligado", exact: true }).isChecked()).toBe(true);
    expect((await calls(page, "set_autostart")).map((c) => c.args)).toEqual([{ enabled: false }]);
    await page.close();
  });

  it("shows the meeting language, sends a pick, and leaves nothing selected when the load fails", async () => {
    const page = await openSettings(settingsAnswers());
    const group = page.getByRole("radiogroup", { name: "Idioma das reuniões" });
    await expect.poll(() => group.getByRole("radio", { name: "Português" }).isChecked()).toBe(true);
    await group.getByText("Automático").click();
    expect((await calls(page, "set_transcription_language")).map((c) => c.args)).toEqual([{ language: "auto" }]);
    expect(await group.getByRole("radio", { name: "Automático" }).isChecked()).toBe(true);
    await page.close();

    const failing = await openSettings(settingsAnswers(), () => {
      const w = window as unknown as { __answers: Answers };
      w.__answers.transcription_language = () => Promise.reject("config lock envenenado");
    });
    const failed = failing.getByRole("radiogroup", { name: "Idioma das reuniões" });
    await failing.locator("#settings-transcricao").getByRole("alert").getByText("config lock envenenado").waitFor();
    expect(await failed.getByRole("radio", { checked: true }).count()).toBe(0);
    await failing.close();
  });
});

describe("corrections", () => {
  const updates = (page: Page) => calls(page, "update_corrections").then((list) => list.map((c) => c.args.corrections));

  it("writes nothing back after the load, then saves once 600 ms after the last of keys typed 300 ms apart", async () => {
    const page = await openSettings(settingsAnswers());
    const from = page.getByRole("textbox", { name: "Como saiu, correção 1" });
    await expect.poll(() => from.inputValue()).toBe("sorvalem");
    await page.clock.runFor(5000);
    expect(await updates(page)).toEqual([]);

    await page.getByRole("button", { name: "Adicionar correção" }).click();
    const to2 = page.getByRole("textbox", { name: "Correto, correção 2" });
    await page.getByRole("textbox", { name: "Como saiu, correção 2" }).fill("  cliente x ");
    await to2.focus();
    for (const key of "Talira") {
      await page.keyboard.type(key);
      await page.clock.runFor(300);
    }
    expect(await updates(page)).toEqual([]);
    await page.clock.runFor(299);
    expect(await updates(page)).toEqual([]);
    await page.clock.runFor(1);
    await expect.poll(() => updates(page)).toEqual([{ sorvalem: "sorvalen", "cliente x": "Talira" }]);
    // The row stays as typed.
    expect(await page.getByRole("textbox", { name: "Como saiu, correção 2" }).inputValue()).toBe("  cliente x ");

    await page.getByRole("button", { name: "Remover correção 1" }).click();
    await page.clock.runFor(600);
    await expect.poll(() => updates(page)).toEqual([{ sorvalem: "sorvalen", "cliente x": "Talira" }, { "cliente x": "Talira" }]);
    await page.close();
  });

  it("sends an edit made just before the page closes", async () => {
    const page = await openSettings(settingsAnswers());
    const to = page.getByRole("textbox", { name: "Correto, correção 1" });
    await expect.poll(() => to.inputValue()).toBe("sorvalen");
    await to.fill("Sorvalen");
    await page.clock.runFor(200);
    await page.keyboard.press("Escape");
    await page.locator("[data-settings-page]").waitFor({ state: "detached" });
    expect(await updates(page)).toEqual([{ sorvalem: "Sorvalen" }]);
    await page.clock.runFor(2000);
    expect((await updates(page)).length).toBe(1);
    await page.close();
  });

  it("keeps rows typed before a slow load and never saves after a failed load", async () => {
    const page = await openSettings(settingsAnswers(), () => {
      const w = window as unknown as { __answers: Answers; __answerCorrections(): void };
      w.__answers.get_corrections = () => new Promise((resolve) => (w.__answerCorrections = () => resolve({ a: "A" })));
    });
    await page.getByRole("button", { name: "Adicionar correção" }).click();
    await page.getByRole("textbox", { name: "Como saiu, correção 1" }).fill("zap");
    await page.getByRole("textbox", { name: "Correto, correção 1" }).fill("Zapp");
    await page.clock.runFor(3000);
    expect(await updates(page)).toEqual([]);
    await page.evaluate(() => (window as unknown as { __answerCorrections(): void }).__answerCorrections());
    await expect.poll(() => page.getByRole("textbox", { name: "Como saiu, correção 2" }).inputValue()).toBe("zap");
    expect(await page.getByRole("textbox", { name: "Como saiu, correção 1" }).inputValue()).toBe("a");
    await page.clock.runFor(600);
    await expect.poll(() => updates(page)).toEqual([{ a: "A", zap: "Zapp" }]);
    await page.close();

    const failing = await openSettings(settingsAnswers(), () => {
      const w = window as unknown as { __answers: Answers };
      w.__answers.get_corrections = () => Promise.reject("corrections.json ilegível");
    });
    await failing.getByText("corrections.json ilegível").waitFor();
    await failing.getByRole("button", { name: "Adicionar correção" }).click();
    await failing.getByRole("textbox", { name: "Como saiu, correção 1" }).fill("a");
    await failing.getByRole("textbox", { name: "Correto, correção 1" }).fill("b");
    await failing.clock.runFor(3000);
    await failing.keyboard.press("Escape");
    await failing.locator("[data-settings-page]").waitFor({ state: "detached" });
    expect(await updates(failing)).toEqual([]);
    await failing.close();
  });
});

describe("MCP card", () => {
  it.each([
    [{ enabled: false, running: false, url: "http://127.0.0.1:47823/mcp", error: null }, "Desativado", false],
    [{ enabled: true, running: true, url: "http://127.0.0.1:47823/mcp", error: null }, "Ativo", false],
    [{ enabled: true, running: false, url: "http://127.0.0.1:47823/mcp", error: "Endereço em uso" }, "Com erro", true],
    [{ enabled: true, running: false, url: "http://127.0.0.1:47823/mcp", error: null }, "Iniciando…", false],
  ])("%j shows %s with both rows", async (status, badge, alert) => {
    const page = await openSettings(settingsAnswers({ mcp_status: status }));
    const card = page.locator("[data-mcp-card]");
    await card.getByText(badge, { exact: true }).waitFor();
    expect(await card.getByRole("alert").count()).toBe(alert ? 1 : 0);
    await card.getByText("http://127.0.0.1:47823/mcp", { exact: true }).waitFor();
    await card.getByText("claude mcp add --transport http sorvalen http://127.0.0.1:47823/mcp").waitFor();
    await page.close();
  });

  it("copies a row, shows the mark for 1.5 s, and hides the card when the status fails", async () => {
    const page = await openSettings(settingsAnswers(), () => {
      const w = window as unknown as { __copied: string[] };
      w.__copied = [];
      Object.defineProperty(navigator, "clipboard", {
        value: { writeText: (text: string) => (w.__copied.push(text), Promise.resolve()) },
      });
    });
    const card = page.locator("[data-mcp-card]");
    await card.getByRole("button", { name: "Copiar comando" }).click();
    await card.getByRole("button", { name: "Copiado" }).waitFor();
    expect(await page.evaluate(() => (window as unknown as { __copied: string[] }).__copied)).toEqual([
      "claude mcp add --transport http sorvalen http://127.0.0.1:47823/mcp",
    ]);
    await page.clock.runFor(1499);
    expect(await card.getByRole("button", { name: "Copiado" }).count()).toBe(1);
    await page.clock.runFor(1);
    await card.getByRole("button", { name: "Copiar comando" }).waitFor();
    await page.close();

    const failing = await openSettings(settingsAnswers(), () => {
      const w = window as unknown as { __answers: Answers };
      w.__answers.mcp_status = () => Promise.reject("no state");
    });
    await failing.locator("#settings-integracoes").getByText("Conecte agentes de IA às suas reuniões.").waitFor();
    expect(await failing.locator("[data-mcp-card]").count()).toBe(0);
    await failing.close();
  });
});

describe("storage card", () => {
  it("arms a preset on the first click, lapses after 4 s, and prunes on a second click within them", async () => {
    const page = await openSettings(settingsAnswers());
    const card = page.locator("[data-storage-card]");
    await card.getByText("em 3 gravações").waitFor();
    await card.getByText("1,5 MB").waitFor();

    await card.getByRole("button", { name: "Tudo" }).click();
    await card.getByRole("button", { name: "Tudo: confirmar?" }).waitFor();
    await page.clock.runFor(3999);
    expect(await card.getByRole("button", { name: "Tudo: confirmar?" }).count()).toBe(1);
    await page.clock.runFor(1);
    await card.getByRole("button", { name: "Tudo", exact: true }).waitFor();
    expect(await calls(page, "prune_recordings")).toEqual([]);

    // Arming another preset disarms the first.
    await card.getByRole("button", { name: "Mais de 1 dia" }).click();
    await card.getByRole("button", { name: "Mais de 1 semana" }).click();
    expect(await card.getByRole("button", { name: "Mais de 1 dia", exact: true }).count()).toBe(1);
    await card.getByRole("button", { name: "Mais de 1 semana: confirmar?" }).click();
    await card.getByText("Nenhum áudio nesse período.").waitFor();
    expect((await calls(page, "prune_recordings")).map((c) => c.args)).toEqual([{ olderThanDays: 7 }]);
    expect((await calls(page, "recordings_usage")).length).toBe(2);

    await setAnswer(page, "prune_recordings", "return { files: 3, bytes: 1536000 };");
    await setAnswer(page, "recordings_usage", "return { files: 0, bytes: 0 };");
    await card.getByRole("button", { name: "Tudo" }).click();
    await card.getByRole("button", { name: "Tudo: confirmar?" }).click();
    await card.getByText("1,5 MB liberados.").waitFor();
    expect((await calls(page, "prune_recordings")).at(-1)?.args).toEqual({ olderThanDays: null });
    await card.getByText("em 0 gravações").waitFor();
    for (const name of ["Mais de 1 dia", "Mais de 1 semana", "Mais de 1 mês", "Tudo"]) {
      expect(await card.getByRole("button", { name, exact: true }).isDisabled(), name).toBe(true);
    }
    await page.close();
  });

  it("shows a failed prune's text and keeps the figures", async () => {
    const page = await openSettings(settingsAnswers(), () => {
      const w = window as unknown as { __answers: Answers };
      w.__answers.prune_recordings = () => Promise.reject("permissão negada");
    });
    const card = page.locator("[data-storage-card]");
    await card.getByRole("button", { name: "Mais de 1 mês" }).click();
    await card.getByRole("button", { name: "Mais de 1 mês: confirmar?" }).click();
    await card.getByRole("alert").getByText("permissão negada").waitFor();
    expect(await card.getByRole("button", { name: "Mais de 1 mês", exact: true }).isDisabled()).toBe(false);
    await page.close();
  });
});

describe("device picker", () => {
  const trigger = (page: Page, name: string) => page.getByRole("button", { name, exact: true });

  // A web view that cannot send media elements to a device, as on Linux:
  // the hint follows whether the back end routes playback.
  it.each([
    [true, "As gravações tocam nesta saída. O áudio da chamada é gravado de todas as saídas que tocam som."],
    [
      false,
      "As gravações tocam na saída padrão do sistema: esta janela não consegue mandar o som para outra. O áudio da chamada é gravado de todas as saídas que tocam som.",
    ],
    [
      undefined,
      "As gravações tocam na saída padrão do sistema: esta janela não consegue mandar o som para outra. O áudio da chamada é gravado de todas as saídas que tocam som.",
    ],
  ])("without output support in the web view and output_routed %s the hint is routed or not", async (routed, text) => {
    const page = await openSettings(settingsAnswers({ audio_devices: { ...devices, output_routed: routed } }), () => {
      delete (HTMLMediaElement.prototype as { setSinkId?: unknown }).setSinkId;
    });
    await trigger(page, "Saída").waitFor();
    expect(await page.locator("[data-output-hint]").textContent()).toContain(text);
    await page.close();
  });

  it("lists automatic, the devices and a disconnected configured one, and picks with the keyboard", async () => {
    const page = await openSettings(settingsAnswers());
    const mic = trigger(page, "Microfone");
    await mic.waitFor();
    await scrollIntoView(page.locator("[data-device-card]"), "center");
    expect(await mic.textContent()).toBe("C920 · Desconectado");
    expect(await trigger(page, "Saída").textContent()).toBe("Padrão do sistema · Built-in Audio");
    await page.getByText("As gravações tocam", { exact: false }).waitFor();

    await mic.focus();
    await page.keyboard.press("ArrowDown");
    const list = page.getByRole("listbox", { name: "Microfone" });
    await list.waitFor();
    expect(await list.getByRole("option").allTextContents()).toEqual([
      "AutomáticoMicrofone embutido, senão o padrão do sistema",
      "USB AudioHeadset",
      "Built-in MicrophonePadrão",
      "C920Desconectado",
    ]);
    expect(await list.getByRole("option", { selected: true }).textContent()).toBe("C920Desconectado");
    const active = () => list.evaluate((el) => document.getElementById(el.getAttribute("aria-activedescendant") ?? "")?.textContent);
    expect(await active()).toBe("C920Desconectado");
    // Wrapping both ways.
    await page.keyboard.press("ArrowDown");
    expect(await active()).toContain("Automático");
    await page.keyboard.press("ArrowUp");
    expect(await active()).toBe("C920Desconectado");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ArrowUp");
    expect(await active()).toBe("USB AudioHeadset");
    await page.keyboard.press("Enter");
    await settle(page);
    await list.waitFor({ state: "detached" });
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("USB Audio · Headset");
    expect((await calls(page, "set_audio_device")).map((c) => c.args)).toEqual([{ kind: "input", name: "Headset (USB Audio)" }]);

    // Picking the selected choice again sends nothing.
    await mic.click();
    await list.getByRole("option", { name: "USB Audio" }).click();
    await settle(page);
    await list.waitFor({ state: "detached" });
    expect((await calls(page, "set_audio_device")).length).toBe(1);
    await page.close();
  });

  /** Scrolls the device card into view and opens the output list with a click on its trigger. */
  const openOutputList = async (page: Page) => {
    const out = trigger(page, "Saída");
    await out.waitFor();
    await scrollIntoView(page.locator("[data-device-card]"), "center");
    await pointerPress(out);
    const list = page.getByRole("listbox", { name: "Saída" });
    await list.waitFor();
    return { out, list };
  };

  it.each(SIZES_AND_MOTIONS)("at $width×$height, motion $motion, the pointer opens the list beside its trigger and picks a device", async ({ motion, ...size }) => {
    const page = await openSettings(settingsAnswers(), undefined, motion);
    await resizeWindow(page, size);
    const { out, list } = await openOutputList(page);
    expect(await popupPlacement(page, list, out)).toMatchObject(PLACED_BY_TRIGGER);
    await list.getByRole("option", { name: "USB Audio" }).click();
    await settle(page);
    await list.waitFor({ state: "detached" });
    expect((await calls(page, "set_audio_device")).map((c) => c.args)).toEqual([{ kind: "output", name: "Headset (USB Audio)" }]);
    await page.close();
  });

  it.each(MOTIONS)("takes Escape in an open list before the page does (motion %s)", async (motion) => {
    const page = await openSettings(settingsAnswers(), undefined, motion);
    const { list } = await openOutputList(page);
    await page.keyboard.press("Escape");
    await settle(page);
    await list.waitFor({ state: "detached" });
    expect(await page.locator("[data-settings-page]").count()).toBe(1);
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("Padrão do sistema · Built-in Audio");
    await page.keyboard.press("Escape");
    await page.locator("[data-settings-page]").waitFor({ state: "detached" });
    await page.close();
  });

  it("opens upwards without room below, and closes when the page scrolls but not when the list does", async () => {
    const page = await openSettings(settingsAnswers());
    const out = trigger(page, "Saída");
    await out.waitFor();
    // Bring the trigger near the window's bottom edge.
    await page.locator("[data-settings-page]").evaluate((layer) => {
      const button = layer.querySelector("[data-device-card] [aria-labelledby=settings-audio-output]") as HTMLElement;
      layer.scrollTop += button.getBoundingClientRect().bottom - (window.innerHeight - 100);
    });
    await pointerPress(out);
    const list = page.getByRole("listbox", { name: "Saída" });
    await list.waitFor();
    const [listBox, triggerBox] = await Promise.all([list.boundingBox(), out.boundingBox()]);
    expect(Math.round((listBox?.y ?? 0) + (listBox?.height ?? 0))).toBe(Math.round((triggerBox?.y ?? 0) - 6));
    expect(listBox?.x).toBe(triggerBox?.x);
    expect(listBox?.width).toBe(triggerBox?.width);

    await list.evaluate((el) => el.dispatchEvent(new Event("scroll")));
    expect(await list.count()).toBe(1);
    await page.locator("[data-settings-page]").evaluate((layer) => {
      layer.scrollTop -= 50;
    });
    await expect.poll(() => list.getAttribute("data-closing")).toBe("");
    await settle(page);
    await list.waitFor({ state: "detached" });
    await page.close();
  });

  it("shows a failed pick's text, reloads the list, and clears the text on the next good pick", async () => {
    const page = await openSettings(settingsAnswers(), () => {
      const w = window as unknown as { __answers: Answers };
      w.__answers.set_audio_device = (args) =>
        args.kind === "output" ? Promise.reject("persistir overlay: disco cheio") : null;
    });
    const out = trigger(page, "Saída");
    await out.waitFor();
    await scrollIntoView(page.locator("[data-device-card]"), "center");
    await pointerPress(out);
    await page.getByRole("listbox", { name: "Saída" }).getByRole("option", { name: "USB Audio" }).click();
    const card = page.locator("[data-device-card]");
    await card.getByRole("alert").getByText("persistir overlay: disco cheio").waitFor();
    await expect.poll(() => calls(page, "audio_devices").then((c) => c.length)).toBe(2);
    await expect.poll(() => out.textContent()).toBe("Padrão do sistema · Built-in Audio");

    await settle(page);
    await trigger(page, "Microfone").click();
    await page.getByRole("listbox", { name: "Microfone" }).getByRole("option", { name: "Automático" }).click();
    await card.getByRole("alert").waitFor({ state: "detached" });
    await page.close();
  });

  it("hides the card when the first list fails, and reloads on a device change", async () => {
    const page = await openSettings(settingsAnswers(), () => {
      const w = window as unknown as { __answers: Answers };
      w.__answers.audio_devices = () => Promise.reject("pulse: connection refused");
    });
    await page.locator("#settings-audio").getByText("Escolha o microfone e onde o som toca.", { exact: false }).waitFor();
    expect(await page.locator("[data-device-card]").count()).toBe(0);
    await setAnswer(page, "audio_devices", `return ${JSON.stringify(devices)};`);
    await page.evaluate(() => navigator.mediaDevices?.dispatchEvent(new Event("devicechange")));
    await page.locator("[data-device-card]").waitFor();
    await page.close();
  });
});
