// Small helpers for store tests: raw session files in the temporary data folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/paths.h"
#include "base/texts.h"
#include "support/temp_home.h"

namespace sorvalen::testing {

inline void put_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A record file as the recorder writes it, with the given state.
inline std::string record_json(std::string_view id, std::string_view state = "done") {
  return std::string("{\n  \"id\": \"") + std::string(id) + "\",\n  \"title\": \"Reunião\",\n  \"state\": \"" +
         std::string(state) + "\",\n  \"started_at\": 1773480605.5\n}";
}

inline void put_record(std::string_view id, std::string_view state = "done") {
  put_file(paths::notes_dir() / (std::string(id) + ".json"), record_json(id, state));
}

// A wall clock that stays at one instant (install with base::set_clock, and
// restore with base::set_clock(nullptr)).
class FixedClock final : public base::Clock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point t) : m_t(t) {}
  std::chrono::system_clock::time_point wall_now() const override { return m_t; }
  std::chrono::steady_clock::time_point steady_now() const override { return {}; }

 private:
  std::chrono::system_clock::time_point m_t;
};

// Switches UI_ENGLISH for one scope.
class Language {
 public:
  explicit Language(bool english) : m_old(UI_ENGLISH.load()) { UI_ENGLISH = english; }
  ~Language() { UI_ENGLISH = m_old; }

 private:
  bool m_old;
};

}  // namespace sorvalen::testing
