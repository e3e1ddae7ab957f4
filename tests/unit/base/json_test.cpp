/*
 * Pins down the JSON layer from text to typed values and back: strict parsing, the two writers,
 * the scalar and enumeration decoders, and the field reader for structs. Most cases are tables run
 * through one loop, where an empty error or a present index marks input that must succeed. Error
 * texts are compared word for word in the decoder tests, so rewording a message means changing the
 * tables too. The struct cases go through Sample and read_sample, which chain the decoders as a
 * caller would.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace sorvalen {
namespace {

using json::Value;

TEST(JsonParse, RefusesWhatAStoredFileMustNotHold) {
  struct Case {
    std::string text;
    std::string error_part;  // empty: must parse
  };
  // Nesting is bounded at 128 levels: 128 brackets parse and 129 do not. 1e400 is refused because
  // it exceeds the largest double, about 1.8e308, instead of turning into infinity.
  const Case cases[] = {
      {R"({"a":1,"b":{"c":[1,2]}})", ""},
      {" \n[1, 2.5, \"x\", null, true]\n ", ""},
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {R"({"x":{"k":1,"k":2}})", "duplicate field `k`"},
      {"\xEF\xBB\xBF{}", "byte-order mark"},
      {"{\"a\":\"\xC3\x28\"}", "UTF-8"},
      {"{\"a\":\"\xED\xA0\x80\"}", "UTF-8"},  // encoded surrogate
      {R"({"a":"\ud800"})", "surrogate"},
      {"{} {}", "syntax error"},
      {"", "syntax error"},
      {"{\"a\":1,}", "syntax error"},
      {"// c\n{}", "syntax error"},
      {"[1e400]", "number overflow"},
      {std::string(128, '[') + std::string(128, ']'), ""},
      {std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto got = json::parse_strict(c.text);
    if (c.error_part.empty()) {
      EXPECT_TRUE(got) << c.text << ": " << got.error().full();
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_NE(got.error().full().find(c.error_part), std::string::npos)
          << c.text << " -> " << got.error().full();
      // The JSON library's own exception prefix must not reach the message.
      EXPECT_EQ(got.error().full().find("[json.exception"), std::string::npos) << got.error().full();
    }
  }
  // The table looks for a part of the text only; here the whole message is fixed, with nothing
  // before or after it.
  EXPECT_EQ(json::parse_strict(R"({"id":"a","id":"b"})").error().full(), "duplicate field `id`");
}

// The later value replaces the earlier one whole: k ends as {"z":2} with no trace of 1. The output
// starts with j because generic objects are written in key order, not in the order read.
TEST(JsonParse, KeepLastTakesTheLaterValue) {
  auto got = json::parse_strict(R"({"k":1,"j":[],"k":{"z":2}})", json::DuplicateKeys::KeepLast);
  ASSERT_TRUE(got);
  EXPECT_EQ(json::compact(*got), R"({"j":[],"k":{"z":2}})");
}

// The kind follows the spelling: 8080 is an integer and 8080.0 a float, though they are equal.
// 18446744073709551615 is 2^64-1, which fits only the unsigned kind.
TEST(JsonParse, NumbersKeepTheirKind) {
  auto parsed = json::parse_strict(R"([8080, 8080.0, -3, 18446744073709551615])");
  ASSERT_TRUE(parsed);
  const Value& v = *parsed;
  EXPECT_TRUE(v[0].is_number_unsigned());
  EXPECT_TRUE(v[1].is_number_float());
  EXPECT_TRUE(v[2].is_number_integer());
  EXPECT_TRUE(v[3].is_number_unsigned());
  EXPECT_EQ(json::compact(v).substr(0, 33), "[8080,8080.0,-3,18446744073709551");
}

TEST(JsonWrite, PrettyAndCompactForms) {
  Value generic = {{"zeta", 1}, {"alpha", {{"b", nullptr}, {"a", Value::array({1.5, 2.0})}}}, {"Beta", "ç"}};
  // Byte order: upper case before lower case; no final line feed; UTF-8 kept.
  EXPECT_EQ(json::pretty(generic),
            "{\n  \"Beta\": \"ç\",\n  \"alpha\": {\n    \"a\": [\n      1.5,\n      2.0\n    ],\n"
            "    \"b\": null\n  },\n  \"zeta\": 1\n}");
  EXPECT_EQ(json::compact(generic), R"({"Beta":"ç","alpha":{"a":[1.5,2.0],"b":null},"zeta":1})");

  // Ordered keeps the order of insertion, so zeta stays first; to_generic gives that up and sorts
  // by key.
  json::Ordered ordered;
  ordered["zeta"] = 0.1;
  // JSON has no spelling for NaN or infinity, so both are written as null.
  ordered["alpha"] = std::numeric_limits<double>::quiet_NaN();
  ordered["mid"] = std::numeric_limits<double>::infinity();
  ordered["t"] = 1773480605.123;
  ordered["e"] = Value::object();
  EXPECT_EQ(json::compact(ordered), R"({"zeta":0.1,"alpha":null,"mid":null,"t":1773480605.123,"e":{}})");
  EXPECT_EQ(json::compact(json::to_generic(ordered)),
            R"({"alpha":null,"e":{},"mid":null,"t":1773480605.123,"zeta":0.1})");
  EXPECT_EQ(json::pretty(Value::object()), "{}");
  EXPECT_EQ(json::compact(Value("tab\t\x01\"\\/")), R"("tab\t\u0001\"\\/")");
}

TEST(JsonWrite, FloatsReadBackExactly) {
  // The list takes in the smallest subnormal and the largest finite double. 100.0 must be written
  // with its fraction, since a bare 100 would read back as an integer.
  for (double d : {0.1, 1.0 / 3.0, 1773480605.1234567, 5e-324, 1.7976931348623157e308, -0.0, 100.0}) {
    auto text = json::compact(Value(d));
    auto back = json::parse_strict(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->get<double>(), d) << text;
    EXPECT_TRUE(back->is_number_float()) << text;
  }
}

// A float target accepts an integer, but an integer target refuses a float even when it is whole,
// as 8080.0 is. A wrong kind is an "invalid type"; a right kind outside the range, such as -1 for
// u64, is an "invalid value".
TEST(JsonDecode, ScalarDecodersAndTheirErrors) {
  EXPECT_EQ(*json::as_f64(Value(5)), 5.0);
  EXPECT_EQ(*json::as_u64(Value(65535)), 65535u);
  EXPECT_EQ(*json::as_i64(Value(-2)), -2);
  EXPECT_EQ(json::as_f64(Value(nullptr)).error().full(), "invalid type: null, expected f64");
  EXPECT_EQ(json::as_u64(Value(8080.0)).error().full(), "invalid type: floating point `8080.0`, expected u64");
  EXPECT_EQ(json::as_u64(Value(-1)).error().full(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(json::as_bool(Value("no")).error().full(), "invalid type: string \"no\", expected a boolean");
  EXPECT_EQ(json::as_string(Value::array()).error().full(), "invalid type: sequence, expected a string");
  EXPECT_EQ(json::as_i64(Value(std::numeric_limits<std::uint64_t>::max())).error().full(),
            "invalid value: integer `18446744073709551615`, expected i64");
}

TEST(JsonDecode, EnumerationForms) {
  const std::initializer_list<std::string_view> names = {"auto", "pt", "en"};
  struct Case {
    std::string text;
    std::optional<std::size_t> index;
    std::string error;
  };
  // A variant is either a bare string or a map with that one key and null as its value. The result
  // is the position in names, so "pt" gives 1. Matching is case-sensitive, and a map with a
  // payload or a second key is refused as a map.
  const Case cases[] = {
      {R"("pt")", 1, ""},
      {R"({"en":null})", 2, ""},
      {R"("PT")", std::nullopt, "unknown variant `PT`, expected one of `auto`, `pt`, `en`"},
      {R"({"en":1})", std::nullopt, "invalid type: map, expected enum Language"},
      {R"({"en":null,"pt":null})", std::nullopt, "invalid type: map, expected enum Language"},
      {R"(3)", std::nullopt, "invalid type: integer `3`, expected enum Language"},
  };
  for (const auto& c : cases) {
    auto got = json::enum_index(*json::parse_strict(c.text), "Language", names);
    if (c.index) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.index);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().full(), c.error);
    }
  }
}

struct Sample {
  std::string id;
  std::optional<double> at;
  double amount = 0;
};

// Reads a Sample from a map or an array. The order of the names given to open is also the order of
// array positions: ["a", 1, 2] gives id "a", at 1 and amount 2. Names and positions must therefore
// change together.
Result<Sample> read_sample(const Value& v) {
  auto f = SV_TRY(json::Fields::open(v, "Sample", {"id", "at", "amount"}));
  Sample s;
  s.id = SV_TRY(f.required("id", json::as_string));
  s.at = SV_TRY(f.optional("at", json::as_f64));
  // The default stands in for an absent field only. An explicit null reaches as_f64 and fails,
  // whereas optional turns null into nullopt.
  s.amount = SV_TRY(f.defaulted("amount", json::as_f64, 0.0));
  return s;
}

TEST(JsonFields, RequiredOptionalDefaultedAndArrayForm) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
    std::string id;
    std::optional<double> at;
    double amount;
  };
  // Unknown keys such as extra are ignored in a map, but a fourth array element is an error. A
  // short array leaves its tail absent, so ["a"] works like {"id":"a"}; an empty one reports its
  // length, not a missing id.
  const Case cases[] = {
      {R"({"id":"a"})", "", "a", std::nullopt, 0},
      {R"({"id":"a","at":null,"amount":3,"extra":[1]})", "", "a", std::nullopt, 3},
      {R"({"id":"a","at":2.5})", "", "a", 2.5, 0},
      {R"({"at":2.5})", "missing field `id`", "", std::nullopt, 0},
      {R"({"id":null})", "field `id`: invalid type: null, expected a string", "", std::nullopt, 0},
      {R"({"id":"a","amount":null})", "field `amount`: invalid type: null, expected f64", "", std::nullopt, 0},
      {R"({"id":"a","at":"x"})", "field `at`: invalid type: string \"x\", expected f64", "", std::nullopt, 0},
      {R"(["a", 1, 2])", "", "a", 1, 2},
      {R"(["a"])", "", "a", std::nullopt, 0},
      {R"([])", "invalid length 0, expected struct Sample with 3 elements", "", std::nullopt, 0},
      {R"(["a", 1, 2, 3])", "invalid length 4, expected struct Sample with 3 elements", "", std::nullopt, 0},
      {R"("a")", "invalid type: string \"a\", expected struct Sample", "", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto got = read_sample(*json::parse_strict(c.text));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().full();
      EXPECT_EQ(got->id, c.id);
      EXPECT_EQ(got->at, c.at) << c.text;
      EXPECT_EQ(got->amount, c.amount) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().full(), c.error);
    }
  }
}

}  // namespace
}  // namespace sorvalen
