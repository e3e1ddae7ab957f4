// The meeting's player: a floating pill with play/pause, the waveform that is
// also the seek bar, and the time. The channels play mixed into one track of
// one element, so they sound together as the meeting did; its position,
// duration and end are the meeting's (the longest channel's length). While
// playing and the audio cannot be read, a notice above the pill says so;
// playback goes on where it stood once the audio reads again.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useTexts } from "../../i18n/texts";
import { api } from "../../lib/api";
import { resolveOutputDeviceId } from "../../lib/audioOutput";
import { prefersReducedMotion } from "../../lib/motion";
import { ChannelGroup } from "../../lib/playback/channelGroup";
import { openChannelStream, READ_FAILED_EVENT, READ_RECOVERED_EVENT } from "../../lib/playback/channelStream";
import { WAVE_TOKENS, drawWave, formatPlayerTime, revealAt, type WaveColors } from "../../lib/playback/waveform";
import { useTheme } from "../../lib/theme";
import type { Channel } from "../../lib/types";
import { StateSwap } from "../StateSwap";
import { IconPause, IconPlay, IconSpinner } from "../icons";


export interface AudioPlayerProps {
  sessionId: string;
  channels: Channel[];
  initialDuration: number;
}

interface Wave {
  peaks: number[];
  duration: number;
}

/** The invisible element of the meeting's mixed channels, fed through the streaming module. */
function MeetingAudio({
  urls,
  group,
  onTime,
  onDuration,
  onEnded,
  onReadable,
}: {
  urls: readonly string[];
  group: ChannelGroup<HTMLAudioElement>;
  onTime(t: number): void;
  onDuration(d: number): void;
  onEnded(): void;
  onReadable(readable: boolean): void;
}) {
  const ref = useRef<HTMLAudioElement>(null);
  useEffect(() => {
    const element = ref.current;
    if (!element) return;
    group.register(element);
    let closed = false;
    let stream: { close(): void } | null = null;
    const failed = () => onReadable(false);
    const recovered = () => onReadable(true);
    element.addEventListener(READ_FAILED_EVENT, failed);
    element.addEventListener(READ_RECOVERED_EVENT, recovered);
    openChannelStream(element, urls).then(
      (opened) => (closed ? opened.close() : (stream = opened)),
      (err: unknown) => console.error("[player] falha ao carregar áudio:", err),
    );
    return () => {
      closed = true;
      element.pause();
      stream?.close();
      element.removeEventListener(READ_FAILED_EVENT, failed);
      element.removeEventListener(READ_RECOVERED_EVENT, recovered);
      onReadable(true);
      if (group.element === element) group.register(null);
    };
  }, [urls, group, onReadable]);
  return (
    <audio
      ref={ref}
      preload="metadata"
      hidden
      onTimeUpdate={(e) => onTime(e.currentTarget.currentTime)}
      onDurationChange={(e) => onDuration(e.currentTarget.duration)}
      onLoadedMetadata={(e) => onDuration(e.currentTarget.duration)}
      onEnded={onEnded}
    />
  );
}

