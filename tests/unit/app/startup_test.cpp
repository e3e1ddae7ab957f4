#include "app/startup.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/diag.h"
#include "base/events.h"
#include "support/temp_home.h"

namespace sorvalen::app {
namespace {

namespace fs = std::filesystem;

TEST(StartupTest, PackageExtension) {
  struct Case {
    std::string_view path;
    bool package;
  };
  const Case cases[] = {
      {"a.sorv", true},        {"/x/Reunião.SORV", true}, {"a.b.sorv", true},  {"dir/a.sorv/", true},
      {"dir/a.sorv//", true},  {".sorv", false},          {"sorv", false},     {"a.sorvx", false},
      {"a.sor", false},        {"a.sorv/..", false},      {"", false},         {"/", false},
      {"a.sorv.json", false},  {"x/.sorv", false},        {"..sorv", true},
  };
  for (const Case& c : cases) EXPECT_EQ(has_package_extension(c.path), c.package) << c.path;
}

TEST(StartupTest, PackageArgumentTakesTheFirstAfterTheProgram) {
  EXPECT_EQ(package_argument({"/usr/bin/x.sorv"}), std::nullopt);  // the program path is never one
  EXPECT_EQ(package_argument({"sorvalen", "--autostart", "a.sorv", "b.sorv"}), "a.sorv");
  EXPECT_EQ(package_argument({"sorvalen", "notes.sorvx"}), std::nullopt);
  // Deep links are never package paths, whatever their address ends with.
  EXPECT_EQ(package_argument({"sorvalen", "sorvalen://auth?x=a.sorv"}), std::nullopt);
  EXPECT_EQ(package_argument({"sorvalen", "SORVALEN:a.sorv", "b.sorv"}), "b.sorv");
  EXPECT_TRUE(started_at_login({"sorvalen", "x", "--autostart"}));
  EXPECT_FALSE(started_at_login({"sorvalen", "--Autostart", "--autostart=1"}));
}

class SecondInstanceTest : public sorvalen::testing::HomeTest {
 protected:
  SecondInstanceTest() {
    state.show_main_window = [this] { ++shown; };
    events::set_emitter([this](std::string_view name, const nlohmann::json& payload, events::Target target) {
      EXPECT_EQ(target, events::Target::All);
      emitted.emplace_back(std::string(name), payload);
    });
  }
  ~SecondInstanceTest() override { events::set_emitter(nullptr); }

  AppState state;
  int shown = 0;
  std::vector<std::pair<std::string, nlohmann::json>> emitted;
};

TEST_F(SecondInstanceTest, RelativePackagePathIsTakenAgainstTheSecondLaunchFolder) {
  on_second_instance(state, {"sorvalen", "docs/m.sorv", "other.sorv"}, "/home/u/work");
  EXPECT_EQ(state.pending_package.take(), "/home/u/work/docs/m.sorv");
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].first, "package:open-request");
  EXPECT_EQ(emitted[0].second, "/home/u/work/docs/m.sorv");
  EXPECT_EQ(shown, 1);

  on_second_instance(state, {"sorvalen", "/abs/m.SORV"}, "/home/u/work");
  EXPECT_EQ(state.pending_package.take(), "/abs/m.SORV");

  // Without a package the window is still shown and the store stays as it was.
  state.pending_package.store("/kept.sorv");
  on_second_instance(state, {"sorvalen", "notes.sorvx"}, "/w");
  EXPECT_EQ(state.pending_package.take(), "/kept.sorv");
  EXPECT_EQ(shown, 3);
}

// The page gets U+FFFD for bytes that are not UTF-8; the raw path stays behind that text.
TEST_F(SecondInstanceTest, PathBytesThatAreNotUtf8AreReplaced) {
  request_package_open(state, "/tmp/re\xffuni\xc3.sorv");
  EXPECT_EQ(state.pending_package.take(), "/tmp/re\xEF\xBF\xBDuni\xEF\xBF\xBD.sorv");

  // A second launch's relative path in its own folder, both not UTF-8.
  on_second_instance(state, {"sorvalen", "a\xfe.sorv"}, "/home/\xff");
  const auto text = state.pending_package.take();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "/home/\xEF\xBF\xBD/a\xEF\xBF\xBD.sorv");
  EXPECT_EQ(state.pending_package.file_path(*text), "/home/\xff/a\xfe.sorv");
}

TEST_F(SecondInstanceTest, LegacyFolderRename) {
  const fs::path home = this->home.path();
  // Only the old folder: moved whole.
  fs::create_directories(home / ".tambrell" / "notes");
  std::ofstream(home / ".tambrell" / "notes" / "a.json") << "{}";
  migrate_legacy_folder(home);
  EXPECT_FALSE(fs::exists(home / ".tambrell"));
  EXPECT_TRUE(fs::exists(home / ".sorvalen" / "notes" / "a.json"));

  // Both: neither is touched.
  fs::create_directories(home / ".tambrell" / "x");
  migrate_legacy_folder(home);
  EXPECT_TRUE(fs::exists(home / ".tambrell" / "x"));
  EXPECT_FALSE(fs::exists(home / ".sorvalen" / "x"));

  // Neither: nothing is created.
  fs::remove_all(home / ".tambrell");
  fs::remove_all(home / ".sorvalen");
  migrate_legacy_folder(home);
  EXPECT_FALSE(fs::exists(home / ".sorvalen"));
}

TEST_F(SecondInstanceTest, FailedLegacyRenameIsReportedAndStartGoesOn) {
  const fs::path home = this->home.path();
  fs::create_directories(home / ".tambrell");
  std::vector<std::string> lines;
  diag::set_sink([&](std::string_view line) { lines.emplace_back(line); });
  // A dangling link named .sorvalen counts as existing: nothing is moved.
  fs::create_symlink(home / "nowhere", home / ".sorvalen");
  migrate_legacy_folder(home);
  EXPECT_TRUE(fs::exists(home / ".tambrell"));
  EXPECT_TRUE(lines.empty());
  fs::remove(home / ".sorvalen");
  // A read-only home: the rename fails and is reported.
  if (::geteuid() != 0) {
    fs::permissions(home, fs::perms::owner_read | fs::perms::owner_exec);
    migrate_legacy_folder(home);
    fs::permissions(home, fs::perms::owner_all);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[sorvalen] falha ao migrar " + (home / ".tambrell").string() + " para ", 0), 0u);
  }
  diag::set_sink(nullptr);
}

}  // namespace
}  // namespace sorvalen::app
