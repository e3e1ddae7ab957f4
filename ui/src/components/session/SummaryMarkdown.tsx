// The summary's Markdown: CommonMark without extensions, raw HTML shown as
// text, addresses limited to a few schemes. Links open in the desktop's
// browser (never in the app window) and images are never fetched: an image
// shows its alternative text.
import type { MouseEvent } from "react";
import Markdown, { type Components } from "react-markdown";
import { openExternal } from "../../lib/bridge";

function Seed() {
  return (
    <svg width="8" height="12" viewBox="0 0 8 12" aria-hidden="true" style={{ flex: "none", marginTop: 8 }}>
      <ellipse cx="4" cy="6" rx="2.4" ry="4.4" transform="rotate(18 4 6)" fill="var(--color-seed)" />
    </svg>
  );
}

const EXTERNAL = /^(https?|mailto|ircs?|xmpp):/i;

function openLink(event: MouseEvent<HTMLAnchorElement>, href: string | undefined) {
  event.preventDefault();
  if (!href || !EXTERNAL.test(href)) return;
  openExternal(href).catch((err: unknown) => console.error("[summary] could not open link:", err));
}

const components: Components = {
  li: ({ children }) => (
    <li>
      <Seed />
      <div className="min-w-0">{children}</div>
    </li>
  ),
  a: ({ href, children }) => (
    <a href={href || undefined} onClick={(event) => openLink(event, href)} rel="noreferrer">
      {children}
    </a>
  ),
  img: ({ alt }) => (alt ? <span data-image-alt="">{alt}</span> : null),
};

export function SummaryMarkdown({ text }: { text: string }) {
  return (
    <div className="sv-md">
      <Markdown components={components}>{text}</Markdown>
    </div>
  );
}
