// A stored meeting for the meeting-view tests: its detail, a small WAV per
// channel, and a range-capable server for them on the page's own origin.
import type { Page, Route } from "playwright-core";

export const MEETING_ID = "20261214-100000-a";

export const SUMMARY = `A equipe revisou o plano do trimestre e fechou as prioridades.

- Migração do cluster para **Kubernetes** até março
- Orçamento aprovado com ajuste de 10%

## Próximos passos
- **Enviar proposta** (Oderico) até sexta
  revisar números antes
- **Agendar revisão** (tal) na semana que vem
- **Atualizar o roteiro**`;

export function segments(count = 6) {
  const base = [
    { speaker: "Você", channel: "voce", text: "Bom dia, vamos começar pela migração." },
    { speaker: "Talira", channel: "outros", text: "A Ação principal é mover o cluster para o kubernets." },
    { speaker: "Oderico", channel: "outros", text: "Eu preparo a proposta de orçamento até sexta." },
    { speaker: "Você", channel: "voce", text: "Perfeito, e a revisão fica para a semana que vem." },
    { speaker: "Outros", channel: "outros", text: "Alguém pode enviar o roteiro atualizado?" },
    { speaker: "Você", channel: "voce", text: "Eu envio hoje à tarde." },
  ];
  return Array.from({ length: count }, (_, i) => ({ ...base[i % base.length]!, start: i * 3 + 0.2, end: i * 3 + 2.6 }));
}

export function detail(extra: Record<string, unknown> = {}) {
  return {
    id: MEETING_ID,
    title: "Planejamento do trimestre",
    state: "done",
    started_at: 0,
    ended_at: null,
    duration_seconds: 18,
    has_summary: true,
    summary_backend: "service",
    summary: SUMMARY,
    error: null,
    progress: "",
    note_markdown: "",
    transcript: "",
    segments: segments(),
    audio_channels: ["voce", "outros"],
    participants: { roster: ["Talira", "Oderico"], speaking: [] },
    private_notes: "",
    ...extra,
  };
}

/** A mono 16-bit WAV of `seconds` of a quiet tone. */
export function wav(seconds: number, rate = 8000): Buffer {
  const frames = Math.round(seconds * rate);
  const out = Buffer.alloc(44 + frames * 2);
  out.write("RIFF", 0);
  out.writeUInt32LE(36 + frames * 2, 4);
  out.write("WAVEfmt ", 8);
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(1, 20);
  out.writeUInt16LE(1, 22);
  out.writeUInt32LE(rate, 24);
  out.writeUInt32LE(rate * 2, 28);
  out.writeUInt16LE(2, 32);
  out.writeUInt16LE(16, 34);
  out.write("data", 36);
  out.writeUInt32LE(frames * 2, 40);
  for (let i = 0; i < frames; i++) out.writeInt16LE(Math.round(2000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2);
  return out;
}

/** Serves /audio/{id}/{channel} with one byte range per answer, as the app's audio scheme does. */
export async function serveAudio(page: Page, files: Record<string, Buffer>): Promise<string[]> {
  const ranges: string[] = [];
  await page.route("**/audio/**", async (route: Route) => {
    const url = new URL(route.request().url());
    const channel = url.pathname.split("/").pop() ?? "";
    const file = files[channel];
    if (!file) return route.fulfill({ status: 404, body: "not found" });
    const header = route.request().headers()["range"] ?? "";
    ranges.push(`${channel} ${header}`);
    const m = /^bytes=(\d*)-(\d*)$/.exec(header);
    let start = 0;
    let end = file.length - 1;
    if (m) {
      if (m[1] === "") start = Math.max(0, file.length - Number(m[2]));
      else {
        start = Number(m[1]);
        if (m[2] !== "") end = Math.min(end, Number(m[2]));
      }
    }
    await route.fulfill({
      status: m ? 206 : 200,
      headers: {
        "content-type": "audio/wav",
        "content-range": `bytes ${start}-${end}/${file.length}`,
        "accept-ranges": "bytes",
      },
      body: file.subarray(start, end + 1),
    });
  });
  return ranges;
}