export function AudioPlayer({ sessionId, channels, initialDuration }: AudioPlayerProps) {
  const t = useTexts().session.player;
  const theme = useTheme().effective;
  const group = useMemo(() => new ChannelGroup<HTMLAudioElement>(), []);
  const [addresses, setAddresses] = useState<readonly string[] | null>(null);
  const [waves, setWaves] = useState<Partial<Record<Channel, Wave>>>({});
  const [ready, setReady] = useState(false);
  const [playing, setPlaying] = useState(false);
  const [position, setPosition] = useState(0);
  const [duration, setDuration] = useState(initialDuration);
  const [reveal, setReveal] = useState(0);
  const [unreadable, setUnreadable] = useState(false);
  const presses = useRef(0);  // a pause during a press's routing wins over it
  const wavesRef = useRef(waves);
  wavesRef.current = waves;
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const colorsRef = useRef<{ theme: string; colors: WaveColors } | null>(null);
  const startedRef = useRef(0);

  // Start (and start over): addresses of every channel, together.
  useEffect(() => {
    let live = true;
    setReady(false);
    setAddresses(null);
    setPosition(0);
    setPlaying(false);
    setDuration(Math.max(initialDuration, ...Object.values(wavesRef.current).map((w) => w?.duration ?? 0)));
    Promise.all(channels.map((channel) => api.audioUrl(sessionId, channel))).then(
      (urls) => {
        if (!live) return;
        setAddresses(urls);
        setReady(true);
      },
      (err: unknown) => {
        if (!live) return;
        console.error("[player] falha ao carregar áudio:", err);
        setReady(true);
      },
    );
    return () => {
      live = false;
    };
  }, [sessionId, channels, initialDuration]);

  // Waveforms, as each answer arrives.
  useEffect(() => {
    let live = true;
    setWaves({});
    for (const channel of channels) {
      api.audioPeaks(sessionId, channel).then(
        (answer) => {
          if (!live) return;
          setWaves((current) => ({ ...current, [channel]: { peaks: answer.peaks, duration: answer.duration } }));
          if (answer.duration > 0) setDuration((d) => Math.max(d, answer.duration));
        },
        () => {},
      );
    }
    return () => {
      live = false;
    };
  }, [sessionId, channels]);

  const onReadable = useCallback((readable: boolean) => setUnreadable(!readable), []);

  const hasPeaks = Object.values(waves).some((w) => w && w.peaks.length > 0);
  const playable = ready && addresses !== null && addresses.length > 0;

  // The reveal: 320 ms after the first peaks, 700 ms long.
  useEffect(() => {
    if (!hasPeaks) {
      setReveal(0);
      return;
    }
    if (prefersReducedMotion()) {
      setReveal(1);
      return;
    }
    startedRef.current = performance.now();
    let frame = requestAnimationFrame(function step(now) {
      const value = revealAt(now - startedRef.current);
      setReveal(value);
      if (value < 1) frame = requestAnimationFrame(step);
    });
    return () => cancelAnimationFrame(frame);
  }, [hasPeaks]);

  const draw = useCallback(() => {
    const canvas = canvasRef.current;
    if (!canvas) return;
    const rect = canvas.getBoundingClientRect();
    const w = rect.width;
    const h = rect.height;
    if (w <= 0 || h <= 0) return;
    const r = window.devicePixelRatio || 1;
    const pw = Math.floor(w * r);
    const ph = Math.floor(h * r);
    if (canvas.width !== pw) canvas.width = pw;
    if (canvas.height !== ph) canvas.height = ph;
    const ctx = canvas.getContext("2d");
    if (!ctx) return;
    if (colorsRef.current?.theme !== theme) {
      const style = getComputedStyle(canvas);
      const resolve = (token: string) => {
        // Resolved through a property the engine turns into a concrete colour.
        canvas.style.color = `var(${token})`;
        const value = getComputedStyle(canvas).color;
        canvas.style.color = "";
        return value || style.color;
      };
      colorsRef.current = {
        theme,
        colors: {
          voce: resolve(WAVE_TOKENS.voce),
          outros: resolve(WAVE_TOKENS.outros),
          idle: resolve(WAVE_TOKENS.idle),
          played: resolve(WAVE_TOKENS.played),
          playhead: resolve(WAVE_TOKENS.playhead),
        },
      };
    }
    ctx.setTransform(r, 0, 0, r, 0, 0);
    const element = group.element;
    drawWave(ctx, {
      width: w,
      height: h,
      voce: waves.voce?.peaks ?? null,
      outros: waves.outros?.peaks ?? null,
      reveal,
      time: playing && element ? element.currentTime : position,
      duration,
      colors: colorsRef.current.colors,
    });
  }, [theme, waves, reveal, playing, position, duration, group]);

  useLayoutEffect(draw, [draw]);

  // Every frame while playing; on every size change.
  useEffect(() => {
    if (!playing) return;
    let frame = requestAnimationFrame(function step() {
      draw();
      frame = requestAnimationFrame(step);
    });
    return () => cancelAnimationFrame(frame);
  }, [playing, draw]);
  useEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => draw());
    observer.observe(canvas);
    return () => observer.disconnect();
  }, [draw]);

  const toggle = async () => {
    const press = ++presses.current;
    if (playing) {
      group.pause();
      setPlaying(false);
      return;
    }
    group.seek(position);
    // Its audio is read while the output is chosen.
    group.prepare();
    setPlaying(true);
    try {
      await group.routeTo(await resolveOutputDeviceId());
    } catch (err) {
      console.error("[player] saída de áudio escolhida indisponível:", err);
    }
    if (press !== presses.current) return;
    try {
      await group.play();
    } catch {
      group.pause();
      setPlaying(false);
    }
  };

  const seek = (event: React.MouseEvent<HTMLCanvasElement>) => {
    if (duration <= 0) return;
    const rect = event.currentTarget.getBoundingClientRect();
    const f = rect.width > 0 ? (event.clientX - rect.left) / rect.width : 0;
    const target = Math.min(duration, Math.max(0, f * duration));
    setPosition(target);
    group.seek(target);
  };

  const ended = () => {
    group.pause();
    setPlaying(false);
    setPosition(0);
    group.seek(0);
  };

  return (
    <div
      className="sv-enter absolute bottom-[18px] left-1/2 z-10 flex h-14 -translate-x-1/2 items-center gap-3.5 rounded-full border border-solid border-line bg-raised"
      style={{
        width: "min(600px, 100% - 40px)",
        // Never narrower than its parts, so the time stays inside the pill.
        minWidth: "min-content",
        padding: "0 20px 0 9px",
        boxShadow: "var(--sv-shadow-player)",
        "--sv-delay": "260ms",
        "--sv-y": "16px",
      } as React.CSSProperties}
      data-player=""
    >
      {playing && unreadable && (
        <p
          role="alert"
          className="sv-fade absolute bottom-full left-0 right-0 m-0 mx-auto mb-2 w-max max-w-full rounded-[10px] bg-recording-tint px-3.5 py-2 text-center text-[13px] text-recording-dark"
          data-player-notice=""
        >
          {t.unreadable}
        </p>
      )}
      <button
        type="button"
        disabled={!playable}
        aria-label={playing ? t.pause : t.play}
        onClick={() => void toggle()}
        className="inline-flex h-[38px] w-[38px] flex-none items-center justify-center rounded-full border-0 bg-accent p-0 text-on-accent disabled:opacity-40"
      >
        {!ready ? (
          <IconSpinner size={16} />
        ) : (
          <StateSwap active={playing} on={<IconPause size={16} />} off={<IconPlay size={16} />} />
        )}
      </button>
      <canvas ref={canvasRef} onClick={seek} className="h-7 w-0 min-w-24 flex-1 cursor-pointer" data-waveform="" />
      <span className="flex-none whitespace-nowrap font-mono text-xs tabular-nums text-muted" data-time="">
        {`${formatPlayerTime(position)} / ${formatPlayerTime(duration)}`}
      </span>
      {addresses !== null && addresses.length > 0 && (
        <MeetingAudio
          urls={addresses}
          group={group}
          onTime={setPosition}
          onDuration={(d) => Number.isFinite(d) && d > 0 && setDuration((cur) => Math.max(cur, d))}
          onEnded={ended}
          onReadable={onReadable}
        />
      )}
    </div>
  );
}
