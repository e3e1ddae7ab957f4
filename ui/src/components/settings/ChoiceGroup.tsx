// A radio group of pill-shaped options, and the optimistic form used for the
// choices that a command stores (meeting language, start at login).
import { useCallback, useEffect, useId, useRef, useState } from "react";
import { errorText } from "../../lib/errors";

export interface ChoiceOption<V extends string> {
  value: V;
  label: string;
  lang?: string;
}

export function ChoiceGroup<V extends string>({
  label,
  options,
  value,
  onPick,
  error,
}: {
  label: string;
  options: readonly ChoiceOption<V>[];
  /** The selected value; null selects nothing. */
  value: V | null;
  onPick(value: V): void;
  error?: string | null;
}) {
  const name = useId();
  return (
    <div>
      <div role="radiogroup" aria-label={label} className="flex flex-wrap gap-2">
        {options.map((option) => (
          <label key={option.value} className="sv-choice-option text-ink">
            <input
              type="radio"
              className="sr-only"
              name={name}
              value={option.value}
              checked={value === option.value}
              onChange={() => onPick(option.value)}
            />
            <span className="sv-theme-dot" aria-hidden="true" />
            <span lang={option.lang}>{option.label}</span>
          </label>
        ))}
      </div>
      {error && (
        <p role="alert" className="m-0 mt-2 text-[13px] text-recording-dark">
          {error}
        </p>
      )}
    </div>
  );
}

/**
 * A value loaded by one command and changed by another: nothing is selected
 * until the load answers; a pick shows at once and is put back when its
 * command fails. Answers after the owner is gone change nothing.
 */
export function useOptimisticChoice<V extends string>(load: () => Promise<V>, store: (value: V) => Promise<unknown>) {
  const [value, setShown] = useState<V | null>(null);
  const [error, setError] = useState<string | null>(null);
  const current = useRef<V | null>(null);
  const live = useRef(true);
  const loadRef = useRef(load);
  const setValue = useCallback((next: V | null) => {
    current.current = next;
    setShown(next);
  }, []);

  useEffect(() => {
    live.current = true;
    loadRef.current().then(
      (answer) => {
        if (live.current) setValue(answer);
      },
      (err: unknown) => {
        if (live.current) setError(errorText(err));
      },
    );
    return () => {
      live.current = false;
    };
  }, [setValue]);

  const pick = useCallback(
    (next: V) => {
      const remembered = current.current;
      setValue(next);
      setError(null);
      store(next).catch((err: unknown) => {
        if (!live.current) return;
        setValue(remembered);
        setError(errorText(err));
      });
    },
    [store, setValue],
  );

  return { value, error, pick };
}
