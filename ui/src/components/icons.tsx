// The icon set: inline SVGs 18 px on a 24 by 24 view box, stroked in the
// current text colour with round caps and joins, hidden from assistive technology.
import type { CSSProperties, ReactNode } from "react";

export interface IconProps {
  size?: number;
  strokeWidth?: number;
  stroke?: string;
  className?: string;
  style?: CSSProperties;
}

interface SvgProps extends IconProps {
  children: ReactNode;
  defaultSize?: number;
  defaultStrokeWidth?: number;
  fill?: string;
}

function Svg({
  size,
  strokeWidth,
  stroke = "currentColor",
  className,
  style,
  children,
  defaultSize = 18,
  defaultStrokeWidth = 1.8,
  fill = "none",
}: SvgProps) {
  const side = size ?? defaultSize;
  return (
    <svg
      width={side}
      height={side}
      viewBox="0 0 24 24"
      fill={fill}
      stroke={stroke}
      strokeWidth={strokeWidth ?? defaultStrokeWidth}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
      className={className}
      style={style}
    >
      {children}
    </svg>
  );
}

export const IconMic = (p: IconProps) => (
  <Svg {...p} defaultStrokeWidth={2}>
    <rect x="9" y="3" width="6" height="11" rx="3" />
    <path d="M5.5 11a6.5 6.5 0 0 0 13 0" />
    <path d="M12 17.5V21" />
  </Svg>
);

export const IconSpeaker = (p: IconProps) => (
  <Svg {...p}>
    <path d="M11 5 6.5 9H3.5v6h3l4.5 4z" />
    <path d="M15.5 9a4.5 4.5 0 0 1 0 6" />
    <path d="M18.5 6a8.5 8.5 0 0 1 0 12" />
  </Svg>
);

export const IconStopSquare = (p: IconProps) => (
  <Svg {...p} fill="#E2553A" stroke="none">
    <rect x="4" y="4" width="16" height="16" rx="3.5" />
  </Svg>
);

export const IconPlus = (p: IconProps) => (
  <Svg {...p} defaultStrokeWidth={2}>
    <path d="M12 5v14M5 12h14" />
  </Svg>
);

export const IconSearch = (p: IconProps) => (
  <Svg {...p} defaultStrokeWidth={2}>
    <circle cx="11" cy="11" r="6.5" />
    <path d="m20 20-4.4-4.4" />
  </Svg>
);

export const IconFolder = (p: IconProps) => (
  <Svg {...p}>
    <path d="M3 7.5A2.5 2.5 0 0 1 5.5 5H9l2 2.5h7.5A2.5 2.5 0 0 1 21 10v7.5a2.5 2.5 0 0 1-2.5 2.5h-13A2.5 2.5 0 0 1 3 17.5z" />
  </Svg>
);

export const IconList = (p: IconProps) => (
  <Svg {...p}>
    <path d="M9 6h11M9 12h11M9 18h11" />
    <path d="M4.5 6h.01M4.5 12h.01M4.5 18h.01" />
  </Svg>
);

export const IconLines = (p: IconProps) => (
  <Svg {...p}>
    <path d="M4 6h16M4 12h16M4 18h10" />
  </Svg>
);

export const IconSidebar = (p: IconProps) => (
  <Svg {...p}>
    <rect x="3" y="4" width="18" height="16" rx="2.5" />
    <path d="M9 4v16" />
  </Svg>
);

export const IconCopy = (p: IconProps) => (
  <Svg {...p}>
    <rect x="9" y="9" width="11" height="11" rx="2.5" />
    <path d="M15 9V6.5A2.5 2.5 0 0 0 12.5 4h-6A2.5 2.5 0 0 0 4 6.5v6A2.5 2.5 0 0 0 6.5 15H9" />
  </Svg>
);

export const IconShare = (p: IconProps) => (
  <Svg {...p}>
    <path d="M12 15V3.5" />
    <path d="m7.5 8 4.5-4.5L16.5 8" />
    <path d="M5 13v5a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2v-5" />
  </Svg>
);

