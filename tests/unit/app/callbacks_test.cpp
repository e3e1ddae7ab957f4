#include "app/callbacks.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/startup.h"
#include "base/events.h"
#include "base/http.h"
#include "fake_service/fake_service.h"
#include "platform/fake/fake_opener.h"
#include "platform/fake/fake_shell.h"
#include "support/temp_home.h"

namespace sorvalen::app {
namespace {

using sorvalen::testing::FakeService;

// The app state over a temporary HOME with the fake service as a working
// account service; spawned completion tasks run inline and are counted.
class CallbacksTest : public sorvalen::testing::HomeTest {
 protected:
  CallbacksTest() {
    ::setenv("SORVALEN_SERVICE_URL", service.url().c_str(), 1);
    base::http::set_client(nullptr);
    service.serve_account_and_sync(R"("ana@example.com")");
    state.config = std::make_shared<config::Config>();
    state.opener = opener;
    state.spawn = [this](std::function<void()> task) {
      ++spawned;
      task();
    };
    state.show_main_window = [this] { ++shown; };
    events::set_emitter([this](std::string_view name, const nlohmann::json& payload, events::Target) {
      emitted.push_back(std::string(name) + " " + payload.dump());
    });
  }
  ~CallbacksTest() override {
    events::set_emitter(nullptr);
    ::unsetenv("SORVALEN_SERVICE_URL");
  }
  std::string start_sign_in() {
    EXPECT_TRUE(account::sign_in(state.sign_in, *opener));
    return state.sign_in.pending().value().state;
  }
  std::size_t token_requests() const {
    std::size_t n = 0;
    for (const auto& r : service.requests()) n += r.path == "/v1/auth/token";
    return n;
  }

  FakeService service;
  AppState state;
  std::shared_ptr<platform::fake::FakeOpener> opener = std::make_shared<platform::fake::FakeOpener>();
  std::vector<std::string> emitted;
  int spawned = 0;
  int shown = 0;
};

TEST_F(CallbacksTest, DeepLinkPayloads) {
  struct Case {
    std::string payload;
    int tasks;  // completion tasks started
  } cases[] = {
      {R"(["sorvalen://auth?code=1&state=x"])", 1},
      {R"(  ["sorvalen://auth?code=1", "https://example.com/"]  )", 2},  // each URL is checked by its task
      {R"([])", 0},
      {R"(["sorvalen://auth?code=1", "not a url"])", 0},  // one bad URL drops the whole event
      {R"(["sorvalen://auth?code=1", 5])", 0},
      {R"("sorvalen://auth?code=1")", 0},
      {R"(["sorvalen://auth?code=1"] x)", 0},
      {R"({"url":"sorvalen://auth"})", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    spawned = 0;
    on_deep_link(state, c.payload);
    EXPECT_EQ(spawned, c.tasks) << c.payload;
  }
}

TEST_F(CallbacksTest, DeepLinkSignsInOnceAndIgnoresOtherRedirects) {
  const std::string state_value = start_sign_in();
  // Wrong scheme, host in capitals, another host: dropped by the completion without a trace.
  on_deep_link(state, R"(["sorvelan://auth?code=1&state=)" + state_value + R"(", "sorvalen://Auth?code=1&state=)" +
                          state_value + R"(", "sorvalen://login?code=1&state=)" + state_value + R"("])");
  EXPECT_EQ(spawned, 3);
  EXPECT_EQ(shown, 0);
  EXPECT_TRUE(emitted.empty());
  EXPECT_TRUE(state.sign_in.pending().has_value());

  // No state: the mismatch, the sign-in stays pending.
  on_deep_link(state, R"(["sorvalen://auth?code=1"])");
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0], R"(account:error "O link de login não é deste pedido. Clique em Entrar de novo.")");
  EXPECT_EQ(token_requests(), 0u);

  on_deep_link(state, R"(["sorvalen://auth?code=abc&state=)" + state_value + R"("])");
  EXPECT_EQ(emitted.back(), R"(account:changed {"email":"ana@example.com"})");
  EXPECT_EQ(state.config->get("account", "token").value(), "tok-abc");
  EXPECT_EQ(shown, 2);

  // The same redirect again: no pending sign-in, no second exchange.
  on_deep_link(state, R"(["sorvalen://auth?code=abc&state=)" + state_value + R"("])");
  EXPECT_EQ(emitted.back(), R"(account:error "Nenhum login em andamento. Clique em Entrar de novo.")");
  EXPECT_EQ(token_requests(), 1u);
}

TEST_F(CallbacksTest, LaunchArgumentsRouteEveryDeepLink) {
  EXPECT_TRUE(is_deep_link_argument("sorvalen://auth?x"));
  EXPECT_TRUE(is_deep_link_argument("SorValen:x"));
  EXPECT_FALSE(is_deep_link_argument("sorvalen"));
  EXPECT_FALSE(is_deep_link_argument("/tmp/sorvalen://auth"));
  EXPECT_FALSE(is_deep_link_argument("sorvalen-audio://x"));

  const std::string state_value = start_sign_in();
  // The program path is never a link; a bad argument does not drop the good one.
  route_deep_link_arguments(state, {"sorvalen://auth?code=zz&state=" + state_value, "sorvalen:// bad",
                                    "--other", "sorvalen://auth?code=q&state=" + state_value});
  EXPECT_EQ(spawned, 1);
  EXPECT_EQ(state.config->get("account", "token").value(), "tok-q");

  // A second launch hands its deep link over and shows the main window.
  const std::string again = start_sign_in();
  spawned = 0;
  on_second_instance(state, {"/usr/bin/sorvalen", "sorvalen://auth?code=r&state=" + again}, "/tmp");
  EXPECT_EQ(spawned, 1);
  EXPECT_EQ(state.config->get("account", "token").value(), "tok-r");
  EXPECT_EQ(state.pending_package.take(), std::nullopt);
}

TEST_F(CallbacksTest, WindowAndRunEvents) {
  platform::fake::FakeShell shell;
  EXPECT_FALSE(on_window_event(shell, "main"));
  EXPECT_EQ(shell.requests, (std::vector<std::string>{"save", "hide main"}));
  shell.requests.clear();
  for (std::string_view label : {"widget", "callprompt", "Main"}) EXPECT_TRUE(on_window_event(shell, label)) << label;
  EXPECT_TRUE(shell.requests.empty());

  for (RunEvent e : {RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit, RunEvent::Other}) on_run_event(state, e);
  EXPECT_EQ(shown, 0);
  on_run_event(state, RunEvent::Reopen);
  EXPECT_EQ(shown, 1);
}

}  // namespace
}  // namespace sorvalen::app
