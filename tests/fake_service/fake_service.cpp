#include "fake_service/fake_service.h"

#include <httplib.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace sorvalen::testing {
namespace {

// The query comes from the raw target, still percent-encoded: "/a?x=1" gives "x=1". Body and parts
// are left for the handler to fill.
LoggedRequest log_of(const httplib::Request& req) {
  LoggedRequest logged;
  logged.method = req.method;
  logged.path = req.path;
  auto q = req.target.find('?');
  if (q != std::string::npos) logged.query = req.target.substr(q + 1);
  for (const auto& [name, value] : req.headers) logged.headers.emplace_back(name, value);
  return logged;
}

}  // namespace

// Names match without regard to case and the first match wins. A missing header and an empty one
// both give "".
std::string LoggedRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (::strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  return "";
}

std::vector<std::string> LoggedRequest::fields(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& p : parts)
    if (p.name == name) out.push_back(p.data);
  return out;
}

std::string LoggedRequest::prompt() const {
  // With exceptions off, malformed JSON becomes a discarded value, which fails the object test and
  // gives an empty prompt.
  auto body_json = nlohmann::json::parse(body, nullptr, false);
  if (!body_json.is_object() || !body_json.contains("messages")) return "";
  const auto& messages = body_json["messages"];
  if (!messages.is_array() || messages.empty() || !messages[0].is_object()) return "";
  auto content = messages[0].find("content");
  return content != messages[0].end() && content->is_string() ? content->get<std::string>() : "";
}

ScriptedAnswer ScriptedAnswer::chat(const std::string& content) {
  nlohmann::json body = {{"id", "chatcmpl-fake"},
                         {"object", "chat.completion"},
                         {"choices", {{{"index", 0},
                                       {"message", {{"role", "assistant"}, {"content", content}}},
                                       {"finish_reason", "stop"}}}}};
  return json(body.dump());
}

FakeService::FakeService(int port, std::size_t workers) : m_server(std::make_unique<httplib::Server>()) {
  m_default = ScriptedAnswer::json(R"({"error":{"message":"not found"}})", 404);
  // Enough workers that held requests never starve the others.
  m_server->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  // One request per connection: a kept-alive connection would hold the
  // server's stop until its idle time-out.
  m_server->set_keep_alive_max_count(1);

  // With a content reader the body is not collected in `req.body`; it arrives in pieces that must
  // be joined here.
  auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
    LoggedRequest logged = log_of(req);
    if (req.is_multipart_form_data()) {
      reader(
          [&](const httplib::MultipartFormData& header) {
            logged.parts.push_back({header.name, header.filename, header.content_type, ""});
            return true;
          },
          [&](const char* data, size_t length) {
            // A part's header callback comes before its data, so the last entry is the part being
            // received, even when its data takes several calls.
            logged.parts.back().data.append(data, length);
            return true;
          });
    } else {
      reader([&](const char* data, size_t length) {
        logged.body.append(data, length);
        return true;
      });
    }
    answer(logged, &res);
  };
  auto without_body = [this](const httplib::Request& req, httplib::Response& res) {
    LoggedRequest logged = log_of(req);
    logged.body = req.body;
    answer(logged, &res);
  };
  m_server->Get(".*", without_body);
  m_server->Post(".*", with_body);
  m_server->Put(".*", with_body);
  m_server->Patch(".*", with_body);
  m_server->Delete(".*", with_body);

  if (port == 0) {
    m_port = m_server->bind_to_any_port("127.0.0.1");
  } else {
    // Both ways of binding report failure as a value that is not positive, which the check below
    // turns into an abort.
    m_port = m_server->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (m_port <= 0) std::abort();
  // The port is bound and stored before the thread starts, so `url()` is valid as soon as the
  // constructor returns.
  m_thread = std::thread([this] { m_server->listen_after_bind(); });
  // stop() before the loop runs would be lost and the join would hang.
  while (!m_server->is_running()) std::this_thread::yield();
}

FakeService::~FakeService() {
  // Stopping ends the listen loop, so the join can return. Both must come before the members are
  // destroyed, since the handlers use `this`.
  m_server->stop();
  if (m_thread.joinable()) m_thread.join();
}

