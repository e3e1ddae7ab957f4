// The collapsed sidebar: new recording, the meetings drawer, settings.
import { useTexts } from "../../i18n/texts";
import { StateSwap } from "../StateSwap";
import { IconGear, IconList, IconMic, IconSpinner } from "../icons";
import type { RecordingPhase } from "./RecordControl";

export function SidebarRail({
  recordPhase,
  drawerOpen,
  onNewRecording,
  onToggleDrawer,
  onOpenSettings,
  meetingsRef,
}: {
  recordPhase: RecordingPhase;
  drawerOpen: boolean;
  onNewRecording(): void;
  onToggleDrawer(): void;
  onOpenSettings(): void;
  meetingsRef?: React.Ref<HTMLButtonElement>;
}) {
  const t = useTexts().sidebar.rail;
  return (
    <nav aria-label={t.nav} className="sv-fade flex h-full w-12 flex-col items-center gap-1 pb-2 pt-1">
      <button
        type="button"
        className="sv-press inline-flex h-8 w-8 items-center justify-center rounded-full border-0 bg-accent text-on-accent disabled:opacity-60"
        aria-label={t.newRecording}
        title={t.newRecording}
        disabled={recordPhase !== "idle"}
        aria-busy={recordPhase === "starting"}
        onClick={onNewRecording}
      >
        <StateSwap active={recordPhase === "starting"} on={<IconSpinner size={15} />} off={<IconMic size={15} />} />
      </button>
      <div className="h-1.5" />
      <button
        ref={meetingsRef}
        type="button"
        className={`sv-icon h-8 w-8 ${drawerOpen ? "bg-accent-soft text-accent-strong" : ""}`}
        aria-label={t.meetings}
        title={t.meetings}
        aria-expanded={drawerOpen}
        onClick={onToggleDrawer}
      >
        <IconList size={16} />
      </button>
      <div className="flex-1" />
      <button type="button" className="sv-icon h-8 w-8" aria-label={t.settings} title={t.settings} onClick={onOpenSettings}>
        <IconGear size={16} />
      </button>
    </nav>
  );
}
