// A shell for tests: no windows; posted work runs at once and every window
// request is recorded in order ("show main", "hide widget", "save", …).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"

namespace sorvalen::platform::fake {

class FakeShell final : public Shell {
 public:
  void post(std::function<void()> fn) override { fn(); }
  void emit(std::string_view, const nlohmann::json&, events::Target) override {}
  bool show(std::string_view label) override { return log("show " + std::string(label)); }
  bool hide(std::string_view label) override { return log("hide " + std::string(label)); }
  bool unminimize(std::string_view label) override { return log("unminimize " + std::string(label)); }
  bool focus(std::string_view label) override { return log("focus " + std::string(label)); }
  bool is_visible(std::string_view) const override { return false; }
  void save_window_state() override { log("save"); }
  void restore_window_state(std::string_view label) override { log("restore " + std::string(label)); }
  int run() override { return 0; }
  void quit(int) override {}

  std::vector<std::string> requests;

 private:
  bool log(std::string entry) {
    requests.push_back(std::move(entry));
    return true;
  }
};

}  // namespace sorvalen::platform::fake