std::string FakeService::url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

// Replies for a path are used once each, in the order pushed. The key is the path without its
// query.
void FakeService::push(const std::string& path, ScriptedAnswer answer) {
  std::lock_guard lock(m_mutex);
  m_queues[path].push_back(std::move(answer));
}

void FakeService::set_observer(std::function<void(const LoggedRequest&)> observer) {
  std::lock_guard lock(m_mutex);
  m_observer = std::move(observer);
}

void FakeService::set_default(ScriptedAnswer answer) {
  std::lock_guard lock(m_mutex);
  m_default = std::move(answer);
}

std::vector<LoggedRequest> FakeService::requests() const {
  std::lock_guard lock(m_mutex);
  return m_log;
}

std::size_t FakeService::request_count() const {
  std::lock_guard lock(m_mutex);
  return m_log.size();
}

// Counts from the start of the log, not from this call, and returns false on time-out. A request
// is logged before its delay, so this can return while its answer is still held back.
bool FakeService::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, limit, [&] { return m_log.size() >= n; });
}

int FakeService::in_flight() const {
  std::lock_guard lock(m_mutex);
  return m_in_flight;
}

int FakeService::max_in_flight() const {
  std::lock_guard lock(m_mutex);
  return m_max_in_flight;
}

// The text is pasted unquoted into the replies, so it must itself be valid JSON: a quoted string
// or null.
void FakeService::serve_account_and_sync(std::string email_json) {
  std::lock_guard lock(m_mutex);
  m_model = true;
  m_model_email = std::move(email_json);
}

void FakeService::accept_token(const std::string& token) {
  std::lock_guard lock(m_mutex);
  m_tokens.push_back(token);
}

// Returns the new item's position: the third item with a step of 10 gives 30.
long FakeService::add_feed_item(const std::string& item_json) {
  std::lock_guard lock(m_mutex);
  m_feed.push_back(item_json);
  return static_cast<long>(m_feed.size()) * m_feed_step;
}

// Positions are computed from the index, so a new step also moves the items already in the feed.
// The minimum of 1 keeps the division in the pull from dividing by zero.
void FakeService::set_feed_step(long step) {
  std::lock_guard lock(m_mutex);
  m_feed_step = std::max(step, 1L);
}

std::vector<std::string> FakeService::pushed_items() const {
  std::lock_guard lock(m_mutex);
  return m_pushed;
}

