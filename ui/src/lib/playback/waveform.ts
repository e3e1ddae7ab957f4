// Drawing of the player's waveform strip: one or two channels of peaks, the
// played part and the playhead, grown in from the left by the reveal.

export interface WaveColors {
  voce: string;
  outros: string;
  idle: string;
  played: string;
  playhead: string;
}

export const WAVE_TOKENS: Record<keyof WaveColors, string> = {
  voce: "--color-accent-fg",
  outros: "--color-line-strong",
  idle: "--color-hairline",
  played: "--color-accent-tint",
  playhead: "--color-accent-fg",
};

/** The reveal envelope of a bar at position q (0 left, 1 right). */
export function revealEnvelope(reveal: number, q: number): number {
  const t = Math.min(1, Math.max(0, 1.6 * reveal - 0.6 * q));
  return 1 - (1 - t) ** 3;
}

/** The reveal's progress `elapsed` ms after it started (320 ms late, 700 ms long). */
export function revealAt(elapsedSinceShown: number): number {
  return Math.min(1, Math.max(0, (elapsedSinceShown - 320) / 700));
}

export interface WaveInput {
  width: number;
  height: number;
  voce: number[] | null;
  outros: number[] | null;
  reveal: number;
  /** The playhead's time and the duration; no playhead while the duration is 0. */
  time: number;
  duration: number;
  colors: WaveColors;
}

type Ctx = Pick<CanvasRenderingContext2D, "fillStyle" | "fillRect" | "clearRect">;

function bars(ctx: Ctx, peaks: number[], w: number, reveal: number, bar: (x: number, width: number, a: number) => void) {
  const n = peaks.length;
  const width = Math.max(1, w / n - 1);
  for (let i = 0; i < n; i++) {
    const a = Math.min(1, peaks[i] ?? 0) * revealEnvelope(reveal, i / n);
    bar((i * w) / n, width, a);
  }
  void ctx;
}

export function drawWave(ctx: Ctx, input: WaveInput): void {
  const { width: w, height: h, colors } = input;
  ctx.clearRect(0, 0, w, h);
  const voce = input.voce && input.voce.length > 0 ? input.voce : null;
  const outros = input.outros && input.outros.length > 0 ? input.outros : null;
  if (voce && outros) {
    ctx.fillStyle = colors.voce;
    bars(ctx, voce, w, input.reveal, (x, bw, a) => {
      const bh = Math.max(1, a * (h / 2 - 2));
      ctx.fillRect(x, h / 2 - bh, bw, bh);
    });
    ctx.fillStyle = colors.outros;
    bars(ctx, outros, w, input.reveal, (x, bw, a) => ctx.fillRect(x, h / 2, bw, Math.max(1, a * (h / 2 - 2))));
  } else if (voce || outros) {
    ctx.fillStyle = voce ? colors.voce : colors.outros;
    bars(ctx, (voce ?? outros)!, w, input.reveal, (x, bw, a) => {
      const bh = Math.max(1, a * (h - 4));
      ctx.fillRect(x, (h - bh) / 2, bw, bh);
    });
  } else {
    ctx.fillStyle = colors.idle;
    ctx.fillRect(0, h / 2 - 0.5, w, 1);
  }
  if (input.duration > 0) {
    const p = Math.min(w, Math.max(0, (input.time / input.duration) * w));
    ctx.fillStyle = colors.played;
    ctx.fillRect(0, 0, p, h);
    ctx.fillStyle = colors.playhead;
    ctx.fillRect(p, 0, 1, h);
  }
}

/** "MM:SS" with whole minutes not wrapped at the hour; bad values read '00:00'. */
export function formatPlayerTime(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return "00:00";
  const whole = Math.floor(seconds);
  return `${String(Math.floor(whole / 60)).padStart(2, "0")}:${String(whole % 60).padStart(2, "0")}`;
}
