// The transcript editor: search, speaker filter, order, the virtualised rows,
// stretch playback, and saving with the corrections dialog. Edits are never
// dropped by a reload: a new transcript arriving while edits are unsaved keeps
// them and says so.
import { useVirtualizer } from "@tanstack/react-virtual";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTexts } from "../../i18n/texts";
import { api } from "../../lib/api";
import { EXIT_MS } from "../../lib/constants";
import { errorText } from "../../lib/errors";
import { useExitingValue } from "../../lib/hooks";
import { setUnsavedWork } from "../../lib/unsavedWork";
import { segmentChannel, speakerColors, speakerDisplayName, speakerInitials, speakersList } from "../../lib/meeting/speakers";
import {
  findMatches,
  gatherCorrections,
  searchNeedle,
  segmentEdited,
  segmentStretch,
  transcriptDirty,
  type Correction,
} from "../../lib/meeting/transcript";
import {
  openChannelStream,
  prepareToPlay,
  releaseFromPlay,
  STALL_UNRECOVERED_EVENT,
  STRETCH_PLAYED_EVENT,
} from "../../lib/playback/channelStream";
import { seekSettled } from "../../lib/playback/seek";
import type { Channel, Segment, SessionDetail } from "../../lib/types";
import { IconCloseSmall, IconSearch, IconSort, IconSpinner } from "../icons";
import { CorrectionsDialog } from "./CorrectionsDialog";
import { SegmentRow, type RowHandlers } from "./SegmentRow";

export interface TranscriptEditorProps {
  sessionId: string;
  segments: Segment[];
  audioChannels: Channel[];
  participants: string[];
  scrollRef: React.RefObject<HTMLDivElement | null>;
  onSaved(detail: SessionDetail): void;
}

/** Where the editor's save leaves the next list handed in: the save's own result or someone else's. */
export function nextEditorState(
  current: Segment[],
  loaded: Segment[],
  incoming: Segment[],
): { segments: Segment[]; conflict: boolean } {
  if (!transcriptDirty(current, loaded) || !transcriptDirty(current, incoming)) return { segments: incoming, conflict: false };
  return { segments: current, conflict: true };
}

/** One hidden element per channel for stretch playback. */
function StretchAudio({ channel, url, register }: { channel: Channel; url: string; register(channel: Channel, el: HTMLAudioElement | null): void }) {
  const ref = useRef<HTMLAudioElement>(null);
  useEffect(() => {
    const element = ref.current;
    if (!element) return;
    register(channel, element);
    let closed = false;
    let stream: { close(): void } | null = null;
    // The audio is read where a stretch starts, just before it plays.
    openChannelStream(element, [url]).then(
      (opened) => (closed ? opened.close() : (stream = opened)),
      (err: unknown) => console.error("[transcript] audio:", err),
    );
    return () => {
      closed = true;
      element.pause();
      stream?.close();
      register(channel, null);
    };
  }, [channel, url, register]);
  return <audio ref={ref} preload="auto" hidden data-stretch-channel={channel} />;
}

