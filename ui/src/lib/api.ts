// The command client: one method per back-end command and one subscription per
// back-end event. Arguments go out with lowerCamelCase keys; results come back
// unchanged (snake_case keys); a failure rejects with the back end's text.
import { invoke, listen } from "./bridge";
import { WAVEFORM_BINS } from "./constants";
import { startWarning } from "./errors";
import type {
  Account,
  AudioDevices,
  AudioPeaks,
  Channel,
  Corrections,
  Folder,
  McpStatus,
  PackagePreview,
  RecordingStatus,
  RecordingsUsage,
  Segment,
  SessionDetail,
  SessionRecord,
  StartResult,
  TranscriptionLanguage,
} from "./types";

type Unsubscribe = () => void;

function subscribe<T>(event: string, handler: (payload: T) => void): Promise<Unsubscribe> {
  return Promise.resolve(listen<T>(event, handler));
}

export const api = {
  // Recording and status
  async health(): Promise<{ ok: true }> {
    await invoke<unknown>("is_macos");
    return { ok: true };
  },
  isMacos: () => invoke<boolean>("is_macos"),
  status: () => invoke<RecordingStatus>("status"),
  async startRecording(): Promise<StartResult> {
    const result = await invoke<StartResult>("start_recording");
    const warning = startWarning(result);
    return warning === undefined ? result : { ...result, warning };
  },
  stopRecording: () => invoke<SessionRecord>("stop_recording"),
  cancelRecording: () => invoke<boolean>("cancel_recording"),
  keepRecording: () => invoke<void>("keep_recording"),

  // Meetings
  listSessions: () => invoke<SessionRecord[]>("list_sessions"),
  getSession: (id: string) => invoke<SessionDetail>("get_session", { id }),
  updateTitle: (id: string, title: string) => invoke<SessionRecord>("update_title", { id, title }),
  deleteSession: (id: string) => invoke<boolean>("delete_session", { id }),
  updateTranscript: (id: string, segments: Segment[]) =>
    invoke<SessionDetail>("update_transcript", { id, segments }),
  summarizeSession: (id: string) => invoke<SessionDetail>("summarize_session", { id }),
  retranscribeSession: (id: string) => invoke<SessionDetail>("retranscribe_session", { id }),
  getPrivateNotes: (id: string) => invoke<string>("get_private_notes", { id }),
  updatePrivateNotes: (id: string, notes: string) => invoke<void>("update_private_notes", { id, notes }),
  exportMeeting: (id: string, path: string) => invoke<void>("export_meeting", { id, path }),
  importMeeting: (path: string) => invoke<SessionRecord>("import_meeting", { path }),
  takePendingPackage: () => invoke<string | null>("take_pending_package"),
  declineMeetingPackage: (path: string) => invoke<null>("decline_meeting_package", { path }),
  setUnsavedWork: (unsaved: boolean) => invoke<null>("set_unsaved_work", { unsaved }),
  previewMeetingPackage: (path: string) => invoke<PackagePreview>("preview_meeting_package", { path }),

  // Folders
  listFolders: () => invoke<Folder[]>("list_folders"),
  createFolder: (title: string) => invoke<Folder>("create_folder", { title }),
  renameFolder: (id: string, title: string) => invoke<Folder>("rename_folder", { id, title }),
  deleteFolder: (id: string) => invoke<void>("delete_folder", { id }),
  addSessionToFolder: (folderId: string, sessionId: string) =>
    invoke<void>("add_session_to_folder", { folderId, sessionId }),
  removeSessionFromFolder: (folderId: string, sessionId: string) =>
    invoke<void>("remove_session_from_folder", { folderId, sessionId }),

  // Audio, transcription and corrections
  audioUrl: (id: string, channel: Channel) => invoke<string>("audio_url", { id, channel }),
  audioPeaks: (id: string, channel: Channel, bins: number = WAVEFORM_BINS) =>
    invoke<AudioPeaks>("audio_peaks", { id, channel, bins }),
  audioDevices: () => invoke<AudioDevices>("audio_devices"),
  audioOutputDevice: () => invoke<string | null>("audio_output_device"),
  setAudioDevice: (kind: "input" | "output", name: string | null) =>
    invoke<void>("set_audio_device", { kind, name }),
  transcriptionLanguage: () => invoke<TranscriptionLanguage>("transcription_language"),
  setTranscriptionLanguage: (language: TranscriptionLanguage) =>
    invoke<void>("set_transcription_language", { language }),
  getCorrections: () => invoke<Corrections>("get_corrections"),
  updateCorrections: (corrections: Corrections) => invoke<void>("update_corrections", { corrections }),
  recordingsUsage: () => invoke<RecordingsUsage>("recordings_usage"),
  pruneRecordings: (olderThanDays: number | null) =>
    invoke<RecordingsUsage>("prune_recordings", { olderThanDays }),

  // Application settings and account
  setUiLanguage: (language: "pt" | "en") => invoke<void>("set_ui_language", { language }),
  autostartEnabled: () => invoke<boolean>("autostart_enabled"),
  setAutostart: (enabled: boolean) => invoke<void>("set_autostart", { enabled }),
  mcpStatus: () => invoke<McpStatus>("mcp_status"),
  getAccount: () => invoke<Account>("get_account"),
  signIn: () => invoke<void>("sign_in"),
  signOut: () => invoke<Account>("sign_out"),
  accountDetails: () => invoke<unknown>("account_details"),
  openSite: (path: string) => invoke<void>("open_site", { path }),

  // Events
  onAccountChanged: (handler: (account: Account) => void) => subscribe<Account>("account:changed", handler),
  onAccountError: (handler: (message: string) => void) =>
    subscribe<unknown>("account:error", (payload) => handler(String(payload))),
  onSessionChanged: (handler: (sessionId: string) => void) =>
    subscribe<unknown>("session:changed", (payload) => handler(String(payload))),
  onSessionUpdate: (handler: (session: SessionRecord) => void) =>
    subscribe<SessionRecord>("session:update", handler),
  onFoldersUpdate: (handler: () => void) => subscribe<unknown>("folders:update", () => handler()),
  // The path in the payload is not passed on: the screen takes it with takePendingPackage.
  onPackageOpenRequest: (handler: () => void) => subscribe<unknown>("package:open-request", () => handler()),
  onOpenSettingsRequest: (handler: () => void) => subscribe<unknown>("tray:open-settings", () => handler()),
};

export type Api = typeof api;
