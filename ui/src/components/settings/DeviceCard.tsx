// The audio section's card: the microphone and the output device, each picked
// from the devices the back end lists and sent to it at once.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTexts } from "../../i18n/texts";
import { api } from "../../lib/api";
import { outputDeviceSupported } from "../../lib/audioOutput";
import { inputChoices, outputChoices, outputHint } from "../../lib/devices";
import { errorText } from "../../lib/errors";
import { useIsMacos } from "../../lib/platform";
import type { AudioDevices } from "../../lib/types";
import { IconMic, IconSpeaker } from "../icons";
import { DeviceSelect } from "./DeviceSelect";

export function DeviceCard() {
  const t = useTexts().settings.audio;
  const mac = useIsMacos();
  const [devices, setDevices] = useState<AudioDevices | null>(null);
  const [error, setError] = useState<string | null>(null);
  const live = useRef(true);

  const reload = useCallback(
    (showFailure: boolean) =>
      api.audioDevices().then(
        (answer) => {
          if (live.current) setDevices(answer);
        },
        (err: unknown) => {
          if (live.current && showFailure) setError(errorText(err));
        },
      ),
    [],
  );

  useEffect(() => {
    live.current = true;
    void reload(false);
    const media = typeof navigator !== "undefined" ? navigator.mediaDevices : undefined;
    const changed = () => void reload(false);
    media?.addEventListener?.("devicechange", changed);
    return () => {
      live.current = false;
      media?.removeEventListener?.("devicechange", changed);
    };
  }, [reload]);

  if (devices === null) return null;

  // The web view sends its media elements to the device itself, or the back
  // end moves the window's playback there through the sound server.
  const routing = outputDeviceSupported() || devices.output_routed === true;
  const showOutput = !mac || routing;
  const hint = outputHint(mac, routing);
  const hintText = hint === "mac" ? t.outputHintMac : hint === "linux" ? t.outputHintLinux : t.outputHintLinuxUnrouted;
  const inputs = inputChoices(devices, {
    first: t.automatic,
    firstDetail: t.automaticDetail,
    defaultBadge: t.defaultBadge,
    disconnected: t.disconnected,
  });
  const outputs = outputChoices(devices, {
    first: t.systemDefault,
    firstDetail: null,
    defaultBadge: t.defaultBadge,
    disconnected: t.disconnected,
  });

  const pick = (kind: "input" | "output", value: string | null) => {
    setDevices((was) => (was === null ? was : { ...was, [kind]: value }));
    setError(null);
    api.setAudioDevice(kind, value).catch((err: unknown) => {
      if (!live.current) return;
      setError(errorText(err));
      // Show what the back end holds; a failed reload replaces the text.
      void reload(true);
    });
  };

  return (
    <div className="sv-fade rounded-[18px] border border-solid border-line bg-sheet p-5" data-device-card="">
      <div className="grid items-center gap-x-4 gap-y-3" style={{ gridTemplateColumns: "84px minmax(0, 1fr)" }}>
        <span id="settings-audio-input" className="text-sm font-medium text-muted">
          {t.microphone}
        </span>
        <DeviceSelect
          labelledBy="settings-audio-input"
          icon={<IconMic size={18} />}
          choices={inputs}
          value={devices.input}
          onPick={(value) => pick("input", value)}
        />
        {showOutput && (
          <>
            <span id="settings-audio-output" className="text-sm font-medium text-muted">
              {t.output}
            </span>
            <DeviceSelect
              labelledBy="settings-audio-output"
              icon={<IconSpeaker size={18} />}
              choices={outputs}
              value={devices.output}
              onPick={(value) => pick("output", value)}
            />
            <span />
            <p className="m-0 text-[13px] leading-normal text-muted" data-output-hint="">
              {hintText}
            </p>
          </>
        )}
      </div>
      {error !== null && (
        <div role="alert" className="mt-4 rounded-xl bg-recording-tint px-3.5 py-2.5 text-[13px] text-recording-dark">
          {error}
        </div>
      )}
    </div>
  );
}
