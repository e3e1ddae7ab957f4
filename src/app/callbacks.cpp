/*
 * Passes window, run and deep-link events on to the shell and the sign-in code. Links given as
 * program arguments are wrapped as JSON and sent through on_deep_link, so they meet the same
 * checks as links that arrive as a payload. Each accepted URL becomes its own task, run by
 * state.spawn when that is set and otherwise before on_deep_link returns.
 */
#include "app/callbacks.h"

#include <strings.h>

#include "base/http.h"
#include "base/json.h"
#include "transcribe/http.h"

namespace sorvalen::app {

bool on_window_event(platform::Shell& shell, std::string_view label) {
  if (label != platform::kMainWindow) return true;
  shell.save_window_state();
  shell.hide(platform::kMainWindow);
  return false;
}

void on_run_event(AppState& state, RunEvent event) {
  if (event == RunEvent::Reopen && state.show_main_window) state.show_main_window();
}

account::CompletionContext completion_context(AppState& state) {
  account::CompletionContext context;
  // The context borrows pointers into the state, so the state must outlive every task that carries
  // it.
  context.sign_in = &state.sign_in;
  context.config = state.config.get();
  context.focus_main_window = state.show_main_window;
  context.exchange = [](const base::http::Request& request) -> Result<json::Value> {
    auto answer = transcribe::http::send_with_retries(request, *base::http::client(), transcribe::http::real_sleep);
    if (!answer) return fail(std::move(answer).error().error);
    return std::move(*answer);
  };
  return context;
}

void on_deep_link(AppState& state, std::string_view payload) {
  auto parsed = json::parse_strict(payload, json::DuplicateKeys::KeepLast);
  if (!parsed || !parsed->is_array()) return;
  std::vector<std::string> urls;
  for (const auto& element : *parsed) {
    if (!element.is_string()) return;
    std::string url = element.get<std::string>();
    // One bad element drops the whole payload, because no task starts until all elements have
    // passed.
    if (!base::http::parse_url(url)) return;
    urls.push_back(std::move(url));
  }
  for (std::string& url : urls) {
    auto task = [context = completion_context(state), url = std::move(url)] { account::complete_sign_in(context, url); };
    if (state.spawn) {
      state.spawn(std::move(task));
    } else {
      task();
    }
  }
}

bool is_deep_link_argument(std::string_view argument) {
  constexpr std::string_view kPrefix = "sorvalen:";
  // The length check comes first because a string_view need not end in a null; case is ignored, so
  // "SORVALEN:" matches.
  return argument.size() >= kPrefix.size() && ::strncasecmp(argument.data(), kPrefix.data(), kPrefix.size()) == 0;
}

void route_deep_link_arguments(AppState& state, const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!is_deep_link_argument(args[i])) continue;
    // One payload per argument keeps a malformed link from discarding the others.
    on_deep_link(state, json::compact(json::Value::array({args[i]})));
  }
}

}  // namespace sorvalen::app
