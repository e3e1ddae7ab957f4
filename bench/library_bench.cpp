// Benchmarks of the library at scale (built by the test command, not run by it):
//  - list_meetings and search_meetings over 10,000 small meetings: the median
//    call (the library index warm), the first call of a fresh process (the
//    index made by it, `first_call_ms`, median of 3 processes) and the index's
//    memory (`index_MB` by its own count, `first_call_rss_MB` what the first
//    call left resident in that process);
//  - search_transcripts over 2,000 one-hour meetings: a word in 3 meetings, a
//    common word, an accented query;
//  - word corrections with 200 keys over 3,000 segments;
//  - get_recording_status over MCP (a loopback HTTP client calling the
//    in-process server) at 10,000 meetings, some of them still processing;
//  - a listing where nothing changed, on a folder whose changes inotify does
//    not see (a network or FUSE mount): the index as the FUSE check leaves
//    it (unwatched, every file's status compared), and on a real FUSE mount
//    (bindfs) where one can be made; four such calls at once too.
// The libraries are generated once per run in the store's own formats under a
// temporary HOME. Where `rg` is installed, each search benchmark also times
// `rg -i` on the same files in the same run and reports the ratio; the
// transcript searches also report what the process keeps resident after them.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/vfs.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "mcp/library_index.h"
#include "mcp/meetings.h"
#include "mcp/search_tools.h"
#include "mcp/server.h"
#include "mcp/status.h"
#include "support/run_program.h"
#include "store/session.h"
#include "store/transcript.h"
#include "transcribe/corrections.h"

