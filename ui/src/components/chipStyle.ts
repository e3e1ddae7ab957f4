import type { CSSProperties } from "react";

/** The shared pill chip (package preview, meeting header). */
export const chipStyle: CSSProperties = {
  display: "inline-flex",
  alignItems: "center",
  gap: 6,
  minHeight: 30,
  padding: "0 12px",
  boxSizing: "border-box",
  border: "1px solid var(--color-line)",
  borderRadius: 999,
};
