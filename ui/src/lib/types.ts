// Records the back end answers, as the page reads them (keys in snake_case).

export type SessionState = "idle" | "recording" | "processing" | "done" | "error";
export type Channel = "voce" | "outros";

export interface SessionRecord {
  id: string;
  title: string;
  state: SessionState;
  started_at: number;
  ended_at: number | null;
  duration_seconds: number;
  has_summary: boolean;
  summary_backend: string | null;
  summary: string | null;
  error: string | null;
  progress: string;
}

export interface Segment {
  start: number;
  end: number;
  speaker: string;
  channel?: Channel | null;
  text: string;
}

export interface SessionDetail extends SessionRecord {
  note_markdown: string;
  transcript: string;
  segments: Segment[];
  audio_channels: Channel[];
  participants: string[];
  private_notes: string;
}

export interface RecordingStatus {
  state: "idle" | "recording";
  session: SessionRecord | null;
  call_active: boolean;
  silence_stop_in: number | null;
  call_end_stop_in: number | null;
}

export interface StartResult extends SessionRecord {
  capture_mic: boolean;
  capture_system: boolean;
  mic_started: boolean;
  system_started: boolean;
  mic_error: string | null;
  system_error: string | null;
  /** Added by the command client when a channel did not start. */
  warning?: string;
}

export interface Folder {
  id: string;
  title: string;
  description: string;
  created_at: number;
  session_ids: string[];
}

export interface PackagePreview {
  title: string;
  started_at: number;
  duration_seconds: number;
  participants: string[];
  segment_count: number;
  has_summary: boolean;
  has_private_notes: boolean;
}

export interface AudioDevice {
  name: string;
  is_default: boolean;
}

export interface AudioDevices {
  inputs: AudioDevice[];
  outputs: AudioDevice[];
  input: string | null;
  output: string | null;
  /** Whether the app itself moves playback to the chosen output (Linux). */
  output_routed?: boolean;
}

export interface AudioPeaks {
  peaks: number[];
  duration: number;
}

export interface RecordingsUsage {
  files: number;
  bytes: number;
}

export interface McpStatus {
  enabled: boolean;
  running: boolean;
  url: string;
  error: string | null;
}

export interface Account {
  email: string | null;
}

export type TranscriptionLanguage = "auto" | "pt" | "en";
export type Corrections = Record<string, string>;
