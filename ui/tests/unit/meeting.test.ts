import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { tables } from "../../src/i18n/texts";
import { ChannelGroup, type GroupElement } from "../../src/lib/playback/channelGroup";
import { drawWave, formatPlayerTime, revealEnvelope } from "../../src/lib/playback/waveform";
import { speakerColors, speakerDisplayName, speakerInitials, speakersList, segmentChannel } from "../../src/lib/meeting/speakers";
import { exportFileName, ownerSpeaker, parseSummary, readTicks, toggleTick, writeTicks } from "../../src/lib/meeting/summary";
import {
  foldText,
  gatherCorrections,
  highlightRanges,
  searchNeedle,
  findMatches,
  segmentStretch,
  suggestCorrections,
  formatMinutes,
  sameSegments,
} from "../../src/lib/meeting/transcript";
import { nextEditorState } from "../../src/components/transcript/TranscriptEditor";
import { completeDetail, mergeDetail, participantNames } from "../../src/screens/SessionView";
import type { Segment, SessionDetail } from "../../src/lib/types";
import { MemoryStorage } from "./support";

beforeEach(() => vi.stubGlobal("localStorage", new MemoryStorage()));
afterEach(() => vi.unstubAllGlobals());

describe("parseSummary", () => {
  it.each([
    ["## Próximos passos", true],
    ["## PRÓXIMOS PASSOS", true],
    ["##   Proximos passos", true],
    ["## Next steps  ", true],
    ["## next STEPS", true],
    ["## Next steps:", false],
    ["##Próximos passos", false],
    [" ## Next steps", false],
    ["### Next steps", false],
  ])("heading %j recognised: %s", (heading, found) => {
    const parsed = parseSummary(`Intro\n\n${heading}\n- **Enviar** (Ana) hoje`);
    expect(parsed.steps !== null).toBe(found);
    if (!found) expect(parsed.body).toBe(`Intro\n\n${heading}\n- **Enviar** (Ana) hoje`);
    else expect(parsed.body).toBe("Intro");
  });

  it.each([
    ["- **Enviar proposta** (Oderico) até sexta\n  revisar números", [{ action: "Enviar proposta", owner: "Oderico", context: "até sexta revisar números" }]],
    ["- **Um**\n  - **Enviar**", [{ action: "Um", owner: null, context: "" }]],
    ["-  **A** **B**", [{ action: "A", owner: null, context: "**B**" }]],
    ["- **Ligar**()x", [{ action: "Ligar", owner: null, context: "()x" }]],
    ["- **Ligar** (  ) depois", [{ action: "Ligar", owner: null, context: "depois" }]],
    ["antes\n- **Um**\n- solto\n\ncontinua", [{ action: "Um", owner: null, context: "continua" }]],
    ["- **Um** (Ana)\n- **Dois**\n  mais\n  ainda", [{ action: "Um", owner: "Ana", context: "" }, { action: "Dois", owner: null, context: "mais ainda" }]],
  ])("step lines of %j", (rest, steps) => {
    expect(parseSummary(`## Next steps\n${rest}`).steps).toEqual(steps);
  });

  it("a section with only a note, or nothing", () => {
    expect(parseSummary("Corpo\n## Próximos passos\n_Nada definido._")).toEqual({ body: "Corpo", steps: [], stepsNote: "Nada definido." });
    expect(parseSummary("Corpo  \n\n## Próximos passos\n   \n")).toEqual({ body: "Corpo", steps: [], stepsNote: null });
    expect(parseSummary("Só corpo")).toEqual({ body: "Só corpo", steps: null, stepsNote: null });
  });
});

