/*
 * Switches the login entry on and off in a temporary home and compares the written desktop file
 * byte for byte.
 */
#include "platform/autostart.h"

#include <gtest/gtest.h>

#include "base/paths.h"
#include "support/temp_home.h"

namespace sorvalen::platform {
namespace {

class AutostartTest : public sorvalen::testing::HomeTest {};

TEST_F(AutostartTest, EntryStartsTheAppWithTheLoginArgument) {
  const auto dir = home.path() / ".config" / "autostart";
  auto autostart = make_xdg_autostart(dir, "/opt/my apps/sor\"valen");
  EXPECT_EQ(autostart->is_enabled(), false);
  ASSERT_TRUE(autostart->set_enabled(true).has_value());
  EXPECT_EQ(autostart->is_enabled(), true);
  // The path's one quote is stored as two backslashes and a quote: Exec quoting puts a backslash
  // before it, and the desktop file's string escaping doubles that backslash.
  EXPECT_EQ(*paths::read_file(dir / "sorvalen.desktop"),
            "[Desktop Entry]\nType=Application\nName=Sorvalen\nExec=\"/opt/my apps/sor\\\\\"valen\" --autostart\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  ASSERT_TRUE(autostart->set_enabled(false).has_value());
  EXPECT_EQ(autostart->is_enabled(), false);
  ASSERT_TRUE(autostart->set_enabled(false).has_value());  // removing twice is fine
}

}  // namespace
}  // namespace sorvalen::platform
