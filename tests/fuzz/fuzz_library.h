// A small meeting library for the harnesses that reach the tools: two
// meetings (one with a transcript of non-ASCII text, participants, a note
// and private notes) and a folder holding one of them. Built once through
// the store's own writers, kept aside, and put back before every input, so
// that the tools that change the library see the same one each time and a
// finding reproduces from its input alone.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/paths.h"
#include "fuzz_support.h"
#include "store/folders.h"
#include "store/session.h"
#include "store/transcript.h"

namespace sorvalen::fuzz {

inline constexpr const char* kMeetingA = "20260314-093005-123";
inline constexpr const char* kMeetingB = "20260315-170000-000";

// Replaces `to` with a copy of the folder tree `from`. libFuzzer's timer
// signal can interrupt a system call of the copy: it is then started again.
inline void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to) {
  for (int attempt = 0;; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(to, ec);
    if (!ec) std::filesystem::copy(from, to, std::filesystem::copy_options::recursive, ec);
    if (!ec) return;
    if (ec.value() != EINTR || attempt == 100) std::abort();
  }
}

inline void reset_library() {
  namespace fs = std::filesystem;
  static const fs::path kept = [] {
    const fs::path data = paths::data_dir();
    session::SessionRecord a;
    a.id = kMeetingA;
    a.title = "Reunião de planejamento";
    a.state = session::SessionState::Done;
    a.started_at = 1773480605.123;
    a.ended_at = 1773484205.123;
    a.duration_seconds = 3600.0;
    a.progress = "Pronto.";
    session::SessionRecord b = a;
    b.id = kMeetingB;
    b.title = "Café";
    b.state = session::SessionState::Error;
    b.error = "falhou";
    const std::vector<session::Segment> segments = {
        {0.0, 2.5, "Você", "voce", "Bom dia, ação pendente — revisão às 9h."},
        {3.0, 7.25, "Ana", "outros", "Olá! 日本語 e emoji 😀 no meio."},
        {3725.5, 3730.0, "Outros", "outros", "çãõ"}};
    const std::string participants =
        session::Participants{{"Ana", "Bruno"}, {{"Ana", 3.0, 7.25}}}.serialize();
    if (!session::save_record(a) || !session::save_record(b) ||
        !transcribe::write_transcript(kMeetingA, segments) ||
        !paths::write_atomic(session::participants_path(kMeetingA), participants) ||
        !paths::write_atomic(session::summary_note_path(kMeetingA), "# Resumo\n\n- ação") ||
        !paths::write_atomic(session::private_notes_path(kMeetingA), "privado: senha não"))
      std::abort();
    auto folder = folders::create("Projetos", "Clientes ☕");
    if (!folder || !folders::add_session(folder->first.id, kMeetingA)) std::abort();
    const fs::path copy = scratch_home() / "library";
    copy_tree(data, copy);
    return copy;
  }();
  copy_tree(kept, paths::data_dir());
}

}  // namespace sorvalen::fuzz
