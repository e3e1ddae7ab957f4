// The settings page: it covers the main window below the title bar while
// open. Six sections in one scrolling sheet, a navigation column that follows
// the section being read (with a sliding highlight), and no Save button:
// every choice is stored the moment it is made.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type CSSProperties, type ReactNode } from "react";
import { AccountCard } from "../components/settings/AccountCard";
import { ChoiceGroup, useOptimisticChoice } from "../components/settings/ChoiceGroup";
import { CorrectionsEditor } from "../components/settings/CorrectionsEditor";
import { DeviceCard } from "../components/settings/DeviceCard";
import { McpCard } from "../components/settings/McpCard";
import { SECTION_ICONS } from "../components/settings/sectionIcons";
import { StorageCard } from "../components/settings/StorageCard";
import { ThemePicker } from "../components/settings/ThemePicker";
import { IconBack } from "../components/icons";
import { useTexts } from "../i18n/texts";
import type { AccountState } from "../lib/account";
import { api } from "../lib/api";
import { appVersion } from "../lib/bridge";
import { languagePreference, setLanguagePreference, subscribeLanguage, type LanguagePreference } from "../lib/language";
import { prefersReducedMotion, staggerStyle } from "../lib/motion";
import { activeSection, SECTION_IDS, type SectionId } from "../lib/settings";
import type { TranscriptionLanguage } from "../lib/types";

function Section({ id, title, lead, children, last }: { id: SectionId; title: string; lead?: string; children: ReactNode; last?: boolean }) {
  return (
    <section
      id={`settings-${id}`}
      aria-labelledby={`settings-${id}-heading`}
      className="flex scroll-mt-6 flex-col gap-5 py-9 first:pt-2"
      style={last ? { minHeight: "calc(100vh - 160px)" } : undefined}
    >
      <div>
        <h2 id={`settings-${id}-heading`} className="m-0 font-serif text-[28px] font-normal leading-tight text-ink">
          {title}
        </h2>
        {lead && <p className="m-0 mt-2 text-[15px] leading-normal text-muted">{lead}</p>}
      </div>
      {children}
    </section>
  );
}

function Subsection({ title, lead, children }: { title: string; lead: string; children: ReactNode }) {
  return (
    <div className="mt-3 flex flex-col gap-3">
      <div>
        <h3 className="m-0 text-base font-semibold text-ink">{title}</h3>
        <p className="m-0 mt-1 text-sm leading-normal text-muted">{lead}</p>
      </div>
      {children}
    </div>
  );
}

const loadMeetingLanguage = () => api.transcriptionLanguage();
const storeMeetingLanguage = (value: TranscriptionLanguage) => api.setTranscriptionLanguage(value);
const loadStartup = () => api.autostartEnabled().then((on): "on" | "off" => (on ? "on" : "off"));
const storeStartup = (value: "on" | "off") => api.setAutostart(value === "on");

