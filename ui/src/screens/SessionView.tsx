// Mount point of the meeting view: App creates one instance per selected
// meeting id. For now it shows the meeting's title and its private notes;
// the header, tabs, summary, player and transcript come in here.
import { useEffect, useState } from "react";
import { PrivateNotesEditor } from "../components/recording/PrivateNotesEditor";
import { api } from "../lib/api";
import type { Folder, SessionDetail } from "../lib/types";

export interface SessionViewProps {
  sessionId: string;
  folders: Folder[];
  onDeleted(): void;
  onTitleChanged(): void;
}

export function SessionView({ sessionId }: SessionViewProps) {
  const [detail, setDetail] = useState<SessionDetail | null>(null);
  useEffect(() => {
    let live = true;
    api.getSession(sessionId).then(
      (answer) => live && setDetail(answer),
      (err: unknown) => console.error("[session] load failed:", err),
    );
    return () => {
      live = false;
    };
  }, [sessionId]);
  return (
    <div className="h-full overflow-y-auto" data-session-view={sessionId}>
      <div className="mx-auto max-w-[760px] px-10 pb-10 pt-7">
        <h1 className="sv-enter sv-screen m-0 mb-6 font-serif text-[32px] font-normal leading-[1.15] tracking-[-0.02em] text-ink">
          {detail?.title ?? ""}
        </h1>
        {detail && <PrivateNotesEditor sessionId={sessionId} value={detail.private_notes} />}
      </div>
    </div>
  );
}