namespace {

namespace fs = std::filesystem;
using namespace sorvalen;

const std::vector<std::string> kWords = {
    "reunião", "projeto", "cliente", "prazo",   "servidor", "você",     "entrega", "módulo",  "teste",
    "então",   "a",       "gente",   "precisa", "fazer",    "isso",     "até",     "semana",  "que",
    "vem",     "ação",    "equipe",  "não",     "sim",      "backlog",  "sprint",  "deploy",  "banco",
    "dados",   "tela",    "usuário", "relatório", "número", "problema", "solução", "começar", "depois"};

std::string sentence(std::mt19937& rng, int words) {
  std::string t;
  for (int k = 0; k < words; ++k) {
    if (k) t += ' ';
    std::string w = kWords[rng() % kWords.size()];
    if (k == 0) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
    t += w;
  }
  return t + ".";
}

std::string meeting_id(int n) {
  // One meeting a day from 1 January 2020, at 09:00 plus n seconds' worth of variety.
  std::tm tm{};
  tm.tm_year = 120;
  tm.tm_mon = 0;
  tm.tm_mday = 1 + n;
  tm.tm_hour = 9;
  tm.tm_min = n % 60;
  timegm(&tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

void save(const std::string& id, int n, std::mt19937& rng) {
  session::SessionRecord r;
  r.id = id;
  r.title = "Reunião " + std::to_string(n) + ": " + sentence(rng, 4);
  r.state = session::SessionState::Done;
  r.started_at = 1577869200.0 + 86400.0 * n;
  r.ended_at = r.started_at + 3600.0;
  r.duration_seconds = 3600.0;
  if (n % 2 == 0) {
    r.has_summary = true;
    r.summary = "## Resumo\n\n" + sentence(rng, 40);
  }
  if (n % 1000 == 7) {  // a few still in the transcription's queue
    r.state = session::SessionState::Processing;
    r.progress = "Na fila para transcrição…";
  }
  if (!session::save_record(r)) std::abort();
}

// HOME holding the library (made on first use); `transcripts`: 2,000 hour-long
// meetings, else 10,000 small ones with private notes.
std::vector<fs::path>& made_libraries() {
  static std::vector<fs::path> made;
  return made;
}

const fs::path& library(bool transcripts) {
  static fs::path homes[2];
  fs::path& home = homes[transcripts];
  if (!home.empty()) return home;
  home = fs::temp_directory_path() / ("sorvalen-bench-library-" + std::to_string(::getpid()) + (transcripts ? "-t" : "-m"));
  made_libraries().push_back(home);
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  std::mt19937 rng(transcripts ? 7 : 11);
  const int meetings = transcripts ? 2000 : 10000;
  for (int n = 0; n < meetings; ++n) {
    const std::string id = meeting_id(n);
    save(id, n, rng);
    if (transcripts) {
      std::vector<session::Segment> segments;
      for (double t = 0; t < 3600; t += 5) {
        const bool mine = rng() % 2;
        segments.push_back({t, t + 4.5, mine ? "Você" : "Outros", mine ? "voce" : "outros", sentence(rng, 14)});
      }
      // The rare word in three meetings; the accented query in five.
      if (n == 100 || n == 1000 || n == 1900) segments[200].text += " Zimbrofax";
      if (n % 400 == 17) segments[300].text += " Orçamentária";
      if (!transcribe::write_transcript(id, segments)) std::abort();
    } else {
      std::string notes = sentence(rng, 30);
      if (n % 2500 == 3) notes += " zimbrofax";
      if (!paths::write_atomic(session::private_notes_path(id), notes)) std::abort();
    }
  }
  return home;
}

void use(bool transcripts) { ::setenv("HOME", library(transcripts).c_str(), 1); }

double resident_mib() {
  long size = 0, pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &size, &pages) != 2) pages = 0;
    std::fclose(f);
  }
  return static_cast<double>(pages) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Median seconds of `rg -i` (its output thrown away) over `rounds` runs; 0 when not installed.
double rg_seconds(const std::string& args, int rounds = 7) {
  static const bool installed = std::system("command -v rg >/dev/null 2>&1") == 0;
  if (!installed) return 0;
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(("rg -i " + args + " >/dev/null 2>&1").c_str()) == -1) return 0;
    times.push_back(seconds_since(t0));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Runs `body` per iteration, timed by hand so the median is comparable with rg's.
// The library is made before (outside) the timed calls; only `body` is timed.
template <class F>
void measure(benchmark::State& state, const std::string& rg_args, F body) {
  std::vector<double> times, cpu_times;
  for (auto _ : state) {
    const double cpu0 = thread_cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    body();
    const double s = seconds_since(t0);
    cpu_times.push_back(thread_cpu_seconds() - cpu0);
    times.push_back(s);
    state.SetIterationTime(s);
  }
  std::sort(times.begin(), times.end());
  std::sort(cpu_times.begin(), cpu_times.end());
  const double median = times[times.size() / 2];
  state.counters["median_ms"] = median * 1000;
  // The calling thread's CPU time: what a loaded machine's waits leave out.
  state.counters["median_thread_cpu_ms"] = cpu_times[cpu_times.size() / 2] * 1000;
  if (rg_args.empty()) return;
  if (const double rg = rg_seconds(rg_args); rg > 0) {
    state.counters["rg_ms"] = rg * 1000;
    state.counters["ratio_vs_rg"] = median / rg;
  }
}

mcp::SearchMeetingsParams rare_word_search() {
  mcp::SearchMeetingsParams params;
  params.keywords = std::vector<std::string>{"zimbrofax"};
  return params;
}

// The first call of a process that has not read the library yet: this
// program run again with `--first-call list|search`, which prints the call's
// seconds and what it left resident.
std::string g_self;
void first_call(benchmark::State& state, const char* which) {
  std::vector<double> seconds, resident;
  for (int i = 0; i < 3; ++i) {
    const std::string command = g_self + " --first-call " + which + " " + library(false).string();
    FILE* out = ::popen(command.c_str(), "r");
    double s = 0, mib = 0;
    if (out == nullptr || std::fscanf(out, "%lf %lf", &s, &mib) != 2) s = 0;
    if (out) ::pclose(out);
    if (s <= 0) return state.SkipWithError("the first-call process failed");
    seconds.push_back(s);
    resident.push_back(mib);
  }
  std::sort(seconds.begin(), seconds.end());
  std::sort(resident.begin(), resident.end());
  state.counters["first_call_ms"] = seconds[1] * 1000;
  state.counters["first_call_rss_MB"] = resident[1];
}

int first_call_main(const std::string& which, const char* home) {
  ::setenv("HOME", home, 1);
  mcp::AppHandle app;
  const double before = resident_mib();
  const auto t0 = std::chrono::steady_clock::now();
  if (which == "list") {
    benchmark::DoNotOptimize(mcp::tools::list_meetings(app, {}));
  } else {
    benchmark::DoNotOptimize(mcp::tools::search_meetings(app, rare_word_search()));
  }
  const double s = seconds_since(t0);
  std::printf("%.6f %.3f\n", s, resident_mib() - before);
  return 0;
}

void BM_ListMeetings10k(benchmark::State& state) {
  use(false);
  mcp::AppHandle app;
  measure(state, "", [&] {
    auto r = mcp::tools::list_meetings(app, {});
    benchmark::DoNotOptimize(r);
  });
  first_call(state, "list");
  state.counters["index_MB"] = static_cast<double>(mcp::library_index().memory_bytes()) / (1024.0 * 1024.0);
  state.SetLabel("timed: one list_meetings call (first page of 50); goal median <= 2 ms (over MCP well under 15 ms)");
}

void BM_SearchMeetings10k(benchmark::State& state) {
  use(false);
  mcp::AppHandle app;
  const auto params = rare_word_search();
  measure(state, "zimbrofax " + (library(false) / ".sorvalen" / "notes").string(), [&] {
    auto r = mcp::tools::search_meetings(app, params);
    benchmark::DoNotOptimize(r);
  });
  first_call(state, "search");
  state.counters["index_MB"] = static_cast<double>(mcp::library_index().memory_bytes()) / (1024.0 * 1024.0);
  state.SetLabel("timed: one search_meetings call, a rare word; goal median <= 0.5x rg -i over the notes folder");
}

void search_transcripts(benchmark::State& state, const std::string& word) {
  use(true);
  mcp::AppHandle app;
  mcp::SearchTranscriptsParams params;
  params.keywords = {word};
  measure(state, "'" + word + "' " + (library(true) / ".sorvalen" / "transcripts").string() + " -g '*.json'", [&] {
    auto r = mcp::tools::search_transcripts(app, params);
    benchmark::DoNotOptimize(r);
  });
  // What the process keeps once the search has returned.
  state.counters["rss_after_mib"] = resident_mib();
  state.SetLabel("timed: one search_transcripts call over 2,000 one-hour transcripts, beside rg -i on them");
}
void BM_SearchTranscriptsRare(benchmark::State& state) { search_transcripts(state, "zimbrofax"); }
void BM_SearchTranscriptsCommon(benchmark::State& state) { search_transcripts(state, "projeto"); }
void BM_SearchTranscriptsAccented(benchmark::State& state) { search_transcripts(state, "orçamentária"); }

void BM_Corrections200Keys3000Segments(benchmark::State& state) {
  std::mt19937 rng(42);
  transcribe::CorrectionsDictionary dictionary;
  for (int i = 0; i < 200; ++i) dictionary["erro" + std::to_string(i) + (i % 3 ? "x" : ".net")] = "certo" + std::to_string(i);
  std::vector<std::string> texts;
  for (int s = 0; s < 3000; ++s) {
    std::string t = sentence(rng, 16);
    if (rng() % 4 == 0) t += " erro" + std::to_string(rng() % 200) + "x";
    texts.push_back(t);
  }
  measure(state, "", [&] {
    transcribe::CompiledCorrections corrections(dictionary);
    size_t bytes = 0;
    for (const auto& t : texts) bytes += corrections.apply(t).size();
    benchmark::DoNotOptimize(bytes);
  });
  state.SetLabel("timed: compiling the 200 keys and applying them to 3,000 texts");
}

// The MCP server in this process on a port the system chose, and a client
// session with it.
class McpOverHttp {
 public:
  McpOverHttp() {
    m_status = std::make_shared<mcp::McpStatusCell>(true, 0);
    mcp::AppHandle app;
    app.status = m_status;
    m_server = std::jthread([app](std::stop_token stop) { mcp::serve(app, 0, stop); });
    const auto settled = m_status->wait_settled(std::chrono::seconds(30));
    if (!settled.running) return;
    m_port = std::stoi(settled.url.substr(std::string("http://127.0.0.1:").size()));
    auto res = client().Post("/mcp", headers(),
                             R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                             R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})",
                             "application/json");
    if (res && res->status == 200) m_session = res->get_header_value("Mcp-Session-Id");
  }
  bool ready() const { return !m_session.empty(); }
  // One tools/call; the reply's body, or "" when it was not answered 200.
  std::string call(const std::string& tool) {
    auto h = headers();
    h.emplace("Mcp-Session-Id", m_session);
    auto res = client().Post("/mcp", h,
                             R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":")" + tool +
                                 R"(","arguments":{}}})",
                             "application/json");
    return res && res->status == 200 ? res->body : std::string();
  }

 private:
  httplib::Client client() {
    httplib::Client c("127.0.0.1", m_port);
    c.set_read_timeout(30, 0);
    return c;
  }
  httplib::Headers headers() {
    return {{"Host", "127.0.0.1:" + std::to_string(m_port)}, {"Accept", "application/json, text/event-stream"}};
  }
  std::shared_ptr<mcp::McpStatusCell> m_status;
  std::jthread m_server;
  int m_port = 0;
  std::string m_session;
};

