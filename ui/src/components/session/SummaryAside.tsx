// Beside the summary: the next steps with their ticks, and the participants.
import type { CSSProperties } from "react";
import { useTexts } from "../../i18n/texts";
import { ownerSpeaker, type NextStep } from "../../lib/meeting/summary";
import { speakerColors, speakerDisplayName, speakerInitials, speakersList } from "../../lib/meeting/speakers";

const heading = "m-0 font-mono text-[11px] font-normal uppercase tracking-[0.08em] text-muted-alt";

export function NextStepsCard({
  steps,
  note,
  participants,
  ticks,
  onToggle,
}: {
  steps: NextStep[] | null;
  note: string | null;
  participants: string[];
  ticks: readonly string[];
  onToggle(action: string): void;
}) {
  const t = useTexts();
  const list = speakersList(participants);
  return (
    <section className="rounded-[18px] border border-solid border-line bg-panel p-5" data-card="next-steps">
      <h3 className={heading}>{t.session.aside.nextSteps}</h3>
      {note !== null && <p className="m-0 mt-3 text-sm text-muted-alt">{note}</p>}
      {steps && steps.length > 0 && (
        <ul className="m-0 mt-2 list-none p-0">
          {steps.map((step, i) => {
            const ticked = ticks.includes(step.action);
            const colors = step.owner !== null ? speakerColors(ownerSpeaker(step.owner, participants), list) : null;
            return (
              <li key={`${i}:${step.action}`} className={`flex gap-3 py-3 ${i > 0 ? "border-0 border-t border-solid border-hairline" : ""}`}>
                <input
                  type="checkbox"
                  checked={ticked}
                  onChange={() => onToggle(step.action)}
                  aria-label={step.action}
                  className="mt-0.5 h-[18px] w-[18px] flex-none"
                  style={{ accentColor: "var(--color-accent)" }}
                />
                <div className="min-w-0">
                  <div
                    className="text-sm font-semibold"
                    data-ticked={ticked ? "" : undefined}
                    style={{
                      color: ticked ? "var(--color-muted-alt)" : "var(--color-ink)",
                      textDecoration: ticked ? "line-through" : "none",
                      textDecorationColor: ticked ? "var(--color-muted-alt)" : "transparent",
                      transition: "color 220ms, text-decoration-color 220ms",
                    }}
                  >
                    {step.action}
                  </div>
                  {step.context !== "" && <div className="mt-0.5 text-[13px] text-muted-alt">{step.context}</div>}
                  {step.owner !== null && colors && (
                    <span
                      className="mt-1.5 inline-flex rounded-full px-2 py-0.5 text-xs font-semibold"
                      style={{ background: colors.chip, color: colors.text }}
                      data-owner={step.owner}
                    >
                      {speakerDisplayName(step.owner, t)}
                    </span>
                  )}
                </div>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

export function SpeakerAvatar({ name, list, size, fontSize }: { name: string; list: readonly string[]; size: number; fontSize: number }) {
  const colors = speakerColors(name, list);
  const style: CSSProperties = {
    width: size,
    height: size,
    fontSize,
    background: colors.avatar,
    color: colors.text,
  };
  return (
    <span aria-hidden="true" className="inline-flex flex-none items-center justify-center rounded-full font-bold" style={style}>
      {speakerInitials(name)}
    </span>
  );
}

export function ParticipantsCard({ participants }: { participants: string[] }) {
  const t = useTexts();
  const list = speakersList(participants);
  return (
    <section className="rounded-[18px] border border-solid border-line p-5" data-card="participants">
      <h3 className={heading}>{t.session.aside.participants}</h3>
      <ul className="m-0 mt-3 flex list-none flex-col gap-2.5 p-0">
        {participants.map((name) => (
          <li key={name} className="flex items-center gap-2.5 text-sm text-body">
            <SpeakerAvatar name={name} list={list} size={28} fontSize={11} />
            {speakerDisplayName(name, t)}
          </li>
        ))}
      </ul>
    </section>
  );
}