describe("owners, speakers", () => {
  const people = ["Talira", "Oderico"];
  it.each([
    ["tal", "Talira"],
    ["ODE", "Oderico"],
    ["Você", "Você"],
    ["Zé", "Zé"],
  ])("owner %j stands for %j", (owner, who) => expect(ownerSpeaker(owner, people)).toBe(who));

  it("colours follow the list with Você and Outros left out", () => {
    const list = speakersList(["Você", "Talira", "Oderico", "Bia", "Caio"]);
    expect(list).toEqual(["Você", "Talira", "Oderico", "Bia", "Caio", "Outros"]);
    expect(speakerColors("Talira", list).avatar).toBe("var(--color-tone-green)");
    expect(speakerColors("Oderico", list).avatar).toBe("var(--color-tone-blue)");
    expect(speakerColors("Bia", list).avatar).toBe("var(--color-tone-pink)");
    expect(speakerColors("Caio", list).avatar).toBe("var(--color-tone-green)");
    expect(speakerColors("Você", list).text).toBe("var(--color-brown)");
    expect(speakerColors("Outros", list).avatar).toBe("var(--color-tone-neutral)");
    expect(speakerColors("Antigo", list).avatar).toBe("var(--color-tone-neutral)");
    expect(speakerColors(ownerSpeaker("tal", people), speakersList(people)).chip).toBe("var(--color-accent-soft)");
    expect(speakersList(["Outros", "Ana", "Ana"])).toEqual(["Outros", "Ana"]);
  });

  it.each([
    ["Talira Vendas", "TV"],
    ["Você", "V"],
    ["  ana   maria  souza ", "AM"],
    ["Ídalo", "Í"],
    ["", ""],
  ])("initials of %j are %j", (name, initials) => expect(speakerInitials(name)).toBe(initials));

  it("display names and channels", () => {
    expect(speakerDisplayName("Você", tables.en)).toBe("You");
    expect(speakerDisplayName("Outros", tables.en)).toBe("Others");
    expect(speakerDisplayName("Ana", tables.en)).toBe("Ana");
    expect(segmentChannel({ start: 0, end: 1, speaker: "Ana", text: "" })).toBeNull();
    expect(segmentChannel({ start: 0, end: 1, speaker: "Outros", text: "" })).toBe("outros");
    expect(segmentChannel({ start: 0, end: 1, speaker: "Ana", channel: "outros", text: "" })).toBe("outros");
  });
});

describe("participant names from the detail", () => {
  it.each<[unknown, string[]]>([
    [{ roster: ["Talira", "Oderico"], speaking: [] }, ["Talira", "Oderico"]],
    [["Ana"], ["Ana"]],
    [null, []],
    [undefined, []],
    [{ roster: "x" }, []],
    [{ roster: ["Ana", 3, ""] }, ["Ana"]],
  ])("%j gives %j", (value, names) => expect(participantNames(value)).toEqual(names));
});

describe("exportFileName", () => {
  it.each([
    ["a/b: c?", "a-b- c-"],
    ["  Weekly  sync.  ", "Weekly sync"],
    ["...", "reuniao"],
    ["", "reuniao"],
    ['x\\y*"<>|\tz\u0001', "x-y------z-"],
    ["Plano. . .", "Plano"],
  ])("%j gives %j", (title, name) => expect(exportFileName(title)).toBe(name));
});

describe("next-step ticks", () => {
  it("are kept by action text, so a new summary ticks only the steps still there", () => {
    let ticks = toggleTick([], "Enviar proposta");
    ticks = toggleTick(ticks, "Ligar");
    writeTicks("m1", ticks);
    expect(readTicks("m1")).toEqual(["Enviar proposta", "Ligar"]);
    const renewed = parseSummary("## Next steps\n- **Nova tarefa**\n- **Ligar**").steps ?? [];
    expect(renewed.map((s) => readTicks("m1").includes(s.action))).toEqual([false, true]);
    expect(toggleTick(readTicks("m1"), "Ligar")).toEqual(["Enviar proposta"]);
  });
  it("an unreadable value ticks nothing", () => {
    localStorage.setItem("sorvalen.steps.m2", "{oops");
    expect(readTicks("m2")).toEqual([]);
    localStorage.setItem("sorvalen.steps.m3", "[0, 1]");
    expect(readTicks("m3")).toEqual([]);
  });
});

