#include "mcp/search.h"

#include <gtest/gtest.h>

namespace sorvalen::mcp::tools {
namespace {

using namespace std::chrono;

TEST(McpSearch, FoldingTable) {
  struct Case {
    std::string text, folded;
  };
  const Case cases[] = {
      {"ÁGUA Ação PRÉ-VENDA Über", "agua acao pre-venda uber"},
      {"Ñandú, Øresund, Åsa", "ñandu, øresund, åsa"},
      {"\u1E9E", "ß"},                        // capital sharp s lowers to ß, which stays
      {"\u0130stanbul", "i\u0307stanbul"},  // İ: full mapping, i and a combining dot
      {"cafe\u0301s", "cafe\u0301s"},        // decomposed: the mark stays
      {"ÇÉ×Þ", "ce×þ"},
      {"ΣΑΣ", "σασ"},                         // no final-sigma context
      {"\xff", "\uFFFD"},                     // ill-formed UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(fold_text(c.text), c.folded) << c.text;

  auto groups = keyword_groups({"cafe"});
  EXPECT_TRUE(group_matches(groups[0], fold_text("cafe\u0301s")));
  EXPECT_FALSE(group_matches(keyword_groups({"cafes"})[0], fold_text("cafe\u0301s")));
}

TEST(McpSearch, KeywordGroups) {
  auto groups = keyword_groups({"", "   ", "Reunião  de \u3000 Vendas"});
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0], (KeywordGroup{"reuniao", "de", "vendas"}));
  auto price = keyword_groups({"preco final"});
  EXPECT_TRUE(group_matches(price[0], fold_text("finalmente os PREÇOS")));
  EXPECT_FALSE(group_matches(price[0], fold_text("preço")));
  EXPECT_EQ(score(keyword_groups({"acao", "acao", "zzz"}), fold_text("a negociação")), 2u);
}

// The quick look before parsing stands for the fold one character at a
// time: a character whose fold holds printable ASCII must stand as exactly
// that one byte, or a search could skip a file that matches.
TEST(McpSearch, SkeletonStandsForEveryCharactersFold) {
  auto anchor_char = [](unsigned char c) { return c > 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '/'; };
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string utf8;
    if (c < 0x800) {
      utf8 = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
      utf8 = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
              static_cast<char>(0x80 | (c & 0x3F))};
    } else {
      utf8 = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
              static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    }
    std::string ascii;
    for (unsigned char b : fold_text(utf8))
      if (anchor_char(b)) ascii += static_cast<char>(b);
    if (ascii.empty()) continue;
    ASSERT_EQ(ascii.size(), 1u) << std::hex << static_cast<unsigned>(c);
    ASSERT_EQ(raw_skeleton(utf8), ascii) << std::hex << static_cast<unsigned>(c);
  }
  EXPECT_EQ(raw_skeleton("AÇÃO \"Zé\" 12"), "acao \"ze\" 12");
}

TEST(McpSearch, RawPrefilterTable) {
  struct Case {
    std::vector<std::string> keywords;
    std::string raw;  // a transcript file's bytes
    bool may_match;
  };
  const std::string file = R"([{"start": 1.0, "end": 2.0, "speaker": "Você", "text": "TEXT"}])";
  auto with = [&](const std::string& text) { return file.substr(0, file.find("TEXT")) + text + "\"}]"; };
  const Case cases[] = {
      {{"orçamentária"}, with("O ORÇAMENTÁRIA subiu"), true},
      // A fuzzing finding: the upper-case accented word ends the text, in a file of whole-number times.
      {{"orçamentária"},
       "[{\"start\": 1, \"end\": 2, \"speaker\": \"Você\", \"channel\": \"voce\", \"text\": \"O ORÇAMENTÁRIA\"}]\n",
       true},
      {{"ORCAMENTARIA"}, with("a orçamentária"), true},
      {{"orcamentaria"}, with("orçamento"), false},
      {{"zimbrofax"}, with("um Zimbrofax."), true},
      {{"zimbrofax"}, with("um Zimbro fax"), false},
      {{"zimbrofax"}, with("zimbrofa"), false},        // the probe near the end of the file
      {{"zimbrofax"}, with("imbrofax"), false},        // and near the start of an anchor
      {{"zimbrofax"}, with("zimbrof\\u0061x"), true},  // an escape: always parsed
      {{"zimbrofax"}, with("ZIMBRÓFAX"), true},        // the letter after the probes in another form
      {{"zimbrofax"}, with("zimbrafax"), false},
      {{"bri"}, with("BR\u0130"), true},
      {{"bk"}, with("B\u212A"), true},
      {{"kw"}, with("\u212Aw"), true},                 // the Kelvin sign folds to k
      {{"dik"}, with("D\u0130K"), true},               // İ folds to i and a combining dot
      {{"é dito"}, with("\u00c9 DITO"), true},
      {{"é dito"}, with("É dita"), false},
      {{"café", "nada"}, with("CAFÉ e nada"), true},   // every word of a group
      {{"café nada"}, with("CAFÉ e nad"), false},
      {{"xyz", "cafe"}, with("Café"), true},           // any group
      {{"ação"}, with("AÇÃO"), true},                  // no plain letter: read through the skeleton
      {{"ação"}, with("acaso"), false},
      {{"日本"}, with("nada"), true},                  // no ASCII at all: always parsed
      {{"a\"b"}, with("a\\\"b"), true},                // quotes are escaped in the file
      {{"tchau"}, "[]", false},
      {{"sp"}, file, true},                            // keys count too: a false alarm is only slower
  };
  for (const auto& c : cases) {
    const RawPrefilter prefilter(keyword_groups(c.keywords));
    EXPECT_EQ(prefilter.may_match(c.raw), c.may_match) << c.keywords[0] << " in " << c.raw;
    // The same bytes with room after them, so they are read sixteen at a time.
    EXPECT_EQ(prefilter.may_match(c.raw + std::string(40, '\n')), c.may_match) << c.keywords[0] << " in " << c.raw;
  }
}

