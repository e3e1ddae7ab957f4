/*
 * Checks that lookup() maps request paths to entries of the table generated from
 * tests/fixtures/assets, with the right content type and the file's exact bytes. The expected
 * bytes are read at run time through fixture_bytes(), so the fixture folder under
 * SORVALEN_SOURCE_DIR has to hold the same files the table was generated from. The last test
 * builds a one-entry table by hand, to cover a table with no index page and data that cannot be
 * decompressed.
 */
#include "app/assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace sorvalen::assets {
const Table& test_fixture_assets();  // generated from tests/fixtures/assets
}

namespace sorvalen::assets {
namespace {

std::string fixture_bytes(const std::string& relative) {
  std::ifstream in(std::string(SORVALEN_SOURCE_DIR) + "/tests/fixtures/assets/" + relative, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AssetsTest, LookupOrderAndContentTypes) {
  struct Case {
    std::string request;
    std::string path;
    std::string type;
  };
  const Case cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/a/b", "/a/b.html", "text/html"},  // key + ".html" before key + "/index.html"
      {"a/b", "/a/b.html", "text/html"},   // the leading "/" is optional
      {"/a/b/index.html", "/a/b/index.html", "text/html"},
      {"/c", "/c/index.html", "text/html"},
      {"/nothing/here", "/index.html", "text/html"},
      {"/sorv.svg", "/sorv.svg", "image/svg+xml"},
      {"/assets/app.js", "/assets/app.js", "text/javascript"},
      {"/assets/font-test.woff2", "/assets/font-test.woff2", "font/woff2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto found = lookup(test_fixture_assets(), c.request);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->path, c.path);
    EXPECT_EQ(found->content_type, c.type);
    // substr(1) drops the leading "/", because fixture_bytes() puts its own before the name.
    EXPECT_EQ(found->bytes, fixture_bytes(c.path.substr(1)));
  }
}

TEST(AssetsTest, FontIsByteIdenticalAfterDecompression) {
  auto font = lookup(test_fixture_assets(), "/assets/font-test.woff2");
  ASSERT_TRUE(font.has_value());
  const std::string original = fixture_bytes("assets/font-test.woff2");
  // A fixture that cannot be opened reads as an empty string, so the size is checked before the
  // bytes are compared.
  ASSERT_GT(original.size(), 3000u);
  EXPECT_EQ(font->bytes, original);  // includes NUL bytes and every byte value
}

TEST(AssetsTest, ContentTypes) {
  EXPECT_EQ(content_type_for("/x.css"), "text/css");
  EXPECT_EQ(content_type_for("/x.woff"), "font/woff");
  EXPECT_EQ(content_type_for("/x.mjs"), "text/javascript");
  EXPECT_EQ(content_type_for("/a.b/file"), "application/octet-stream");
  EXPECT_EQ(content_type_for("/noext"), "application/octet-stream");
}

TEST(AssetsTest, TableWithoutIndexAnswersNothingForUnknownPaths) {
  static const unsigned char kEmpty[] = {0xff, 0xff};  // not a valid stream on purpose
  const Entry entries[] = {{"/x.js", {kEmpty, 2}}};
  Table table(entries, 1);
  // Neither "/y" nor "/index.html" is in this table, so the fallback to the index page finds
  // nothing either.
  EXPECT_FALSE(lookup(table, "/y").has_value());
  EXPECT_FALSE(lookup(table, "/x.js").has_value());  // corrupt data is never served
}

}  // namespace
}  // namespace sorvalen::assets
