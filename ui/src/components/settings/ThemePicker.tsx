// The theme choice: three miniatures of the window, each drawn in its own
// colour scheme; the new theme grows from the centre of the picked one.
import { useRef } from "react";
import { useTexts } from "../../i18n/texts";
import { switchThemeFrom, useTheme, type ThemePreference } from "../../lib/theme";

const OPTIONS: readonly ThemePreference[] = ["system", "light", "dark"];

function Miniature({ scheme }: { scheme: "light" | "dark" }) {
  return (
    <div className="absolute inset-0 flex gap-2 bg-frame p-2" style={{ colorScheme: scheme }}>
      <div className="flex w-[30%] flex-col gap-1.5 pt-1">
        <div className="h-2 w-3/4 rounded-full bg-accent" />
        <div className="h-4 rounded-md bg-raised" style={{ boxShadow: "inset 0 0 0 1px var(--color-line)" }} />
        <div className="h-1.5 w-4/5 rounded-full bg-line-strong" />
        <div className="h-1.5 w-3/5 rounded-full bg-line-strong" />
        <div className="h-1.5 w-2/3 rounded-full bg-line-strong" />
      </div>
      <div className="flex flex-1 flex-col gap-1.5 rounded-lg border border-solid border-line bg-sheet p-2.5">
        <div className="h-2.5 w-3/5 rounded-full bg-ink" />
        <div className="h-1.5 w-2/5 rounded-full bg-faint" />
        <div className="mt-1 h-1.5 w-full rounded-full bg-line-strong" />
        <div className="h-1.5 w-4/5 rounded-full bg-line-strong" />
        <div className="mt-auto h-3.5 w-10 rounded-full bg-accent" />
      </div>
    </div>
  );
}

export function ThemePicker() {
  const t = useTexts().settings.appearance;
  const { preference } = useTheme();
  const frames = useRef<Partial<Record<ThemePreference, HTMLDivElement | null>>>({});

  const pick = (option: ThemePreference) => {
    if (option === preference) return;
    const box = frames.current[option]?.getBoundingClientRect();
    const point = box ? { x: box.left + box.width / 2, y: box.top + box.height / 2 } : { x: 0, y: 0 };
    switchThemeFrom(option, point);
  };

  return (
    <div role="radiogroup" aria-label={t.radioLabel} className="grid grid-cols-3 gap-4">
      {OPTIONS.map((option) => (
        <label key={option} className="sv-theme-option" data-theme-option={option}>
          <div
            ref={(node) => {
              frames.current[option] = node;
            }}
            className="sv-theme-frame"
          >
            {option === "dark" ? (
              <Miniature scheme="dark" />
            ) : (
              <Miniature scheme="light" />
            )}
            {option === "system" && (
              <div className="absolute inset-0" style={{ clipPath: "polygon(58% 0, 100% 0, 100% 100%, 42% 100%)" }}>
                <Miniature scheme="dark" />
              </div>
            )}
          </div>
          <span className="sv-theme-label">
            <input
              type="radio"
              className="sr-only"
              name="sv-theme"
              value={option}
              checked={preference === option}
              onChange={() => pick(option)}
            />
            <span className="sv-theme-dot" aria-hidden="true" />
            {t.options[option]}
          </span>
        </label>
      ))}
    </div>
  );
}
