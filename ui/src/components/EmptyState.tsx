// The content area with nothing selected and nothing recording.
import type { CSSProperties } from "react";
import { useTexts } from "../i18n/texts";
import { staggerStyle } from "../lib/motion";
import { IconMic } from "./icons";

const SORV_SIDE = "clamp(0px, (100cqw - 580px) * 1.5, 600px)";

export function EmptyState({ starting, onStart }: { starting: boolean; onStart(): void }) {
  const t = useTexts().sidebar.emptyState;
  const enter = (i: number, extra?: CSSProperties): CSSProperties => ({ ...staggerStyle(i), ...extra });
  return (
    <div className="relative flex h-full flex-col overflow-hidden">
      <img
        src="/sorv.svg"
        alt=""
        aria-hidden="true"
        draggable={false}
        className="sv-sorv pointer-events-none absolute select-none"
        style={
          {
            "--sv-delay": "180ms",
            width: SORV_SIDE,
            height: SORV_SIDE,
            right: `calc(${SORV_SIDE} / -3)`,
            bottom: `calc(${SORV_SIDE} * -0.433)`,
          } as CSSProperties
        }
      />
      <div className="relative flex-1 overflow-y-auto">
        <div
          className="mx-auto box-border"
          style={{ maxWidth: 980, padding: "clamp(28px, 7cqh, 64px) 56px clamp(24px, 5cqh, 48px)" }}
        >
          <p className="sv-enter sv-screen m-0 mb-3.5 font-mono text-[13px] uppercase tracking-[0.08em] text-accent-fg" style={enter(0)}>
            {t.badge}
          </p>
          <h1
            className="sv-enter sv-screen m-0 mb-4 max-w-[12em] font-serif text-5xl font-normal leading-[1.04] tracking-[-0.03em] text-ink short:mb-3 short:text-[40px]"
            style={enter(1, { fontVariationSettings: '"SOFT" 100' })}
          >
            {t.heading}
          </h1>
          <p className="sv-enter sv-screen m-0 max-w-[28em] text-[17px] leading-relaxed text-muted" style={enter(2)}>
            {t.body}
          </p>
          <div className="sv-enter sv-screen mt-7 flex flex-wrap items-center gap-x-4 gap-y-3 short:mt-5" style={enter(3)}>
            <button
              type="button"
              className="sv-press inline-flex min-h-[50px] items-center gap-2.5 rounded-full border-0 bg-accent px-6 text-base font-semibold text-on-accent disabled:opacity-60 short:min-h-11"
              style={{ boxShadow: "0 12px 26px -14px var(--color-accent-glow)" }}
              disabled={starting}
              onClick={onStart}
            >
              <IconMic size={18} />
              {t.recordNow}
            </button>
            <span className="text-sm text-muted-alt">{t.orWait}</span>
          </div>
          <ol className="m-0 max-w-[500px] list-none p-0" style={{ marginTop: "clamp(24px, 4.5cqh, 44px)" }}>
            {t.steps.map((step, i) => (
              <li
                key={step.title}
                className="sv-enter sv-screen grid gap-3 border-0 border-t border-solid border-line-soft py-4 last:border-b short:py-2.5"
                style={enter(4 + i, { gridTemplateColumns: "44px 1fr" })}
              >
                <span className="pt-[3px] font-mono text-[13px] text-accent-fg">{String(i + 1).padStart(2, "0")}</span>
                <div>
                  <div className="flex items-baseline gap-3">
                    <span className="text-base font-semibold text-ink">{step.title}</span>
                    {i === t.steps.length - 1 && (
                      <span
                        aria-hidden="true"
                        className="sv-write inline-block font-hand text-2xl font-semibold text-brown"
                        style={{ rotate: "-4deg", "--sv-delay": "900ms" } as CSSProperties}
                      >
                        {t.thatIsIt}
                      </span>
                    )}
                  </div>
                  <p className="m-0 mt-1 text-sm leading-[1.55] text-muted">{step.body}</p>
                </div>
              </li>
            ))}
          </ol>
        </div>
      </div>
    </div>
  );
}