export function TranscriptEditor({ sessionId, segments: loadedIn, audioChannels, participants, scrollRef, onSaved }: TranscriptEditorProps) {
  const t = useTexts();
  const tt = t.session.transcript;
  const [loaded, setLoaded] = useState(loadedIn);
  const [handed, setHanded] = useState(loadedIn);
  const [segments, setSegments] = useState(loadedIn);
  const [conflict, setConflict] = useState(false);
  const [addresses, setAddresses] = useState<Partial<Record<Channel, string>>>({});
  const [playingIndex, setPlayingIndex] = useState<number | null>(null);
  const [stretch, setStretch] = useState(0);
  const [saving, setSaving] = useState(false);
  const [errorLine, setErrorLine] = useState<string | null>(null);
  const [suggestions, setSuggestions] = useState<Correction[] | null>(null);
  const [ticked, setTicked] = useState<Set<number>>(new Set());
  const [query, setQuery] = useState("");
  const [speakerFilter, setSpeakerFilter] = useState<string | null>(null);
  const [newestFirst, setNewestFirst] = useState(false);
  const shownDialog = useExitingValue(suggestions, EXIT_MS);

  // A different list handed in: start over, unless that would throw edits away.
  if (loadedIn !== handed) {
    const next = nextEditorState(segments, loaded, loadedIn);
    setHanded(loadedIn);
    setLoaded(loadedIn);
    setSegments(next.segments);
    setConflict(next.conflict);
    setPlayingIndex(null);
    setErrorLine(null);
    setSuggestions(null);
    if (!next.conflict) {
      setQuery("");
      setSpeakerFilter(null);
    }
  }

  const segmentsRef = useRef(segments);
  segmentsRef.current = segments;
  const speakers = useMemo(() => speakersList(participants), [participants]);
  const counts = useMemo(() => {
    const map = new Map<string, number>();
    for (const segment of segments) map.set(segment.speaker, (map.get(segment.speaker) ?? 0) + 1);
    return [...map.entries()];
  }, [segments]);
  const needle = searchNeedle(query);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const matches = useMemo(() => findMatches(segmentsRef.current, needle, speakerFilter), [needle, speakerFilter, handed]);
  const listed = useMemo(() => {
    const base = matches ?? Array.from({ length: segments.length }, (_, i) => i);
    return newestFirst ? [...base].reverse() : base;
  }, [matches, segments.length, newestFirst]);
  const dirty = transcriptDirty(segments, loaded);
  useEffect(() => {
    setUnsavedWork("transcript", dirty);
    return () => setUnsavedWork("transcript", false);
  }, [dirty]);

  // Addresses: again only when the meeting or its channels change.
  const channelsKey = audioChannels.join(",");
  useEffect(() => {
    let live = true;
    setAddresses({});
    const channels = channelsKey === "" ? [] : (channelsKey.split(",") as Channel[]);
    Promise.all(channels.map((channel) => api.audioUrl(sessionId, channel))).then(
      (urls) => {
        if (!live) return;
        const next: Partial<Record<Channel, string>> = {};
        channels.forEach((channel, i) => (next[channel] = urls[i]));
        setAddresses(next);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [sessionId, channelsKey]);

  // Stretch playback.
  const elements = useRef(new Map<Channel, HTMLAudioElement>());
  const stopAt = useRef<number | null>(null);
  const presses = useRef(0);  // the latest press wins over one still waiting for its seek
  const playingRef = useRef<number | null>(null);
  playingRef.current = playingIndex;
  const clearPlaying = useCallback(() => {
    stopAt.current = null;
    setPlayingIndex(null);
  }, []);
  const register = useCallback(
    (channel: Channel, element: HTMLAudioElement | null) => {
      if (!element) {
        elements.current.delete(channel);
        return;
      }
      elements.current.set(channel, element);
      element.ontimeupdate = () => {
        if (stopAt.current !== null && element.currentTime >= stopAt.current) {
          element.pause();
          clearPlaying();
        }
      };
      element.onended = () => {
        for (const el of elements.current.values()) el.pause();
        clearPlaying();
      };
    },
    [clearPlaying],
  );

  // A stretch also ends, with the error line, when its element fails, or when
  // it stalls and the stream's own recovery (a step, then a new source) has
  // not got it moving: the stop point is checked on time updates, which a
  // stalled element no longer sends. A stall alone is left to that recovery,
  // which usually ends it within seconds. A stretch the stream found played by
  // the clock, its position standing at the start, ends as at its stop point.
  useEffect(() => {
    if (playingIndex === null) return;
    const segment = segmentsRef.current[playingIndex];
    const channel = segment ? segmentChannel(segment) : null;
    const element = channel ? elements.current.get(channel) : undefined;
    if (!element) return;
    const fail = () => {
      element.pause();
      setErrorLine(tt.playbackError);
      clearPlaying();
    };
    element.addEventListener("error", fail);
    element.addEventListener(STALL_UNRECOVERED_EVENT, fail);
    element.addEventListener(STRETCH_PLAYED_EVENT, clearPlaying);
    return () => {
      element.removeEventListener("error", fail);
      element.removeEventListener(STALL_UNRECOVERED_EVENT, fail);
      element.removeEventListener(STRETCH_PLAYED_EVENT, clearPlaying);
    };
  }, [playingIndex, clearPlaying, tt]);

  const handlers = useMemo<RowHandlers>(
    () => ({
      play(index) {
        const all = [...elements.current.values()];
        const press = ++presses.current;
        // What a press does not play is let go: a stream reads no more for it.
        const stop = (el: HTMLAudioElement) => {
          el.pause();
          releaseFromPlay(el);
        };
        if (playingRef.current === index) {
          all.forEach(stop);
          clearPlaying();
          return;
        }
        const segment = segmentsRef.current[index];
        const channel = segment ? segmentChannel(segment) : null;
        const element = channel ? elements.current.get(channel) : undefined;
        if (!segment || !element) return;
        for (const el of all) if (el !== element) stop(el);
        element.pause();
        const { from, to } = segmentStretch(segment.start, segment.end);
        void (async () => {
          try {
            prepareToPlay(element, from, to);
            // Not where it already is: the engine fails an element sent where
            // it stands before its first audio.
            if (element.currentTime !== from) element.currentTime = from;
            // A start that cannot be read (the recording moved away) ends in the
            // error line, not in a row waiting for good.
            await seekSettled(element);
            if (press !== presses.current) return;
            stopAt.current = to;
            setStretch(to - from);
            setPlayingIndex(index);
            setErrorLine((line) => (line === tt.playbackError ? null : line));
            await element.play();
          } catch {
            if (press !== presses.current) return;
            stop(element);
            setErrorLine(tt.playbackError);
            clearPlaying();
          }
        })();
      },
      async copy(index) {
        try {
          await navigator.clipboard.writeText(segmentsRef.current[index]?.text ?? "");
          return true;
        } catch (err) {
          setErrorLine(tt.copyError(errorText(err)));
          return false;
        }
      },
      editText(index, text) {
        setSegments((list) => list.map((segment, i) => (i === index ? { ...segment, text } : segment)));
      },
      editSpeaker(index, speaker) {
        setSegments((list) => list.map((segment, i) => (i === index ? { ...segment, speaker } : segment)));
      },
    }),
    [clearPlaying, tt],
  );

  const save = async () => {
    setSaving(true);
    setErrorLine(null);
    try {
      const detail = await api.updateTranscript(sessionId, segments);
      const found = gatherCorrections(loaded, segments);
      setConflict(false);
      if (found.length > 0) {
        setTicked(new Set(found.map((_, i) => i)));
        setSuggestions(found);
      } else {
        onSaved(detail);
      }
    } catch (err) {
      setErrorLine(tt.saveError(errorText(err)));
    } finally {
      setSaving(false);
    }
  };

  const closeDialog = async (keep: boolean) => {
    const list = suggestions ?? [];
    if (keep && ticked.size > 0) {
      try {
        const map = { ...(await api.getCorrections()) };
        list.forEach((item, i) => {
          if (ticked.has(i)) map[item.from] = item.to;
        });
        await api.updateCorrections(map);
      } catch (err) {
        console.error("[corrections]", err);
      }
    }
    setSuggestions(null);
    api.getSession(sessionId).then(onSaved, () => {});
  };

  const undo = () => {
    setSegments(loaded);
    setConflict(false);
  };

  const virtualizer = useVirtualizer({
    count: listed.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => 96,
    overscan: 5,
    getItemKey: (i) => listed[i] ?? i,
  });

  const showTools = segments.length > 0;
  return (
    <div className="flex min-h-0 flex-1 flex-col">
      {showTools && (
        <div className="flex flex-col gap-2.5 px-4 pb-3">
          <div className="flex items-center gap-2">
            <label className="relative flex h-9 flex-1 items-center rounded-full border border-solid border-line bg-sheet pl-3">
              <IconSearch size={15} className="text-muted-alt" />
              <input
                type="search"
                aria-label={tt.search.label}
                placeholder={tt.search.placeholder}
                value={query}
                onChange={(e) => setQuery(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "Escape" && query !== "") {
                    e.preventDefault();
                    e.stopPropagation();
                    e.nativeEvent.stopImmediatePropagation();
                    setQuery("");
                  }
                }}
                className="h-full min-w-0 flex-1 border-0 bg-transparent px-2 text-sm text-ink outline-none [&::-webkit-search-cancel-button]:hidden"
              />
              {query !== "" && (
                <>
                  <span className="font-mono text-[11px] text-muted-alt" data-results="">{tt.search.results(matches?.length ?? 0)}</span>
                  <button type="button" aria-label={tt.search.clear} onClick={() => setQuery("")} className="inline-flex h-8 w-8 items-center justify-center rounded-full border-0 bg-transparent p-0 text-muted">
                    <IconCloseSmall size={14} />
                  </button>
                </>
              )}
            </label>
            <button
              type="button"
              title={tt.sort.label}
              onClick={() => setNewestFirst((v) => !v)}
              className="inline-flex h-9 items-center gap-1.5 rounded-full border border-solid border-line bg-transparent px-3 text-xs text-muted"
            >
              <IconSort size={14} style={{ transform: newestFirst ? "rotate(180deg)" : "none", transition: "transform 200ms" }} />
              {newestFirst ? tt.sort.newest : tt.sort.oldest}
            </button>
          </div>
          {counts.length > 1 && (
            <div role="group" aria-label={tt.filter.label} className="flex flex-wrap gap-1.5">
              <button
                type="button"
                aria-pressed={speakerFilter === null}
                onClick={() => setSpeakerFilter(null)}
                className="inline-flex h-7 items-center gap-1.5 rounded-full border border-solid border-line px-2.5 text-xs"
                style={speakerFilter === null ? { background: "var(--color-fill)", color: "var(--color-ink)" } : { background: "transparent", color: "var(--color-muted)" }}
              >
                {tt.filter.all}
                <span className="font-mono text-[11px] opacity-75">{segments.length}</span>
              </button>
              {counts.map(([speaker, count]) => {
                const colors = speakerColors(speaker, speakers);
                const pressed = speakerFilter === speaker;
                const display = speakerDisplayName(speaker, t);
                return (
                  <button
                    key={speaker}
                    type="button"
                    aria-pressed={pressed}
                    title={display}
                    onClick={() => setSpeakerFilter(pressed ? null : speaker)}
                    className="inline-flex h-7 items-center gap-1.5 rounded-full border border-solid border-line pl-1 pr-2.5 text-xs"
                    style={pressed ? { background: colors.chip, color: colors.text } : { background: "transparent", color: "var(--color-muted)" }}
                  >
                    <span aria-hidden="true" className="inline-flex h-5 w-5 items-center justify-center rounded-full text-[9px] font-bold" style={{ background: colors.avatar, color: colors.text }}>
                      {speakerInitials(speaker)}
                    </span>
                    {display.split(/\s+/)[0]}
                    <span className="font-mono text-[11px] opacity-75">{count}</span>
                  </button>
                );
              })}
            </div>
          )}
        </div>
      )}
      {segments.length === 0 ? (
        <p className="m-0 px-5 py-10 text-center text-sm text-muted">{tt.empty}</p>
      ) : listed.length === 0 ? (
        <p className="m-0 px-5 py-10 text-center text-sm text-muted">{tt.noResults}</p>
      ) : (
        <ol className="relative m-0 list-none p-0" style={{ height: virtualizer.getTotalSize() }} data-transcript-list="">
          {virtualizer.getVirtualItems().map((item) => {
            const index = listed[item.index] ?? 0;
            const segment = segments[index];
            if (!segment) return null;
            const channel = segmentChannel(segment);
            return (
              <li
                key={item.key}
                ref={virtualizer.measureElement}
                data-index={item.index}
                className="absolute left-0 top-0 w-full"
                style={{ transform: `translateY(${item.start}px)` }}
              >
                <SegmentRow
                  segment={segment}
                  index={index}
                  needle={needle}
                  speakers={speakers}
                  handlers={handlers}
                  t={t}
                  playable={channel !== null && addresses[channel] !== undefined}
                  playing={playingIndex === index}
                  stretch={playingIndex === index ? stretch : 0}
                  edited={segmentEdited(segment, loaded[index])}
                  last={item.index === listed.length - 1}
                />
              </li>
            );
          })}
        </ol>
      )}
      {conflict && (
        <div role="status" className="border-0 border-t border-solid border-accent-line bg-accent-soft px-4 py-2.5 text-[13px] text-accent-strong" data-conflict="">
          {tt.conflict}
        </div>
      )}
      {errorLine !== null && (
        <div role="alert" className="sv-fade border-0 border-t border-solid border-recording-border bg-recording-tint px-4 py-2.5 text-[13px] text-recording-dark">
          {errorLine}
        </div>
      )}
      <div className="sv-collapse sticky bottom-0" data-open={dirty ? "true" : "false"}>
        <div>
          <div className="flex items-center gap-2 border-0 border-t border-solid border-line bg-panel px-4 py-3">
            <span className="flex-1 text-[13px] text-muted">{tt.footer.edited}</span>
            <button type="button" onClick={undo} className="inline-flex min-h-8 items-center rounded-full border border-solid border-line bg-transparent px-3.5 text-[13px] text-ink">
              {tt.footer.undo}
            </button>
            <button
              type="button"
              disabled={saving}
              onClick={() => void save()}
              className="inline-flex min-h-8 items-center gap-1.5 rounded-full border-0 bg-accent px-3.5 text-[13px] font-semibold text-on-accent disabled:opacity-60"
            >
              {saving && <IconSpinner size={14} />}
              {tt.footer.save}
            </button>
          </div>
        </div>
      </div>
      {(["voce", "outros"] as Channel[]).map((channel) => {
        const url = addresses[channel];
        return url === undefined ? null : <StretchAudio key={channel} channel={channel} url={url} register={register} />;
      })}
      {shownDialog.value && (
        <CorrectionsDialog
          suggestions={shownDialog.value}
          ticked={ticked}
          closing={shownDialog.exiting}
          onToggle={(i) =>
            setTicked((set) => {
              const next = new Set(set);
              if (next.has(i)) next.delete(i);
              else next.add(i);
              return next;
            })
          }
          onLater={() => void closeDialog(false)}
          onSave={() => void closeDialog(true)}
        />
      )}
    </div>
  );
}
