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
