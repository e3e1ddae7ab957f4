// The data folder, its fixed paths, atomic file writing and the id rules that
// decide whether an outside id may name a file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sorvalen::paths {

namespace fs = std::filesystem;

// $HOME when set and not empty, else the user database's home. Stops the
// process with "não foi possível resolver o diretório do usuário" when neither exists.
fs::path home_dir();
// home/.sorvalen; looked up afresh on every call (never cached).
fs::path data_dir();

fs::path config_file();             // config.yaml
fs::path settings_overlay_file();   // settings.local.json
fs::path folders_file();            // folders.json
fs::path sync_state_file();         // sync.json
fs::path corrections_file();        // corrections.json
fs::path notes_dir();               // notes/
fs::path transcripts_dir();         // transcripts/
fs::path recordings_dir();          // recordings/

// Permission bits of everything the program creates in the data folder: it
// holds a bearer token, recordings and transcripts.
inline constexpr fs::perms kDirMode = fs::perms::owner_all;                                 // 0700
inline constexpr fs::perms kFileMode = fs::perms::owner_read | fs::perms::owner_write;      // 0600

// Creates the folder and its missing ancestors with mode 0700.
[[nodiscard]] Status create_dirs(const fs::path& dir);

// Sets 0700 on the data folder and on notes/, transcripts/ and recordings/
// where they exist with other bits (a folder made by hand, or one renamed
// from the legacy name). Failures are logged under "[paths]". Called at start.
void make_data_dirs_private();

// Replaces the file's content with `bytes` so that a reader sees either the
// old or the new whole file: parent folders are created (0700), the bytes go
// to a temporary file with a short unique name (0600) in the same folder,
// which is flushed to disk and renamed over the target; the folder is then
// flushed too. On any failure before the rename the temporary file is removed
// and the target keeps its content; once the rename is done the write has
// succeeded, and a failing folder flush is only logged under "[paths]".
// Thread-safe: concurrent writers of one file never corrupt it.
[[nodiscard]] Status write_atomic(const fs::path& path, std::string_view bytes);

// Reads a whole file as bytes. With `max_bytes`, reading stops once more than
// that many bytes have been read (the result then holds max_bytes + 1 or a
// little more), so a huge or endless file is never loaded whole; the caller
// checks the size.
[[nodiscard]] Result<std::string> read_file(const fs::path& path,
                                            std::size_t max_bytes = static_cast<std::size_t>(-1));
// Same, but a file that does not exist (ENOENT) gives nullopt instead of an
// error, for files where only absence means "empty"; any other failure
// (permissions, EIO, a folder in the way) stays an error.
[[nodiscard]] Result<std::optional<std::string>> read_file_if_exists(
    const fs::path& path, std::size_t max_bytes = static_cast<std::size_t>(-1));

// One plain name: not empty, not "." or "..", no "/" and no NUL.
bool is_plain_name(std::string_view name);

// A session id that may name files: "%Y%m%d-%H%M%S", optionally followed by
// "-" and three digits (e.g. "20260314-093005-123" or "20260314-093005").
bool is_session_id(std::string_view id);

}  // namespace sorvalen::paths
