// The meeting package (".sorv"): one session's record, notes, segments and
// participants in one JSON file, written by export_meeting and checked and
// decoded by package::read. The audio is never part of a package.
//
// A package is outside input: package::read refuses files above 64 MiB,
// JSON of more than 1,000,000 values and JSON nested deeper than
// json::parse_strict allows, and the record's id must
// have the session-id form (paths::is_session_id) before anything may name a
// file after it. Blocking file operations; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "store/session.h"

namespace sorvalen::package {

inline constexpr std::string_view kMagic = "sorvalen.meeting";
inline constexpr std::uint64_t kMaxPackageBytes = 64ull * 1024 * 1024;
// Bounds the memory of a package within the byte cap: 64 MiB of "[{},{},…]"
// would otherwise build some 20 million values. A long meeting holds a few
// tens of thousands.
inline constexpr std::size_t kMaxPackageValues = 1'000'000;

struct MeetingPackage {
  json::Value value;             // the whole object: note_md, private_notes, segments, participants …
  session::SessionRecord record;  // its `record`, decoded
};

// Writes the package of session `id` to `path` (a path the user chose): a
// temporary file beside it, renamed over it once complete, so a failed export
// leaves an existing file untouched. The folder must exist (none is created).
// Errors: the record's load error, or the I/O error.
[[nodiscard]] Status export_meeting(std::string_view id, const std::filesystem::path& path);

// Reads and checks a package. Errors, in the order checked (UI_ENGLISH picks
// the language): "Isso não é um pacote Sorvalen." / "This is not a Sorvalen
// package." for a path that ends in "/" (a folder's, not a file's); the I/O
// error; "Arquivo .sorv grande demais (mais de 64 MiB)."
// / "The .sorv file is too large (over 64 MiB)."; "Arquivo .sorv grande
// demais (mais de 1.000.000 valores)." / "The .sorv file is too large (over
// 1,000,000 values)."; "Arquivo .sorv aninhado
// demais." / "The .sorv file is nested too deeply."; "Arquivo .sorv
// inválido." / "Invalid .sorv file."; "Isso não é um pacote Sorvalen." /
// "This is not a Sorvalen package."; "Pacote feito por uma versão mais nova
// do Sorvalen." / "Package was made by a newer version of Sorvalen.";
// "Pacote sem reunião." / "Package has no meeting."; "Reunião do pacote
// ilegível." / "Unreadable meeting in package." (also for an id that is not
// a session id).
[[nodiscard]] Result<MeetingPackage> read(const std::filesystem::path& path);

// Stores the package's meeting as a new session and returns its record. The
// id is the record's start time in local time ("%Y%m%d-%H%M%S-{000…999}", the
// first counter without a record), or a fresh one from the clock; the state
// becomes `done`, the error is cleared and the progress emptied. Written in
// this order, each through paths::write_atomic: `note_md` when it is a string
// (notes/{}.md), `private_notes` when it is a non-empty string, the
// transcript files when `segments` (an empty list when absent) reads as
// segments, the participants when `participants` reads as such, and the
// record last, so that the library never shows a meeting whose files are
// still missing. When a write fails, the files written before it are removed
// and its error is returned. One import at a time (a process-wide lock), so
// two imports never choose the same id.
[[nodiscard]] Result<session::SessionRecord> import_meeting(const MeetingPackage& package);

}  // namespace sorvalen::package
