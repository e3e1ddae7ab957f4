// A scripted fake of the service on 127.0.0.1 for tests and end-to-end runs.
// Each request takes the next scripted answer queued for its path, or the
// default answer; every request is logged (method, path, headers, body and
// multipart fields in order) for the test to read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace sorvalen::testing {

struct LoggedPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string data;
};

struct LoggedRequest {
  std::string method;
  std::string path;
  std::string query;  // raw, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // empty for multipart requests (see parts)
  std::vector<LoggedPart> parts;

  // The first header of that name (letter case ignored), or "".
  std::string header(const std::string& name) const;
  // The values of the parts of that name, in order.
  std::vector<std::string> fields(const std::string& name) const;
  // The prompt of a chat-completion request: the first message's `content`
  // in the JSON body, byte for byte; "" for any other body.
  std::string prompt() const;
};

struct ScriptedAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "application/json";
  // Held this long before answering (real time; keep it short in tests).
  std::chrono::milliseconds delay{0};
  // Called with the request before answering, on the server's thread; may
  // block (to hold requests in flight) or compute a body.
  std::function<void(const LoggedRequest&, ScriptedAnswer&)> on_request;

  static ScriptedAnswer json(std::string body, int status = 200) {
    ScriptedAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
  }
  // A chat-completion answer whose first choice's message holds `content`.
  static ScriptedAnswer chat(const std::string& content);
};

class FakeService {
 public:
  // Listens on 127.0.0.1 until destroyed, at `port` (0: a free port), with
  // `workers` threads: at most that many requests are answered (or held) at
  // once, the others wait for a thread.
  explicit FakeService(int port = 0, std::size_t workers = 32);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return m_port; }
  // "http://127.0.0.1:PORT"
  std::string url() const;

  // Queues an answer for one request to `path` (first in, first out).
  void push(const std::string& path, ScriptedAnswer answer);
  // The answer when a path's queue is empty (initially 404 with {"error":{"message":"not found"}}).
  void set_default(ScriptedAnswer answer);

  // The account and sync routes as a small working service, answering when
  // their path has no scripted answer queued:
  //   POST /v1/auth/token   {"code": C, ...} -> {"token": "tok-C", "email": email}
  //   POST /v1/auth/logout  -> 200 {} (the token stops being valid)
  //   GET  /v1/account      -> {"email": email} for a token it gave out, else 401
  //   GET  /v1/sync/pull?since=N&limit=L -> the feed's items after position N
  //   POST /v1/sync/push    -> every item accepted and appended to the feed
  // Sync requests need a token it gave out (else 401). `email` may be null
  // JSON text ("null") for an answer without an e-mail.
  void serve_account_and_sync(std::string email_json);
  // Makes the model accept a token it did not give out (a device signed in before).
  void accept_token(const std::string& token);
  // Appends an item (a JSON object's text) to the sync feed; returns its position.
  long add_feed_item(const std::string& item_json);
  // The feed's positions: the n-th item (from 1) is at n × step, so that with
  // a step above 1 they are sparse, as the service's own may be. Default 1.
  void set_feed_step(long step);
  // The items pushed so far (JSON texts), in order.
  std::vector<std::string> pushed_items() const;

  // Called with every request as it arrives (on the server's threads).
  void set_observer(std::function<void(const LoggedRequest&)> observer);

  // Every request answered or being answered, in arrival order.
  std::vector<LoggedRequest> requests() const;
  std::size_t request_count() const;
  // Waits (up to `limit`) until at least n requests have arrived.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Requests being answered now, and the most at any one time.
  int in_flight() const;
  int max_in_flight() const;

 private:
  ScriptedAnswer next_answer(const std::string& path);
  bool model_answer(const LoggedRequest& request, ScriptedAnswer& answer);
  void record(LoggedRequest request);
  void answer(const LoggedRequest& logged, void* response);

  std::unique_ptr<httplib::Server> m_server;
  std::thread m_thread;
  int m_port = 0;

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::map<std::string, std::deque<ScriptedAnswer>> m_queues;
  ScriptedAnswer m_default;
  std::function<void(const LoggedRequest&)> m_observer;
  std::vector<LoggedRequest> m_log;
  int m_in_flight = 0;
  int m_max_in_flight = 0;

  bool m_model = false;
  std::string m_model_email = "null";
  std::vector<std::string> m_tokens;
  std::vector<std::string> m_feed;  // item JSON texts; position = (index + 1) × m_feed_step
  long m_feed_step = 1;
  std::vector<std::string> m_pushed;
};

}  // namespace sorvalen::testing