TEST(McpSearch, DateBoundTable) {
  struct Case {
    std::optional<std::string> text;
    std::string outcome;  // "none", a date, or the error text
  };
  const Case cases[] = {
      {std::nullopt, "none"},
      {"", "none"},
      {"  \t", "none"},
      {"2024-03-05", "2024-03-05"},
      {"2024-03-05T14:00", "2024-03-05"},
      {"2025-03-14T10:00:00Z", "2025-03-14"},
      {"2024-03-05 ", "2024-03-05"},
      {"2024-03-05é", "2024-03-05"},
      {" 2024-03-05", "Invalid date ' 2024-03-05'. Use YYYY-MM-DD."},
      {"14/03/2025", "Invalid date '14/03/2025'. Use YYYY-MM-DD."},
      {"2025-02-30", "Invalid date '2025-02-30'. Use YYYY-MM-DD."},
      {"2024-02-29", "2024-02-29"},
      {"2024-0305", "Invalid date '2024-0305'. Use YYYY-MM-DD."},
  };
  for (const auto& c : cases) {
    auto bound = date_bound(c.text);
    std::string got;
    if (!bound) got = bound.error().message();
    else if (!*bound) got = "none";
    else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>((*bound)->year()),
                    static_cast<unsigned>((*bound)->month()), static_cast<unsigned>((*bound)->day()));
      got = buf;
    }
    EXPECT_EQ(got, c.outcome) << c.text.value_or("(absent)");
  }
}

TEST(McpSearch, TimeRangeTable) {
  const Date monday{year(2026), December, day(14)};
  const Date sunday{year(2026), December, day(20)};
  struct Case {
    Date today;
    TimeRange range;
    std::optional<Date> from, to;
  };
  const Case cases[] = {
      {monday, TimeRange::Today, monday, monday},
      {monday, TimeRange::Last7Days, Date{year(2026), December, day(8)}, monday},
      {monday, TimeRange::Last30Days, Date{year(2026), November, day(15)}, monday},
      {monday, TimeRange::ThisWeek, monday, monday},
      {monday, TimeRange::LastWeek, Date{year(2026), December, day(7)}, Date{year(2026), December, day(13)}},
      {sunday, TimeRange::ThisWeek, monday, sunday},
      {sunday, TimeRange::LastWeek, Date{year(2026), December, day(7)}, Date{year(2026), December, day(13)}},
      {sunday, TimeRange::All, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto [from, to] = time_range_bounds(c.range, c.today);
    EXPECT_EQ(from, c.from) << static_cast<int>(c.range) << " " << static_cast<unsigned>(c.today.day());
    EXPECT_EQ(to, c.to) << static_cast<int>(c.range) << " " << static_cast<unsigned>(c.today.day());
  }
}

TEST(McpSearch, SessionIdTimes) {
  auto long_form = parse_session_id_time("20250314-093012-345");
  ASSERT_TRUE(long_form);
  EXPECT_EQ(long_form->date, (Date{year(2025), March, day(14)}));
  EXPECT_EQ(long_form->hour, 9);
  EXPECT_EQ(long_form->minute, 30);
  EXPECT_TRUE(parse_session_id_time("20250314-093012"));
  for (const char* bad : {"20250230-093012-345", "20250314-253012", "20250314-093012-34", "fld-20250314-093012-345"})
    EXPECT_FALSE(parse_session_id_time(bad)) << bad;
}

}  // namespace
}  // namespace sorvalen::mcp::tools
