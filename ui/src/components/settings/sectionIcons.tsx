// The six icons of the settings navigation, drawn like the shared icon set
// (24 by 24, stroked in the current colour).
import type { ReactNode } from "react";
import type { SectionId } from "../../lib/settings";

function Svg({ children }: { children: ReactNode }) {
  return (
    <svg
      width={18}
      height={18}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.8}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      {children}
    </svg>
  );
}

export const SECTION_ICONS: Record<SectionId, () => ReactNode> = {
  // Head and shoulders.
  conta: () => (
    <Svg>
      <circle cx="12" cy="8.5" r="3.5" />
      <path d="M5 20c.8-3.6 3.6-5.5 7-5.5s6.2 1.9 7 5.5" />
    </Svg>
  ),
  // A circle whose right half is filled.
  aparencia: () => (
    <Svg>
      <circle cx="12" cy="12" r="8" />
      <path d="M12 4a8 8 0 0 1 0 16z" fill="currentColor" />
    </Svg>
  ),
  // Five level bars, the middle one tallest.
  audio: () => (
    <Svg>
      <path d="M4 10.5v3M8 8v8M12 5v14M16 8v8M20 10.5v3" />
    </Svg>
  ),
  // Four text lines, the last two shorter.
  transcricao: () => (
    <Svg>
      <path d="M4 6h16M4 10h16M4 14h11M4 18h8" />
    </Svg>
  ),
  // A plug with two prongs and a cable.
  integracoes: () => (
    <Svg>
      <path d="M9 3v4M15 3v4" />
      <path d="M6.5 7h11v3.5a5.5 5.5 0 0 1-11 0z" />
      <path d="M12 16v2.5a2.5 2.5 0 0 0 2.5 2.5H17" />
    </Svg>
  ),
  // A disk drive with a status dot.
  armazenamento: () => (
    <Svg>
      <rect x="3.5" y="6" width="17" height="12" rx="2.5" />
      <path d="M3.5 13.5h17" />
      <circle cx="16.5" cy="15.8" r="0.9" fill="currentColor" stroke="none" />
    </Svg>
  ),
};
