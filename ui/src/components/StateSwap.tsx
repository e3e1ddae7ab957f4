import type { ReactNode } from "react";

/** Two children sharing one cell; the active one is shown and the other cross-fades out. */
export function StateSwap({ active, on, off }: { active: boolean; on: ReactNode; off: ReactNode }) {
  return (
    <span className="sv-swap">
      <span data-shown={active ? "" : undefined}>{on}</span>
      <span data-shown={active ? undefined : ""}>{off}</span>
    </span>
  );
}
