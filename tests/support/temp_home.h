// A temporary HOME for one test: the data folder is $HOME/.sorvalen.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace sorvalen::testing {

class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sorvalen-home-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    m_dir = tmpl;
    if (const char* old = std::getenv("HOME")) m_old = old, m_had_old = true;
    ::setenv("HOME", m_dir.c_str(), 1);
  }
  ~TempHome() {
    if (m_had_old) ::setenv("HOME", m_old.c_str(), 1);
    else ::unsetenv("HOME");
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return m_dir; }
  std::filesystem::path data() const { return m_dir / ".sorvalen"; }

 private:
  std::filesystem::path m_dir;
  std::string m_old;
  bool m_had_old = false;
};

// Fixture base: every test gets its own HOME.
class HomeTest : public ::testing::Test {
 protected:
  TempHome home;
};

}  // namespace sorvalen::testing
