// A shell for tests: no windows; posted work runs at once and every window
// request is recorded in order ("show main", "hide widget", "save", …).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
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
  // Kept until map() says the window is on the screen.
  void when_mapped(std::string_view label, std::function<void()> fn) override {
    log("when mapped " + std::string(label));
    m_when_mapped.emplace_back(std::string(label), std::move(fn));
  }
  // The window reached the screen: runs what waited for it, in order.
  void map(std::string_view label) {
    std::vector<std::pair<std::string, std::function<void()>>> waiting;
    waiting.swap(m_when_mapped);
    for (auto& [l, fn] : waiting) {
      if (l == label) {
        fn();
      } else {
        m_when_mapped.emplace_back(std::move(l), std::move(fn));
      }
    }
  }
  void save_window_state() override { log("save"); }
  void restore_window_state(std::string_view label) override { log("restore " + std::string(label)); }
  int run() override { return 0; }
  void quit(int) override {}

  std::vector<std::string> requests;

 private:
  std::vector<std::pair<std::string, std::function<void()>>> m_when_mapped;
  bool log(std::string entry) {
    requests.push_back(std::move(entry));
    return true;
  }
};

}  // namespace sorvalen::platform::fake