/** The navigation list with its highlight behind the active entry. */
function SectionNav({ active, onPick }: { active: SectionId; onPick(id: SectionId): void }) {
  const t = useTexts().settings.nav;
  const list = useRef<HTMLUListElement>(null);
  const [box, setBox] = useState<{ top: number; height: number } | null>(null);
  const [animated, setAnimated] = useState(false);

  const measure = useCallback(() => {
    const entry = list.current?.querySelector<HTMLElement>(`[data-section="${active}"]`);
    if (entry) setBox({ top: entry.offsetTop, height: entry.offsetHeight });
  }, [active]);

  useLayoutEffect(measure, [measure]);
  useEffect(() => {
    const node = list.current;
    if (!node || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(node);
    return () => observer.disconnect();
  }, [measure]);
  // The first placement is made without a transition.
  useEffect(() => {
    if (box === null || animated) return;
    const frame = requestAnimationFrame(() => setAnimated(true));
    return () => cancelAnimationFrame(frame);
  }, [box, animated]);

  return (
    <nav aria-label={t.sectionLabel} className="sv-enter sv-from-left mt-6" style={staggerStyle(2)}>
      <ul ref={list} className="relative m-0 flex list-none flex-col gap-0.5 p-0">
        {box !== null && (
          <li
            aria-hidden="true"
            data-nav-highlight=""
            className="pointer-events-none absolute inset-x-0 top-0 rounded-[10px] bg-sheet"
            style={{
              height: box.height,
              transform: `translateY(${box.top}px)`,
              boxShadow: "var(--sv-shadow-row)",
              transition: animated && !prefersReducedMotion() ? "transform 320ms var(--sv-ease), height 320ms var(--sv-ease)" : "none",
            }}
          />
        )}
        {SECTION_IDS.map((id) => {
          const current = id === active;
          const Icon = SECTION_ICONS[id];
          return (
            <li key={id} className="relative" data-section={id}>
              <a
                href={`#settings-${id}`}
                aria-current={current ? "true" : undefined}
                className={`sv-row flex items-center gap-3 rounded-[10px] px-3 py-2 text-sm no-underline ${
                  current ? "font-semibold text-ink hover:bg-transparent" : "font-normal text-muted-alt"
                }`}
                onClick={(e) => {
                  e.preventDefault();
                  onPick(id);
                }}
              >
                <span className="flex" style={{ color: current ? "var(--color-accent-fg)" : "var(--color-muted-alt)" }}>
                  {Icon()}
                </span>
                {t.sections[id]}
              </a>
            </li>
          );
        })}
      </ul>
    </nav>
  );
}

export function SettingsPage({ account, onClose }: { account: AccountState; onClose(): void }) {
  const t = useTexts().settings;
  const [active, setActive] = useState<SectionId>("conta");
  const [version, setVersion] = useState("");
  const layer = useRef<HTMLDivElement>(null);
  const language = useSyncExternalStore(subscribeLanguage, languagePreference);
  const meetingLanguage = useOptimisticChoice<TranscriptionLanguage>(loadMeetingLanguage, storeMeetingLanguage);
  const startup = useOptimisticChoice<"on" | "off">(loadStartup, storeStartup);

  // On opening: the account check and the version.
  const refresh = useRef(account.refresh);
  useEffect(() => {
    refresh.current();
    let live = true;
    appVersion().then(
      (v) => {
        if (live) setVersion(v);
      },
      (err: unknown) => console.warn("read app version", err),
    );
    return () => {
      live = false;
    };
  }, []);

  // Escape anywhere closes the page, unless something on it (an open device list) took it.
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !e.defaultPrevented) close.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const onScroll = () => {
    const node = layer.current;
    if (!node) return;
    const tops = SECTION_IDS.map((id) => node.querySelector(`#settings-${id}`)?.getBoundingClientRect().top ?? Infinity);
    setActive(activeSection(tops, node.getBoundingClientRect().top));
  };

  const pick = (id: SectionId) => {
    setActive(id);
    const behavior = prefersReducedMotion() ? "auto" : "smooth";
    // The first section goes back to the very top, sheet edge included.
    if (id === SECTION_IDS[0]) layer.current?.scrollTo({ top: 0, behavior });
    else layer.current?.querySelector(`#settings-${id}`)?.scrollIntoView({ behavior, block: "start" });
  };

  return (
    <div
      ref={layer}
      className="sv-vt-settings absolute inset-0 z-40 overflow-y-auto bg-frame"
      data-settings-page=""
      onScroll={onScroll}
    >
      <div className="flex min-h-full items-start gap-2 px-2 pb-2">
        <aside className="sticky top-0 flex min-w-0 flex-[1_1_240px] flex-col px-3 pb-2 pt-3" style={{ height: "calc(100vh - 48px)" }}>
          <button
            type="button"
            className="sv-row sv-enter sv-from-left inline-flex cursor-pointer items-center gap-2 self-start rounded-[10px] border-0 bg-transparent px-3 py-2 text-sm text-muted hover:text-ink"
            style={staggerStyle(0)}
            onClick={onClose}
          >
            <IconBack size={16} />
            {t.nav.back}
          </button>
          <h1 className="sv-enter sv-from-left m-0 mt-5 px-3 font-serif text-[30px] font-normal text-ink" style={staggerStyle(1)}>
            {t.nav.title}
          </h1>
          <SectionNav active={active} onPick={pick} />
          <div className="sv-enter sv-from-left mt-auto px-3 font-mono text-xs text-faint" style={staggerStyle(3)} data-version="">
            {`sorvalen ${version}`}
          </div>
        </aside>
        <div
          className="sv-enter min-w-0 flex-[100_1_560px] rounded-2xl border border-solid border-line bg-sheet"
          style={{ "--sv-delay": "60ms", "--sv-y": "14px", boxShadow: "var(--sv-shadow-sheet)" } as CSSProperties}
        >
          <div className="mx-auto flex max-w-[760px] flex-col px-12 py-8">
            <Section id="conta" title={t.account.heading}>
              <AccountCard account={account} />
            </Section>
            <Section id="aparencia" title={t.appearance.heading} lead={t.appearance.lead}>
              <ThemePicker />
              <Subsection title={t.language.title} lead={t.language.lead}>
                <ChoiceGroup<LanguagePreference>
                  label={t.language.title}
                  value={language}
                  onPick={setLanguagePreference}
                  options={[
                    { value: "system", label: t.language.system },
                    { value: "pt", label: t.language.pt, lang: "pt" },
                    { value: "en", label: t.language.en, lang: "en" },
                  ]}
                />
              </Subsection>
              <Subsection title={t.startup.title} lead={t.startup.lead}>
                <ChoiceGroup
                  label={t.startup.title}
                  value={startup.value}
                  error={startup.error}
                  onPick={startup.pick}
                  options={[
                    { value: "on", label: t.startup.on },
                    { value: "off", label: t.startup.off },
                  ]}
                />
              </Subsection>
            </Section>
            <Section id="audio" title={t.audio.heading} lead={t.audio.lead}>
              <DeviceCard />
            </Section>
            <Section id="transcricao" title={t.transcription.heading} lead={t.transcription.lead}>
              <Subsection title={t.transcription.language.title} lead={t.transcription.language.lead}>
                <ChoiceGroup
                  label={t.transcription.language.title}
                  value={meetingLanguage.value}
                  error={meetingLanguage.error}
                  onPick={meetingLanguage.pick}
                  options={[
                    { value: "auto", label: t.transcription.language.auto },
                    { value: "pt", label: t.transcription.language.pt, lang: "pt" },
                    { value: "en", label: t.transcription.language.en, lang: "en" },
                  ]}
                />
              </Subsection>
              <Subsection title={t.transcription.correctionsHeading} lead={t.transcription.correctionsLead}>
                <CorrectionsEditor />
              </Subsection>
            </Section>
            <Section id="integracoes" title={t.integrations.heading} lead={t.integrations.lead}>
              <McpCard />
            </Section>
            <Section id="armazenamento" title={t.storage.heading} lead={t.storage.lead} last>
              <StorageCard />
            </Section>
          </div>
        </div>
      </div>
    </div>
  );
}
