// The local MCP server as it was when the page opened: its badge, its error,
// and the two rows an agent needs (address and command), each with a copy button.
import { useEffect, useRef, useState } from "react";
import { useTexts } from "../../i18n/texts";
import { api } from "../../lib/api";
import { COPIED_MARK_MS, MCP_BADGE_COLOURS, mcpAddCommand, mcpBadge } from "../../lib/settings";
import type { McpStatus } from "../../lib/types";
import { StateSwap } from "../StateSwap";
import { IconCheckDrawn, IconCopy } from "../icons";

function CopyRow({ label, value }: { label: string; value: string }) {
  const t = useTexts().settings.integrations.mcp;
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );
  const copy = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    navigator.clipboard.writeText(value).then(
      () => {
        setCopied(true);
        timer.current = setTimeout(() => setCopied(false), COPIED_MARK_MS);
      },
      (err: unknown) => {
        console.warn("[mcp:copy]", err);
        setCopied(false);
      },
    );
  };
  return (
    <>
      <span className="text-[13px] font-medium text-muted">{label}</span>
      <div className="flex min-w-0 items-center gap-2 rounded-xl border border-solid border-line bg-panel py-1 pl-3 pr-1">
        <code className="min-w-0 flex-1 truncate font-mono text-[13px] text-ink" title={value}>
          {value}
        </code>
        <button
          type="button"
          className="sv-icon h-8 w-8 flex-none"
          aria-label={copied ? t.copiedLabel : t.copyLabel(label)}
          title={copied ? t.copiedLabel : t.copyLabel(label)}
          data-copied={copied ? "" : undefined}
          onClick={copy}
        >
          <StateSwap
            active={copied}
            on={<IconCheckDrawn size={16} stroke="var(--color-accent-fg)" />}
            off={<IconCopy size={16} />}
          />
        </button>
      </div>
    </>
  );
}

export function McpCard() {
  const t = useTexts().settings.integrations.mcp;
  const [status, setStatus] = useState<McpStatus | null>(null);

  useEffect(() => {
    let live = true;
    api.mcpStatus().then(
      (answer) => {
        if (live) setStatus(answer);
      },
      (err: unknown) => console.warn("[mcp] status:", err),
    );
    return () => {
      live = false;
    };
  }, []);

  if (status === null) return null;
  const badge = mcpBadge(status);
  const [background, text, dot] = MCP_BADGE_COLOURS[badge];
  const url = status.url ?? "";
  return (
    <div className="sv-fade flex flex-col gap-4 rounded-[18px] border border-solid border-line bg-sheet p-5" data-mcp-card="">
      <div className="flex items-center gap-3">
        <h3 className="m-0 text-base font-semibold text-ink">{t.heading}</h3>
        <span
          className="inline-flex items-center gap-1.5 rounded-full px-2.5 py-1 text-xs font-semibold"
          style={{ background, color: text }}
          data-mcp-badge={badge}
        >
          <span className="h-[7px] w-[7px] rounded-full" style={{ background: dot }} />
          {t.status[badge]}
        </span>
      </div>
      <p className="m-0 text-sm leading-normal text-body">{t.body}</p>
      {typeof status.error === "string" && status.error !== "" && (
        <div role="alert" className="rounded-xl bg-recording-tint px-3.5 py-2.5 text-[13px] text-recording-dark">
          {status.error}
        </div>
      )}
      <div className="grid items-center gap-x-4 gap-y-2" style={{ gridTemplateColumns: "84px minmax(0, 1fr)" }}>
        <CopyRow label={t.addressLabel} value={url} />
        <CopyRow label={t.commandLabel} value={mcpAddCommand(url)} />
      </div>
      <p className="m-0 text-[13px] leading-normal text-muted">
        {t.configBefore} <code className="font-mono text-[12.5px] text-ink">~/.sorvalen/config.yaml</code>
        {t.configAfter}
      </p>
    </div>
  );
}