describe("search folding and highlights", () => {
  it.each([
    ["Ação", "acao"],
    ["İstanbul", "istanbul"],
    ["CAFÉ com PÃO", "cafe com pao"],
  ])("%j folds to %j", (text, folded) => expect(foldText(text)).toBe(folded));

  it.each<[string, string, [number, number][]]>([
    ["A Ação e a acao", "acao", [[2, 6], [11, 15]]],
    ["İİ", "i", [[0, 1], [1, 2]]],
    ["aaaa", "aa", [[0, 2], [2, 4]]],
    ["nada", "xyz", []],
    ["Ação", "", []],
    ["x😀ção", "cao", [[3, 6]]],
  ])("marks in %j for %j", (text, needle, ranges) => expect(highlightRanges(text, needle)).toEqual(ranges));

  it("matches by needle and speaker", () => {
    const segs: Segment[] = [
      { start: 0, end: 1, speaker: "Você", text: "A Ação" },
      { start: 1, end: 2, speaker: "Outros", text: "outra acao" },
      { start: 2, end: 3, speaker: "Outros", text: "nada" },
    ];
    expect(findMatches(segs, searchNeedle("  AÇÃO "), null)).toEqual([0, 1]);
    expect(findMatches(segs, "acao", "Outros")).toEqual([1]);
    expect(findMatches(segs, "", "Outros")).toEqual([1, 2]);
    expect(findMatches(segs, "", null)).toBeNull();
    expect(findMatches(segs, "zzz", null)).toEqual([]);
  });
});

describe("suggestCorrections", () => {
  it.each([
    ["vamos usar o kubernets amanhã", "vamos usar o Kubernetes amanhã.", [{ from: "kubernets", to: "Kubernetes" }]],
    ["vamos usar o kubernets amanhã", "vamos usar kubernetes amanhã", []],
    ["Bom dia", "bom DIA", []],
    ["ok, certo", "ok; certo", []],
    ["", "algo", []],
    ["o (jira) e o jira", "o (Jyra) e o Jirá", [{ from: "jira", to: "Jyra" }]],
    ["...", "!!!", []],
  ])("%j → %j", (before, after, out) => expect(suggestCorrections(before, after)).toEqual(out));

  it("gathers only edited segments and the first per word over all of them", () => {
    const loaded: Segment[] = [
      { start: 0, end: 1, speaker: "Você", text: "usar kubernets" },
      { start: 1, end: 2, speaker: "Você", text: "o Kubernets" },
      { start: 2, end: 3, speaker: "Você", text: "sem mudança" },
    ];
    const edited = [{ ...loaded[0]!, text: "usar Kubernetes" }, { ...loaded[1]!, text: "o K8s" }, loaded[2]!];
    expect(gatherCorrections(loaded, edited)).toEqual([{ from: "kubernets", to: "Kubernetes" }]);
  });
});

describe("stretches and times", () => {
  it.each([
    [10.0, 10.4, 9.5, 11.3],
    [0.2, 5.0, 0, 5.5],
    [0, 0, 0, 1.8],
    [100, 200, 99.5, 200.5],
  ])("segment %d–%d plays %d–%d", (start, end, from, to) => {
    const s = segmentStretch(start, end);
    expect(s.from).toBeCloseTo(from, 9);
    expect(s.to).toBeCloseTo(to, 9);
  });
  it.each([
    [3725, "62:05"],
    [0, "00:00"],
    [59.9, "00:59"],
    [-1, "00:00"],
    [Number.NaN, "00:00"],
    [Number.POSITIVE_INFINITY, "00:00"],
  ])("%d s shows %j", (s, text) => {
    expect(formatPlayerTime(s)).toBe(text);
    expect(formatMinutes(s)).toBe(text);
  });
});

