/*
 * Pins the exact text of the desktop entry that handles a URL scheme, and its file name.
 */
#include "platform/url_scheme.h"

#include <gtest/gtest.h>

namespace sorvalen::platform {
namespace {

TEST(UrlSchemeEntry, HandsTheAddressToTheExecutableAsOneQuotedArgument) {
  // %u stays outside the quotes, as field codes are not allowed within a quoted argument.
  EXPECT_EQ(url_handler_entry("sorvalen", "/opt/my apps/sor\"valen"),
            "[Desktop Entry]\nType=Application\nName=Sorvalen\nNoDisplay=true\nTerminal=false\n"
            "Exec=\"/opt/my apps/sor\\\\\"valen\" %u\nMimeType=x-scheme-handler/sorvalen;\n");
  EXPECT_EQ(std::string(kUrlHandlerEntry), "sorvalen-url-handler.desktop");
}

}  // namespace
}  // namespace sorvalen::platform
