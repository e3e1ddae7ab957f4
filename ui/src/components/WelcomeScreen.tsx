// The signed-out screen: sign-in through the browser, account creation, and
// an illustrative summary card.
import type { CSSProperties } from "react";
import { useTexts } from "../i18n/texts";
import { api } from "../lib/api";
import type { AccountState } from "../lib/account";
import { SERVICE_SITE_HOST } from "../lib/constants";
import { staggerStyle } from "../lib/motion";
import { StateSwap } from "./StateSwap";
import { IconExternal, IconSpinner } from "./icons";

const delay = (ms: number): CSSProperties => ({ "--sv-delay": `${ms}ms` }) as CSSProperties;

export function WelcomeScreen({ account }: { account: AccountState }) {
  const t = useTexts().welcome;
  const enter = (i: number): CSSProperties => ({ ...delay(120), ...staggerStyle(i) });
  return (
    <div className="flex min-h-0 flex-1 px-2 pb-2">
      <div
        className="sv-enter flex min-h-0 flex-1 flex-wrap overflow-hidden rounded-2xl border border-solid border-line bg-sheet"
        style={{ "--sv-y": "14px", boxShadow: "var(--sv-shadow-sheet)" } as CSSProperties}
      >
        <div className="flex max-h-full min-w-0 flex-col justify-center overflow-y-auto px-16 py-12" style={{ flex: "1 1 480px" }}>
          <p className="sv-enter m-0 mb-4 font-mono text-[13px] uppercase tracking-[0.08em] text-accent-fg" style={enter(0)}>
            {t.eyebrow}
          </p>
          <h1
            className="sv-enter m-0 mb-[18px] font-serif text-[54px] font-normal leading-[1.02] tracking-[-0.03em] text-ink"
            style={{ ...enter(1), fontVariationSettings: '"SOFT" 100' }}
          >
            {t.heading1}
            <br />
            {t.heading2}
          </h1>
          <p className="sv-enter m-0 max-w-[26em] text-[17px] leading-[1.6] text-muted" style={enter(2)}>
            {t.body}
          </p>
          <div className="sv-enter mb-4 mt-8 flex flex-wrap items-center gap-x-[18px] gap-y-3" style={enter(3)}>
            <button
              type="button"
              className="sv-press inline-flex min-h-[54px] items-center gap-2.5 rounded-full border-0 bg-accent px-[26px] text-base font-semibold text-on-accent"
              style={{ boxShadow: "0 12px 26px -14px var(--color-accent-glow)" }}
              aria-busy={account.signingIn}
              onClick={account.signIn}
            >
              {account.signingIn ? t.signingIn : t.signIn}
              <StateSwap active={account.signingIn} on={<IconSpinner size={18} />} off={<IconExternal size={18} />} />
            </button>
            <span aria-hidden="true" className="inline-flex items-center gap-1 text-brown">
              <svg width="34" height="20" viewBox="0 0 34 20" fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round">
                <path className="sv-draw" pathLength={1} style={delay(1500)} d="M32 14C24 17 12 16 4 8" />
                <path className="sv-draw" pathLength={1} style={delay(1850)} d="M3 14 4 8l6 1" />
              </svg>
              <span className="sv-write inline-block font-hand text-[26px] font-semibold" style={{ ...delay(900), rotate: "-4deg" }}>
                {t.handwriting}
              </span>
            </span>
          </div>
          <p className="sv-enter m-0 mb-7 text-[15px] text-muted" style={enter(4)}>
            {t.createAccount}{" "}
            <button
              type="button"
              className="border-0 bg-transparent p-0 text-[15px] font-semibold text-accent-fg hover:text-accent-hover"
              onClick={() => api.openSite("/signup").catch((err: unknown) => console.error("[welcome] open_site failed:", err))}
            >
              {t.createAccountLink}
            </button>
          </p>
          {account.error !== null && (
            <p role="alert" className="sv-fade m-0 mb-4 max-w-[30em] rounded-[10px] bg-recording-tint px-3.5 py-2.5 text-[13px] text-recording-dark">
              {account.error}
            </p>
          )}
          <div
            className="sv-enter mb-7 flex max-w-[30em] items-start gap-2.5 rounded-[14px] border border-solid border-line-soft bg-panel px-4 py-3.5 text-sm leading-[1.55] text-muted"
            style={enter(5)}
          >
            <svg width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="var(--color-brown)" strokeWidth="1.8" aria-hidden="true" style={{ flex: "none", marginTop: 1 }}>
              <circle cx="12" cy="12" r="9" />
              <path d="M3 12h18M12 3c2.5 2.7 3.8 5.7 3.8 9s-1.3 6.3-3.8 9c-2.5-2.7-3.8-5.7-3.8-9S9.5 5.7 12 3z" />
            </svg>
            <span>{t.browserNote(SERVICE_SITE_HOST)}</span>
          </div>
          <ul className="sv-enter m-0 flex list-none flex-wrap gap-x-5 gap-y-2 p-0 text-sm text-muted" style={enter(6)}>
            {t.benefits.map((benefit, i) => (
              <li key={benefit} className="flex items-center gap-2">
                <svg width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="var(--color-accent-fg)" strokeWidth="2.2" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
                  <path className="sv-draw" pathLength={1} style={{ ...delay(760), ...staggerStyle(i) }} d="m5 12.5 4.5 4.5L19 7.5" />
                </svg>
                {benefit}
              </li>
            ))}
          </ul>
        </div>
        <div
          aria-hidden="true"
          className="sv-fade relative m-2.5 min-h-80 overflow-hidden rounded-xl bg-frame"
          style={{ flex: "1 1 420px", ...delay(120) }}
        >
          <img
            src="/sorv.svg"
            alt=""
            draggable={false}
            className="sv-sorv pointer-events-none absolute select-none"
            style={{ width: 600, height: 600, right: -180, bottom: -200, ...delay(250) }}
          />
          <WelcomePreviewCard />
        </div>
      </div>
    </div>
  );
}