void BM_RecordingStatusOverMcp10k(benchmark::State& state) {
  use(false);
  McpOverHttp mcp;
  if (!mcp.ready()) return state.SkipWithError("the MCP server did not start");
  std::string reply = mcp.call("get_recording_status");  // the index made, outside the timed calls
  if (reply.find("Na fila") == std::string::npos) return state.SkipWithError("no processing meeting in the answer");
  measure(state, "", [&] { benchmark::DoNotOptimize(mcp.call("get_recording_status")); });
  state.SetLabel("timed: one get_recording_status call over MCP (HTTP on loopback), 10,000 meetings; goal median <= 10 ms");
}

using testing::run_program;

// The mounts made, undone before the libraries are removed.
std::vector<fs::path>& mounts() {
  static std::vector<fs::path> made;
  return made;
}

// The 10,000 meetings' notes folder seen through a FUSE mount (bindfs) of
// it, as a HOME of its own; empty when none could be made (no bindfs, no
// /dev/fuse, not allowed).
const fs::path& fuse_home() {
  static fs::path home = [] {
    const fs::path at = fs::temp_directory_path() / ("sorvalen-bench-fuse-" + std::to_string(::getpid()));
    fs::create_directories(at / ".sorvalen");
    made_libraries().push_back(at);
    mounts().push_back(at / ".sorvalen");
    if (run_program({"bindfs", (library(false) / ".sorvalen").string(), (at / ".sorvalen").string()}) != 0) return fs::path();
    struct statfs st {};
    if (::statfs((at / ".sorvalen").c_str(), &st) != 0 || st.f_type != 0x65735546) return fs::path();
    return at;
  }();
  return home;
}

