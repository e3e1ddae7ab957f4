// A new device's first sync of a large library, one page at a time: a round
// that pulls a page of 500 meetings renamed on another device into a library
// of 300 and of 3,000 meetings, against the fake service's feed, and applies
// them (the push that follows finds nothing to send, after walking the
// library). In the library of 300, 200 meetings are renamed twice a page. The library is as a finished sync leaves it: each meeting has its
// record, private notes and a transcript, and sync.json holds its exchanged
// version and base. Timed: the round only; the library and the page's items
// in the feed are made before it.
//   ms_per_item  the round's time divided by the 500 items
//   vs_300       ms_per_item against that of the library of 300 (run first)
// Built by the test command, not run by it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "base/json.h"
#include "base/paths.h"
#include "fake_service/fake_service.h"
#include "store/config.h"
#include "store/session.h"
#include "store/sync.h"
#include "store/sync_merge.h"
#include "store/transcript.h"

namespace {

namespace fs = std::filesystem;
using namespace sorvalen;
using Clock = std::chrono::steady_clock;

constexpr int kPage = 500;

std::string meeting_id(int i) {
  char id[32];
  std::snprintf(id, sizeof id, "20260101-%06d-000", i);
  return id;
}

session::SessionRecord record_of(int i, std::string title) {
  session::SessionRecord record;
  record.id = meeting_id(i);
  record.title = std::move(title);
  record.state = session::SessionState::Done;
  record.started_at = 1767261600.0 + i * 3600.0;
  record.progress = "Pronto.";
  return record;
}

const std::vector<session::Segment>& segments() {
  static const std::vector<session::Segment> list = [] {
    std::vector<session::Segment> out;
    for (int s = 0; s < 40; ++s) {
      out.push_back(session::Segment{s * 5.0, s * 5.0 + 4.5, s % 2 ? "Outros" : "Você", s % 2 ? "outros" : "voce",
                                     "uma frase dita na reunião, a número " + std::to_string(s)});
    }
    return out;
  }();
  return list;
}

const std::string kNotes = "pontos a levar para a próxima reunião";

// Plain writes: the fixture needs no flush to disk.
void put(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A data folder in a fresh HOME holding `meetings` meetings as a finished sync leaves them.
void make_library(int meetings) {
  char home_template[] = "/tmp/sorvalen-sync-bench-XXXXXX";
  const char* home = ::mkdtemp(home_template);
  if (home == nullptr) std::abort();
  ::setenv("HOME", home, 1);
  if (!paths::create_dirs(paths::notes_dir()) || !paths::create_dirs(paths::transcripts_dir())) std::abort();
  const std::string segment_list = session::Segment::write_pretty_list(segments());
  sync::SyncState state;
  state.account = "ana@example.com";
  for (int i = 0; i < meetings; ++i) {
    const std::string id = meeting_id(i);
    put(session::record_path(id), record_of(i, "Reunião " + std::to_string(i)).to_pretty_json());
    put(session::private_notes_path(id), kNotes);
    put(session::segments_path(id), segment_list);
    state.meetings[id] = sync::local_version(id);
    state.bases[id] = sync::hashes_of(sync::read_local(id).forms);
  }
  std::lock_guard lock(sync::SYNC_STATE_LOCK);
  if (!state.save()) std::abort();
}

// One meeting renamed on another device (the `n`-th rename of its page),
// the rest as it is here.
std::string renamed_item(int i, int n, int round) {
  static const json::Value segment_list = json::Value::parse(session::Segment::write_pretty_list(segments()));
  json::Value payload = json::Value::object();
  payload["record"] = record_of(i, "Renomeada " + std::to_string(round) + "-" + std::to_string(n)).to_value();
  payload["note_md"] = "";
  payload["private_notes"] = kNotes;
  payload["segments"] = segment_list;
  payload["participants"] = nullptr;
  json::Value item = json::Value::object();
  item["kind"] = "meeting";
  item["id"] = meeting_id(i);
  item["updated_at"] = 4'000'000'000'000 + round;
  item["deleted"] = false;
  item["payload"] = std::move(payload);
  return json::compact(item);
}

double g_ms_per_item_300 = 0;

void BM_RoundPullingAPageOf500(benchmark::State& state) {
  const int meetings = static_cast<int>(state.range(0));
  make_library(meetings);
  sorvalen::testing::FakeService service;
  ::setenv("SORVALEN_SERVICE_URL", service.url().c_str(), 1);
  base::http::set_client(nullptr);
  service.serve_account_and_sync(R"("ana@example.com")");
  service.accept_token("tok");
  config::Config config(json::Value{{"account", {{"token", "tok"}, {"email", "ana@example.com"}}}});
  sync::Context context;
  context.config = &config;

  // The page's meetings spread over the library; a library smaller than a
  // page has some of its meetings renamed twice.
  const int step = std::max(1, meetings / kPage);
  const auto renamed = [&](int n) { return (n * step) % meetings; };
  double total_ms = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    for (int n = 0; n < kPage; ++n) service.add_feed_item(renamed_item(renamed(n), n, round));
    state.ResumeTiming();
    const auto start = Clock::now();
    sync::sync_round(context);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    total_ms += ms;
    state.SetIterationTime(ms / 1000.0);
  }
  if (session::load_record(meeting_id(renamed(kPage - 1)))->title !=
      "Renomeada " + std::to_string(round) + "-" + std::to_string(kPage - 1)) {
    state.SkipWithError("the page was not applied");
  }
  if (!service.pushed_items().empty()) state.SkipWithError("the round pushed what it pulled");
  const double per_item = total_ms / round / kPage;
  state.counters["ms_per_item"] = per_item;
  if (meetings == 300) g_ms_per_item_300 = per_item;
  if (meetings != 300 && g_ms_per_item_300 > 0) state.counters["vs_300"] = per_item / g_ms_per_item_300;
  std::error_code ec;
  fs::remove_all(::getenv("HOME"), ec);
}
BENCHMARK(BM_RoundPullingAPageOf500)->Arg(300)->Arg(3000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