export const IconGear = (p: IconProps) => (
  <Svg {...p}>
    <circle cx="12" cy="12" r="3" />
    <circle cx="12" cy="12" r="6.5" />
    <path d="M12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1" />
  </Svg>
);

export const IconTrash = (p: IconProps) => (
  <Svg {...p}>
    <path d="M4 7h16" />
    <path d="M9 7V4.5h6V7" />
    <path d="m6 7 1 12a2 2 0 0 0 2 2h6a2 2 0 0 0 2-2l1-12" />
    <path d="M10 11v6M14 11v6" />
  </Svg>
);

export const IconSpinner = ({ className, ...p }: IconProps) => (
  <Svg {...p} className={className ? `sv-spin ${className}` : "sv-spin"}>
    <path d="M12 3a9 9 0 1 0 9 9" />
  </Svg>
);

export const IconCheckDrawn = (p: IconProps) => (
  <Svg {...p} defaultStrokeWidth={2.2}>
    <path pathLength={1} d="M4.5 12.8c1.7 1.2 3.1 2.8 4.4 4.7 2.6-5.1 6-9.3 10.6-12.5" />
  </Svg>
);

export const IconCheck = (p: IconProps) => (
  <Svg {...p}>
    <path d="m5 12.5 4.5 4.5L19 7.5" />
  </Svg>
);

export const IconSort = (p: IconProps) => (
  <Svg {...p}>
    <path d="M8 4v16M4.5 16.5 8 20l3.5-3.5" />
    <path d="M16 20V4M12.5 7.5 16 4l3.5 3.5" />
  </Svg>
);

export const IconChevronDown = (p: IconProps) => (
  <Svg {...p}>
    <path d="m6 9 6 6 6-6" />
  </Svg>
);

export const IconWarning = (p: IconProps) => (
  <Svg {...p} defaultStrokeWidth={2}>
    <path d="M10.3 4 2.6 17.5A2 2 0 0 0 4.3 20.5h15.4a2 2 0 0 0 1.7-3L13.7 4a2 2 0 0 0-3.4 0z" />
    <path d="M12 9.5v4M12 17h.01" />
  </Svg>
);

export const IconPlay = (p: IconProps) => (
  <Svg {...p} fill="currentColor" stroke="none">
    <path d="M7.5 4.8v14.4a1 1 0 0 0 1.5.86l11.6-7.2a1 1 0 0 0 0-1.72L9 3.94a1 1 0 0 0-1.5.86z" />
  </Svg>
);

export const IconPause = (p: IconProps) => (
  <Svg {...p} fill="currentColor" stroke="none">
    <rect x="6" y="4.5" width="4" height="15" rx="1.2" />
    <rect x="14" y="4.5" width="4" height="15" rx="1.2" />
  </Svg>
);

export const IconSparkle = (p: IconProps) => (
  <Svg {...p} defaultStrokeWidth={1.9}>
    <path d="M10 3.5c.6 3.8 2.2 5.4 6 6-3.8.6-5.4 2.2-6 6-.6-3.8-2.2-5.4-6-6 3.8-.6 5.4-2.2 6-6z" />
    <path d="M18.5 15v5M16 17.5h5" />
  </Svg>
);

export const IconPencil = (p: IconProps) => (
  <Svg {...p} defaultStrokeWidth={1.9}>
    <path d="M4 20h4L19 9a2.8 2.8 0 0 0-4-4L4 16z" />
    <path d="m13.5 6.5 4 4" />
  </Svg>
);

export const IconWaveform = (p: IconProps) => (
  <Svg {...p} defaultStrokeWidth={1.9}>
    <path d="M4 10v4M8 6.5v11M12 3.5v17M16 7.5v9M20 10.5v3" />
  </Svg>
);