// A listing where nothing changed, with the index unwatched: `fuse` on the
// real mount through list_meetings (the process's index finds it is FUSE),
// else on the plain folder through an index told it cannot watch it.
void unwatched_listing(benchmark::State& state, bool fuse, int calls_at_once) {
  if (fuse) {
    if (fuse_home().empty()) return state.SkipWithError("no FUSE mount could be made (bindfs, /dev/fuse)");
    ::setenv("HOME", fuse_home().c_str(), 1);
  } else {
    use(false);
  }
  mcp::LibraryIndex own(mcp::LibraryIndex::FileWatches::Yes, mcp::LibraryIndex::FolderWatch::Never);
  mcp::AppHandle app;
  auto list = [&] {
    if (fuse) {
      benchmark::DoNotOptimize(mcp::tools::list_meetings(app, {}));
    } else {
      benchmark::DoNotOptimize(own.meetings(mcp::WithNotes::No));
    }
  };
  list();  // the first call reads every record
  if (fuse && mcp::library_index().watching()) return state.SkipWithError("the index watches the FUSE mount");
  measure(state, "", [&] {
    std::vector<std::jthread> others;
    for (int i = 1; i < calls_at_once; ++i) others.emplace_back(list);
    list();
  });
  state.SetLabel(std::string("timed: ") + (calls_at_once > 1 ? std::to_string(calls_at_once) + " listings at once" : "one listing") +
                 ", nothing changed, 10,000 meetings, " +
                 (fuse ? "list_meetings on a bindfs (FUSE) mount" : "the index unwatched as on a FUSE mount") +
                 "; goal median <= 100 ms");
}
void BM_UnwatchedListing10k(benchmark::State& state) { unwatched_listing(state, false, 1); }
void BM_UnwatchedListing10kFourAtOnce(benchmark::State& state) { unwatched_listing(state, false, 4); }
void BM_FuseListing10k(benchmark::State& state) { unwatched_listing(state, true, 1); }
void BM_FuseListing10kFourAtOnce(benchmark::State& state) { unwatched_listing(state, true, 4); }

}  // namespace

BENCHMARK(BM_RecordingStatusOverMcp10k)->UseManualTime()->Iterations(21)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnwatchedListing10k)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnwatchedListing10kFourAtOnce)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FuseListing10k)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FuseListing10kFourAtOnce)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListMeetings10k)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchMeetings10k)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchTranscriptsRare)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchTranscriptsCommon)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchTranscriptsAccented)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Corrections200Keys3000Segments)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--first-call") return first_call_main(argv[2], argv[3]);
  g_self = fs::read_symlink("/proc/self/exe").string();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const fs::path& at : mounts()) (void)run_program({"umount", "--lazy", at.string()});
  for (const fs::path& home : made_libraries()) {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  return 0;
}