describe("reloads never drop unsaved edits", () => {
  const a: Segment[] = [{ start: 0, end: 1, speaker: "Você", text: "um" }];
  const edited: Segment[] = [{ ...a[0]!, text: "um editado" }];
  const other: Segment[] = [{ start: 0, end: 1, speaker: "Você", text: "nova rodada" }];
  it("a clean editor takes the new list; a dirty one keeps its edits and flags the conflict", () => {
    expect(nextEditorState(a, a, other)).toEqual({ segments: other, conflict: false });
    expect(nextEditorState(edited, a, other)).toEqual({ segments: edited, conflict: true });
    // its own save: the saved list equals the edits
    expect(nextEditorState(edited, a, structuredClone(edited))).toEqual({ segments: edited, conflict: false });
  });
  it("an equal segment list is kept as the same object", () => {
    const base = completeDetail({ id: "x", title: "t", segments: a } as unknown as SessionDetail);
    const again = mergeDetail(base, { ...base, segments: structuredClone(a), title: "novo" });
    expect(again.segments).toBe(base.segments);
    expect(again.title).toBe("novo");
    expect(mergeDetail(base, { ...base, segments: other }).segments).toBe(other);
    expect(sameSegments(a, structuredClone(a))).toBe(true);
  });
});

describe("waveform and channel group", () => {
  function recorder() {
    const rects: [string, number, number, number, number][] = [];
    const ctx = {
      fillStyle: "",
      clearRect() {},
      fillRect(x: number, y: number, w: number, h: number) {
        rects.push([String(this.fillStyle), x, y, w, h]);
      },
    };
    return { ctx, rects };
  }
  const colors = { voce: "V", outros: "O", idle: "I", played: "P", playhead: "H" };
  it("draws one channel centred, two split at the centre line, none as the idle line", () => {
    const one = recorder();
    drawWave(one.ctx, { width: 100, height: 28, voce: null, outros: [1, 0.5], reveal: 1, time: 0, duration: 0, colors });
    expect(one.rects).toEqual([["O", 0, 2, 49, 24], ["O", 50, 8, 49, 12]]);
    const two = recorder();
    drawWave(two.ctx, { width: 100, height: 28, voce: [1], outros: [0.5], reveal: 1, time: 5, duration: 10, colors });
    expect(two.rects).toEqual([["V", 0, 2, 99, 12], ["O", 0, 14, 99, 6], ["P", 0, 0, 50, 28], ["H", 50, 0, 1, 28]]);
    const none = recorder();
    drawWave(none.ctx, { width: 100, height: 28, voce: [], outros: null, reveal: 0, time: 0, duration: 0, colors });
    expect(none.rects).toEqual([["I", 0, 13.5, 100, 1]]);
  });
  it("reveal envelope grows left first", () => {
    expect(revealEnvelope(0, 0)).toBe(0);
    expect(revealEnvelope(0.625, 0)).toBe(1);
    expect(revealEnvelope(0.375, 1)).toBeCloseTo(0, 9);
    expect(revealEnvelope(1, 1)).toBe(1);
  });

  class Fake extends EventTarget implements GroupElement {
    paused = true;
    readyState = 4;
    sinkId = "";
    private time = 0;
    constructor(private readonly failPlay: boolean, private readonly refuseSeek: boolean) {
      super();
    }
    get currentTime(): number {
      return this.time;
    }
    set currentTime(v: number) {
      if (this.refuseSeek) throw new Error("no media");
      this.time = v;
    }
    async play(): Promise<void> {
      if (this.failPlay) throw new Error("denied");
      this.paused = false;
    }
    pause(): void {
      this.paused = true;
    }
    async setSinkId(id: string): Promise<void> {
      this.sinkId = id;
    }
  }
  const fake = (failPlay = false, refuseSeek = false) => new Fake(failPlay, refuseSeek);
  it("plays, seeks, pauses and routes its one element; a failed start pauses it", async () => {
    const group = new ChannelGroup();
    const element = fake();
    group.register(element);
    group.seek(12);
    expect(element.currentTime).toBe(12);
    await group.play();
    expect([element.paused, group.playing]).toEqual([false, true]);
    await group.routeTo("dev-2");
    expect(element.sinkId).toBe("dev-2");
    group.register(fake(false, true));
    group.seek(5);  // refused: left where it is
    expect(group.element!.currentTime).toBe(0);
    const refusing = fake(true);
    group.register(refusing);
    await expect(group.play()).rejects.toThrow("denied");
    expect([refusing.paused, group.playing]).toEqual([true, false]);
    group.register(null);
    expect(group.element).toBeNull();
    group.pause();
  });
});