export const IconCalendar = (p: IconProps) => (
  <Svg {...p} defaultStrokeWidth={2}>
    <rect x="3.5" y="5" width="17" height="15.5" rx="2.5" />
    <path d="M3.5 10h17" />
    <path d="M8 3v4M16 3v4" />
  </Svg>
);

export const IconCloseSmall = (p: IconProps) => (
  <Svg {...p} defaultSize={12} defaultStrokeWidth={2.4}>
    <path d="M6 6l12 12M18 6 6 18" />
  </Svg>
);

export const IconMinimize = (p: IconProps) => (
  <Svg {...p}>
    <path d="M5 12h14" />
  </Svg>
);

export const IconMaximize = (p: IconProps) => (
  <Svg {...p}>
    <rect x="5" y="5" width="14" height="14" rx="1.5" />
  </Svg>
);

export const IconRestore = (p: IconProps) => (
  <Svg {...p}>
    <rect x="5" y="8" width="11" height="11" rx="1.5" />
    <path d="M8.5 8V6.5A1.5 1.5 0 0 1 10 5h7.5A1.5 1.5 0 0 1 19 6.5V14a1.5 1.5 0 0 1-1.5 1.5H16" />
  </Svg>
);

export const IconClose = (p: IconProps) => (
  <Svg {...p}>
    <path d="M6 6l12 12M18 6 6 18" />
  </Svg>
);

export const IconRefresh = (p: IconProps) => (
  <Svg {...p}>
    <path d="M19.5 10.5A7.7 7.7 0 0 0 5.3 7.8L4 9.5" />
    <path d="M4 4.5v5h5" />
    <path d="M4.5 13.5a7.7 7.7 0 0 0 14.2 2.7l1.3-1.7" />
    <path d="M20 19.5v-5h-5" />
  </Svg>
);

export const IconExternal = (p: IconProps) => (
  <Svg {...p} defaultStrokeWidth={2}>
    <path d="M14 4h6v6" />
    <path d="M20 4l-9 9" />
    <path d="M18 14v4a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h4" />
  </Svg>
);

export const IconBack = (p: IconProps) => (
  <Svg {...p}>
    <path d="M19 12H5" />
    <path d="m11 6-6 6 6 6" />
  </Svg>
);

export const IconClock = (p: IconProps) => (
  <Svg {...p} defaultStrokeWidth={2}>
    <circle cx="12" cy="12" r="8.5" />
    <path d="M12 7.5V12l3 2" />
  </Svg>
);

export const IconPeople = (p: IconProps) => (
  <Svg {...p} defaultStrokeWidth={2}>
    <circle cx="9" cy="8" r="3.5" />
    <path d="M3 20c0-3.3 2.7-6 6-6s6 2.7 6 6" />
    <circle cx="17" cy="9" r="2.5" />
    <path d="M17 14c2.2 0 4 1.8 4 4.5" />
  </Svg>
);

/** A ring with a turning quarter arc. */
export function RingSpinner({ size = 12 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" aria-hidden="true" className="sv-spin">
      <circle cx="12" cy="12" r="9" stroke="var(--color-accent-line)" strokeWidth="3" />
      <path d="M12 3a9 9 0 0 1 9 9" stroke="var(--color-accent-fg)" strokeWidth="3" strokeLinecap="round" />
    </svg>
  );
}

/** The application mark. */
export function AppMark({ width = 18, height = 18, className }: { width?: number; height?: number; className?: string }) {
  const seeds = [0, 45, 90, 135, 180, 225, 270, 315];
  return (
    <svg width={width} height={height} viewBox="-100 -100 200 200" aria-hidden="true" className={className}>
      <circle r="98" fill="#7A5638" />
      <circle r="86" fill="#93BF38" />
      <circle r="70" fill="#A5CD49" />
      <ellipse rx="26" ry="30" fill="#F4F1DA" />
      {seeds.map((angle) => (
        <ellipse key={angle} cx="0" cy="-50" rx="7" ry="13" fill="#2A2118" transform={`rotate(${angle})`} />
      ))}
    </svg>
  );
}
