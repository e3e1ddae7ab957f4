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
// (every key optional). With --account the account and sync routes answer
// as a small working service (FakeService::serve_account_and_sync) with that
// e-mail, and the script's "feed": [ITEM, ...] seeds the sync feed. Each request is appended to the log file as one JSON
// line: {"method", "path", "query", "headers", "body", "parts": [{"name",
// "filename", "content_type", "size", "data" (text parts only)}]}.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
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
          {"parts", parts}};
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string script_path, log_path, account;
  bool model = false;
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
  if (model) service.serve_account_and_sync(json(account).dump());
  try {
    if (!script_path.empty()) {
      std::ifstream in(script_path);
      json script = json::parse(in);
      if (script.contains("default")) service.set_default(answer_from(script["default"]));
      if (script.contains("paths"))
        for (const auto& [path, answers] : script["paths"].items())
          for (const auto& a : answers) service.push(path, answer_from(a));
      if (script.contains("feed"))
        for (const auto& item : script["feed"]) service.add_feed_item(item.dump());
    }
  } catch (const std::exception& e) {
    std::cerr << "script: " << e.what() << "\n";
    return 2;
  }
  std::mutex log_mutex;
  std::ofstream log;
  if (!log_path.empty()) {
    log.open(log_path, std::ios::app);
    service.set_observer([&](const LoggedRequest& r) {
      std::lock_guard lock(log_mutex);
      log << to_json(r).dump() << '\n' << std::flush;
    });
  }
  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  std::cout << "listening on " << service.url() << std::endl;
  while (!g_stop) ::pause();
  return 0;
}
