// The fake service as a program, for end-to-end runs of the real binary:
//
//   sorvalen_fake_service [--port N] [--script FILE] [--log FILE] [--account EMAIL]
//
// It prints "listening on http://127.0.0.1:PORT" once ready and serves until
// SIGINT or SIGTERM. The script is one JSON object:
//
//   {"default": ANSWER, "paths": {"/v1/audio/transcriptions": [ANSWER, ...], ...}}
//
// where ANSWER is {"status": 200, "headers": {"retry-after": "2"},
// "body": "text" or any JSON value, "content_type": "...", "delay_ms": 0}
// (every key optional), or {"chat": "text"} for a chat-completion answer whose
// first choice's message holds that text. With --account the account and sync
// routes answer as a small working service (FakeService::serve_account_and_sync)
// with that e-mail, the script's "feed": [ITEM, ...] seeds the sync feed and
// "tokens": [TEXT, ...] are accepted as if given out before. The script's
// "feed_during": {"path": PATH, "items": [ITEM, ...], "wait": true, "pulls": 1}
// joins the feed when the first request to PATH arrives (a chat request, a
// transcription upload); with "wait" (the default) each scripted answer of
// PATH is given only once "pulls" pulls have come since (the first fetched
// them) and a later sync request shows the last page applied (at most 30 s
// later): the change is pulled while a summary or a transcription runs. Without it they are merely there for the
// next pull. "feed_during_chat": [ITEM, ...] is the same for the chat path.
// Each request is appended to the log file as one JSON line: {"method",
// "path", "query", "headers", "body", "parts": [{"name", "filename",
// "content_type", "size", "data" (text parts only)}], "prompt"}, where
// "prompt" is the chat request's first message content byte for byte ("" for
// other requests).
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_service/fake_service.h"

namespace {

using nlohmann::json;
using sorvalen::testing::FakeService;
using sorvalen::testing::LoggedRequest;
using sorvalen::testing::ScriptedAnswer;

volatile std::sig_atomic_t g_stop = 0;

ScriptedAnswer answer_from(const json& j) {
  if (j.contains("chat")) return ScriptedAnswer::chat(j["chat"].get<std::string>());
  ScriptedAnswer a;
  a.status = j.value("status", 200);
  if (j.contains("headers") && j["headers"].is_object())
    for (const auto& [name, value] : j["headers"].items()) a.headers.emplace_back(name, value.get<std::string>());
  if (j.contains("body")) a.body = j["body"].is_string() ? j["body"].get<std::string>() : j["body"].dump();
  a.content_type = j.value("content_type", std::string("application/json"));
  a.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  return a;
}

json to_json(const LoggedRequest& r) {
  json parts = json::array();
  for (const auto& p : r.parts) {
    json part = {{"name", p.name}, {"filename", p.filename}, {"content_type", p.content_type}, {"size", p.data.size()}};
    if (p.filename.empty()) part["data"] = p.data;
    parts.push_back(part);
  }
  json headers = json::object();
  for (const auto& [n, v] : r.headers) headers[n] = v;
  return {{"method", r.method}, {"path", r.path}, {"query", r.query}, {"headers", headers}, {"body", r.body},
          {"parts", parts}, {"prompt", r.prompt()}};
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string script_path, log_path, account;
  bool model = false;
  json during;  // items that join the feed with the first request to `during_path`
  std::string during_path = "/v1/chat/completions";
  bool during_waits = true;
  int during_pulls = 1;  // pulls that fetch the items before the answer
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--port") {
      port = std::atoi(argv[i + 1]);
    } else if (flag == "--script") {
      script_path = argv[i + 1];
    } else if (flag == "--account") {
      model = true;
      account = argv[i + 1];
    } else if (flag == "--log") {
      log_path = argv[i + 1];
    } else {
      std::cerr << "unknown option " << flag << "\n";
      return 2;
    }
  }
  FakeService service(port);
  std::mutex log_mutex;  // also guards `added_at`
  std::condition_variable pulled;
  // The size of the request log when the "feed_during" items joined the
  // feed: a pull logged at or after it was answered with them, and the app
  // has applied that page once it sends its next sync request.
  std::optional<std::size_t> added_at;
  const auto pulled_since_added = [&] {
    if (!added_at) return false;
    const auto logged = service.requests();
    int pulls = 0;
    bool pulled_page = false;
    for (std::size_t i = *added_at; i < logged.size(); ++i) {
      if (logged[i].path.rfind("/v1/sync/", 0) != 0) continue;
      if (pulled_page && pulls >= during_pulls) return true;
      pulled_page = logged[i].path == "/v1/sync/pull";
      if (pulled_page) ++pulls;
    }
    return false;
  };
  // An answer of `during_path` waits until such a page was applied (the
  // observer has seen the request first).
  const auto wait_for_pull = [&](const LoggedRequest&, ScriptedAnswer&) {
    std::unique_lock lock(log_mutex);
    pulled.wait_for(lock, std::chrono::seconds(30), pulled_since_added);
  };
  if (model) service.serve_account_and_sync(json(account).dump());
  try {
    if (!script_path.empty()) {
      std::ifstream in(script_path);
      json script = json::parse(in);
      if (script.contains("feed_during_chat")) during = script["feed_during_chat"];
      if (script.contains("feed_during")) {
        const json& spec = script["feed_during"];
        during_path = spec.value("path", during_path);
        during = spec.value("items", json::array());
        during_waits = spec.value("wait", true);
        during_pulls = spec.value("pulls", 1);
      }
      if (script.contains("default")) service.set_default(answer_from(script["default"]));
      if (script.contains("paths"))
        for (const auto& [path, answers] : script["paths"].items())
          for (const auto& a : answers) {
            ScriptedAnswer answer = answer_from(a);
            if (path == during_path && during.is_array() && during_waits) answer.on_request = wait_for_pull;
            service.push(path, std::move(answer));
          }
      if (script.contains("feed"))
        for (const auto& item : script["feed"]) service.add_feed_item(item.dump());
      if (script.contains("tokens"))
        for (const auto& token : script["tokens"]) service.accept_token(token.get<std::string>());
    }
  } catch (const std::exception& e) {
    std::cerr << "script: " << e.what() << "\n";
    return 2;
  }
  std::ofstream log;
  if (!log_path.empty()) log.open(log_path, std::ios::app);
  service.set_observer([&](const LoggedRequest& r) {
    std::lock_guard lock(log_mutex);
    if (log.is_open()) log << to_json(r).dump() << '\n' << std::flush;
    if (!during.is_array()) return;
    if (r.path == during_path && !added_at) {
      for (const auto& item : during) service.add_feed_item(item.dump());
      added_at = service.request_count();
    } else if (r.path.rfind("/v1/sync/", 0) == 0) {
      pulled.notify_all();
    }
  });

  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  std::cout << "listening on " << service.url() << std::endl;
  while (!g_stop) ::pause();
  return 0;
}
