import { describe, expect, it } from "vitest";
import { tables } from "../../src/i18n/texts";

type Node = unknown;

// The shape of a table: every key path with the kind of its leaf (text, list
// of n entries, or operation of n parameters).
function shape(node: Node, path = ""): string[] {
  if (typeof node === "string") return [`${path}: text`];
  if (typeof node === "function") return [`${path}: operation/${node.length}`];
  if (Array.isArray(node)) {
    return [`${path}: list/${node.length}`, ...node.flatMap((entry, i) => shape(entry, `${path}[${i}]`).slice(1))];
  }
  return Object.entries(node as Record<string, Node>).flatMap(([key, value]) =>
    shape(value, path ? `${path}.${key}` : key),
  );
}

function leafCount(node: Node): number {
  if (typeof node === "object" && node !== null && !Array.isArray(node)) {
    return Object.values(node).reduce<number>((sum, value) => sum + leafCount(value), 0);
  }
  return 1;
}

function texts(node: Node): string[] {
  if (typeof node === "string") return [node];
  if (typeof node === "object" && node !== null) return Object.values(node).flatMap(texts);
  return [];
}

describe("text tables", () => {
  it("have the same keys, kinds, list lengths and parameters in both languages", () => {
    expect(shape(tables.en)).toEqual(shape(tables.pt));
  });

  it.each([
    ["app", 25],
    ["common", 14],
    ["session", 109],
    ["settings", 84],
    ["sidebar", 38],
    ["welcome", 18],
    ["windows", 14],
  ] as const)("namespace %s holds %i leaves", (namespace, count) => {
    expect(leafCount(tables.pt[namespace])).toBe(count);
    expect(leafCount(tables.en[namespace])).toBe(count);
  });

  it("leave no text empty", () => {
    for (const table of [tables.pt, tables.en]) {
      expect(texts(table).filter((text) => text.trim() === "")).toEqual([]);
    }
  });

  it("map every progress text of the back end, shown as written in Portuguese", () => {
    const backEnd = [
      "Gravando…",
      "Na fila para transcrição…",
      "Na fila para transcrição (retomada)…",
      "Finalizando transcrição…",
      "Transcrevendo (pode levar alguns minutos)…",
      "Pronto.",
      "Falhou.",
      "Interrompida.",
    ];
    expect(Object.keys(tables.pt.session.progress)).toEqual(backEnd);
    expect(Object.values(tables.pt.session.progress)).toEqual(backEnd);
    expect(Object.keys(tables.en.session.progress)).toEqual(backEnd);
    expect(tables.en.session.progress["Na fila para transcrição (retomada)…"]).toBe("Queued for transcription (resumed)…");
  });

  it.each([
    [3, true, true, "Transcrição com 3 falas, resumo e notas privadas. Sem áudio.", "Transcript with 3 lines, summary and private notes. No audio."],
    [1, false, false, "Transcrição com 1 fala. Sem áudio.", "Transcript with 1 line. No audio."],
    [2, true, false, "Transcrição com 2 falas e resumo. Sem áudio.", "Transcript with 2 lines and summary. No audio."],
    [0, false, true, "Transcrição com 0 falas e notas privadas. Sem áudio.", "Transcript with 0 lines and private notes. No audio."],
  ])("build the import contents sentence for (%i, %s, %s)", (lines, summary, notes, ptText, enText) => {
    expect(tables.pt.app.importConfirm.contents(lines, summary, notes)).toBe(ptText);
    expect(tables.en.app.importConfirm.contents(lines, summary, notes)).toBe(enText);
  });

  it("build the texts with values in place", () => {
    expect(tables.pt.sidebar.folderNav.deleteTitle("Clientes")).toBe('Excluir a pasta "Clientes"?');
    expect(tables.en.sidebar.folderNav.deleteTitle("Clients")).toBe('Delete folder "Clients"?');
    expect(tables.pt.common.dayLabel("Seg", 3, "mar")).toBe("Seg, 3 de mar");
    expect(tables.en.common.dayLabel("Mon", 3, "Mar")).toBe("Mon, Mar 3");
    expect(tables.pt.session.view.participants(1)).toBe("1 participante");
    expect(tables.en.session.view.participants(4)).toBe("4 participants");
    expect(tables.pt.settings.integrations.mcp.copyLabel("Endereço")).toBe("Copiar endereço");
    expect(tables.en.settings.storage.recordings.inFiles(1)).toBe("in 1 recording");
    expect(tables.pt.settings.storage.recordings.freed("1,5 KB")).toBe("1,5 KB liberados.");
  });
});
