// Removing a whole session, the recordings folder's usage and pruning, and
// which audio file plays a channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sorvalen::session {

// The files of a session, in deletion order: notes/{}.json, {}.md,
// {}.private.md; transcripts/{}.txt, {}.json, {}.participants.json;
// recordings/{}_voce.wav, {}_outros.wav, {}_voce.mp3, {}_outros.mp3,
// {}_voce.peaks, {}_outros.peaks. Empty for an id that may not name files.
std::vector<std::filesystem::path> session_files(std::string_view id);

// Removes the twelve files (absent or unremovable ones are passed over) under
// the session's store lock, then takes the id out of every folder under
// FOLDERS_LOCK. Never fails; problems are logged under "[folders]". Do not
// call it while holding the session's lock.
void delete_session(std::string_view id);
// The same for a caller that already holds the session's store lock (and
// has checked, under it, that the meeting may go).
void delete_session_locked(std::string_view id);

struct RecordingsUsage {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const RecordingsUsage&, const RecordingsUsage&) = default;
};

// Regular files of the recordings folder (links and folders not counted);
// zero when the folder cannot be listed. Blocking: run on the blocking pool.
RecordingsUsage recordings_usage();

// Removes regular files of the recordings folder and returns what was
// removed. A file stays when its session (its name up to the last "_") is in
// `protected_ids` or has a record in state `recording` or `processing`; with
// `older_than`, also when its modification time is in the future or less than
// `older_than` before the clock's now (base::clock()); ages are compared in
// whole seconds and never overflow, whatever the age or the file's date. Blocking.
RecordingsUsage prune_recordings(std::optional<std::chrono::seconds> older_than,
                                 const std::set<std::string>& protected_ids);

// The session of a recordings file: its name up to the last "_", or the
// whole name when it has none.
std::string recording_session_id(const std::filesystem::path& file);

// recordings/{}_{channel}.mp3 when it exists, else the .wav when it exists;
// nothing for a channel other than "voce" or "outros".
std::optional<std::filesystem::path> channel_audio_path(std::string_view id, std::string_view channel);

}  // namespace sorvalen::session
