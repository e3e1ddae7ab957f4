// The details block of the package import's confirmation.
import { useTexts } from "../i18n/texts";
import { formatDayLabel, formatDuration, formatTime } from "../lib/format";
import type { PackagePreview } from "../lib/types";
import { chipStyle } from "./chipStyle";
import { IconCalendar, IconClock, IconPeople } from "./icons";

export function PackagePreviewDetails({ preview }: { preview: PackagePreview }) {
  const t = useTexts();
  const started = new Date(preview.started_at * 1000);
  return (
    <div className="mb-6 flex flex-col gap-3">
      <div className="flex flex-wrap gap-1.5 text-[13px] text-muted">
        <span style={chipStyle}>
          <IconCalendar size={14} />
          {formatDayLabel(started)}, {formatTime(started)}
        </span>
        {preview.duration_seconds > 0 && (
          <span style={chipStyle}>
            <IconClock size={14} />
            {formatDuration(preview.duration_seconds)}
          </span>
        )}
        {preview.participants.length > 0 && (
          <span style={chipStyle}>
            <IconPeople size={14} />
            {t.session.view.participants(preview.participants.length)}
          </span>
        )}
      </div>
      {preview.participants.length > 0 && (
        <p className="m-0 text-[13px] leading-normal text-muted">{preview.participants.join(", ")}</p>
      )}
      <p className="m-0 text-[13px] leading-normal text-ink">
        {t.app.importConfirm.contents(preview.segment_count, preview.has_summary, preview.has_private_notes)}
      </p>
    </div>
  );
}