// Called with m_mutex held.
bool FakeService::model_answer(const LoggedRequest& request, ScriptedAnswer& answer) {
  using nlohmann::json;
  if (!m_model) return false;
  const std::string& path = request.path;
  const std::string auth = request.header("Authorization");
  const bool authorized = auth.rfind("Bearer ", 0) == 0 &&
                          std::find(m_tokens.begin(), m_tokens.end(), auth.substr(7)) != m_tokens.end();
  const auto unauthorized = [&] { answer = ScriptedAnswer::json(R"({"error":{"message":"unauthorized"}})", 401); };
  // Signing in needs no token: code "abc" yields "tok-abc", which is accepted from then on. A
  // missing or non-string code counts as empty.
  if (path == "/v1/auth/token" && request.method == "POST") {
    json body = json::parse(request.body, nullptr, false);
    const std::string code = body.is_object() && body.value("code", json()).is_string() ? body["code"].get<std::string>() : "";
    const std::string token = "tok-" + code;
    m_tokens.push_back(token);
    answer = ScriptedAnswer::json(R"({"token":)" + json(token).dump() + R"(,"email":)" + m_model_email + "}");
    return true;
  }
  if (path == "/v1/auth/logout" && request.method == "POST") {
    // Removes one entry, so a token added twice stays valid once more. The reply is the same
    // whether or not the token was known.
    if (authorized) m_tokens.erase(std::find(m_tokens.begin(), m_tokens.end(), auth.substr(7)));
    answer = ScriptedAnswer::json("{}");
    return true;
  }
  if (path == "/v1/account" && request.method == "GET") {
    if (!authorized) {
      unauthorized();
    } else {
      answer = ScriptedAnswer::json(R"({"email":)" + m_model_email + R"(,"plan":"test"})");
    }
    return true;
  }
  if (path == "/v1/sync/pull" && request.method == "GET") {
    if (!authorized) return unauthorized(), true;
    long since = 0, limit = 500;
    std::string_view query = request.query;
    while (!query.empty()) {
      auto amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (pair.rfind("since=", 0) == 0) since = std::atol(std::string(pair.substr(6)).c_str());
      if (pair.rfind("limit=", 0) == 0) limit = std::atol(std::string(pair.substr(6)).c_str());
    }
    // The items at positions after `since`: the item at index i sits at (i + 1) × step.
    json items = json::array();
    // Stays at `since` when no item is returned, so an empty page does not move the caller's
    // cursor back.
    long next = since;
    const long size = static_cast<long>(m_feed.size());
    // The division finds the first item after `since`, even between positions: with a step of 10,
    // both 20 and 25 give index 2, the item at 30. For five items, since 10 and limit 2 return
    // those at 20 and 30, with next 30 and more true.
    long index = std::max(since, 0L) / m_feed_step;
    for (; index < size && items.size() < static_cast<size_t>(limit); ++index) {
      items.push_back(json::parse(m_feed[static_cast<size_t>(index)]));
      next = (index + 1) * m_feed_step;
    }
    const bool more = index < size;
    answer = ScriptedAnswer::json(json{{"items", items}, {"next", next}, {"more", more}}.dump());
    return true;
  }
  if (path == "/v1/sync/push" && request.method == "POST") {
    if (!authorized) return unauthorized(), true;
    json body = json::parse(request.body, nullptr, false);
    json results = json::array();
    if (body.is_object() && body.value("items", json()).is_array()) {
      for (const auto& item : body["items"]) {
        m_pushed.push_back(item.dump());
        // A pushed item joins the feed too, so later pulls return it. Its `seq` is computed after
        // the append and is therefore its own feed position.
        m_feed.push_back(item.dump());
        results.push_back({{"id", item.value("id", "")}, {"kind", item.value("kind", "")}, {"accepted", true},
                           {"seq", static_cast<long>(m_feed.size()) * m_feed_step}});
      }
    }
    answer = ScriptedAnswer::json(json{{"items", results}}.dump());
    return true;
  }
  return false;
}

// Needs `m_mutex` held. A queued reply is moved out, while the default is copied and can serve
// again.
ScriptedAnswer FakeService::next_answer(const std::string& path) {
  auto it = m_queues.find(path);
  if (it == m_queues.end() || it->second.empty()) return m_default;
  ScriptedAnswer a = std::move(it->second.front());
  it->second.pop_front();
  return a;
}

void FakeService::answer(const LoggedRequest& logged, void* response) {
  auto& res = *static_cast<httplib::Response*>(response);
  ScriptedAnswer a;
  // Copied under the lock and called outside it, so an observer may call this object's locking
  // methods without deadlock.
  std::function<void(const LoggedRequest&)> observer;
  {
    std::lock_guard lock(m_mutex);
    // A queued reply goes before the model, so a test can script a failure for one request and
    // have the model answer the next.
    auto queued = m_queues.find(logged.path);
    if ((queued == m_queues.end() || queued->second.empty()) && model_answer(logged, a)) {
      // answered by the working model
    } else {
      a = next_answer(logged.path);
    }
    observer = m_observer;
    m_log.push_back(logged);
    ++m_in_flight;
    if (m_in_flight > m_max_in_flight) m_max_in_flight = m_in_flight;
  }
  m_changed.notify_all();
  if (observer) observer(logged);
  // The hook gets this request's own copy and runs before the delay and the response are set, so
  // it can change the delay, status, headers or body without touching the default.
  if (a.on_request) a.on_request(logged, a);
  if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
  res.status = a.status;
  for (const auto& [name, value] : a.headers) res.set_header(name, value);
  res.set_content(a.body, a.content_type);
  {
    std::lock_guard lock(m_mutex);
    // The count drops once the response is filled in, before the server sends it.
    --m_in_flight;
  }
  m_changed.notify_all();
}

}  // namespace sorvalen::testing