export function WelcomePreviewCard() {
  const t = useTexts();
  const p = t.welcome.preview;
  return (
    <div
      className="sv-land absolute box-border rounded-2xl border border-solid border-line bg-sheet px-5 py-[18px]"
      style={{ left: 40, top: 48, width: 300, maxWidth: "calc(100% - 80px)", rotate: "-2deg", boxShadow: "var(--sv-shadow-welcome)", ...delay(380) }}
    >
      <p className="m-0 mb-1.5 font-mono text-[11px] uppercase tracking-[0.08em] text-accent-fg">{p.eyebrow}</p>
      <p className="m-0 mb-3.5 font-serif text-[21px] tracking-[-0.01em] text-ink" style={{ fontVariationSettings: '"SOFT" 100' }}>
        {p.heading}
      </p>
      <p className="m-0 font-mono text-[11px] uppercase tracking-[0.08em] text-muted-alt">{p.decisionsLabel}</p>
      <p className="m-0 mb-3.5 text-sm leading-[1.45] text-ink">{p.decisionsText}</p>
      <p className="m-0 mb-2 font-mono text-[11px] uppercase tracking-[0.08em] text-muted-alt">{p.nextStepsLabel}</p>
      <div className="flex flex-col gap-2 text-sm">
        <div className="flex items-center gap-2.5">
          <svg width="16" height="16" viewBox="0 0 16 16" fill="none" aria-hidden="true">
            <rect x="0.75" y="0.75" width="14.5" height="14.5" rx="4" stroke="var(--color-faint)" strokeWidth="1.5" />
          </svg>
          <span className="text-ink">{p.task1}</span>
          <span className="rounded-full bg-brown-soft px-2 py-0.5 text-xs text-brown">{t.common.selfSpeaker}</span>
        </div>
        <div className="flex items-center gap-2.5">
          <svg width="16" height="16" viewBox="0 0 16 16" fill="none" aria-hidden="true">
            <rect width="16" height="16" rx="4" fill="var(--color-accent)" />
            <path className="sv-draw" pathLength={1} style={delay(1250)} d="m4.5 8.2 2.3 2.3 4.7-5" stroke="var(--color-on-accent)" strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round" />
          </svg>
          <span className="text-muted-alt line-through">{p.task2}</span>
          <span className="rounded-full bg-accent-soft px-2 py-0.5 text-xs text-accent-strong">Talira</span>
        </div>
      </div>
    </div>
  );
}
