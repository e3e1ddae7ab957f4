#include "transcribe/corrections.h"

#include <gtest/gtest.h>

#include "base/paths.h"
#include "support/temp_home.h"

namespace sorvalen::transcribe {
namespace {

TEST(CorrectionsTest, ReplacementTable) {
  struct Case {
    CorrectionsDictionary dictionary;
    std::string text;
    std::string expected;
  };
  std::vector<Case> cases = {
      {{{"deploi", "deploy"}}, "o deploi saiu", "o deploy saiu"},
      {{{"deploi", "deploy"}}, "Deploi feito", "Deploy feito"},
      {{{"deploi", "deploy"}}, "DEPLOI", "DEPLOY"},
      {{{"deploi", "deploy"}}, "deploiing", "deploiing"},
      {{{"deploi", "deploy"}}, "o_deploi e deploi2 e deploi.", "o_deploi e deploi2 e deploy."},
      {{{"a", "b"}}, "A casa", "B casa"},  // one byte: the first-letter rule
      {{{"x", "y"}, {"y", "z"}}, "x", "z"},  // in key order, each on the previous result
      {{{"c++", "C++"}}, "usamos c++ e C++!", "usamos C++ e C++!"},
      {{{"c++", "C++"}}, "c+++ e xc++ e c++_", "C+++ e xc++ e c++_"},
      {{{".net", ".NET"}}, "em .net hoje", "em .NET hoje"},
      {{{"r$", "R$"}}, "custa r$ 10", "custa R$ 10"},
      {{{"1.5", "um e meio"}}, "1.5 e 1x5", "um e meio e 1x5"},  // the full stop is literal
      {{{"a+b", "soma"}}, "a+b aab", "soma aab"},
      {{{"pull request", "PR"}}, "o Pull Request e o pull  request", "o PR e o pull  request"},
      {{{"strasse", "straße"}}, "Strasse, STRASSE, strasse", "Straße, STRASSE, straße"},  // full upper mapping
      {{{"ß", "ss"}}, "ß e aß", "ss e aß"},
      {{{"é", "e"}}, "É é", "E e"},  // two bytes, all upper: upper-cased whole
      {{{"olá", "oi"}}, "OLÁ", "OI"},
      {{{"deploi", ""}}, "Deploi feito", " feito"},
      {{{"", "x"}, {"  ", "y"}, {"a", "b"}}, "a  c", "b  c"},  // empty and blank keys are skipped
      {{{"(", "["}}, "f ( x )", "f [ x )"},
      {{{"\\d", "N"}}, "\\d 5", "N 5"},
      {{{"x", "y"}}, "sem troca \xFF", "sem troca \xFF"},  // untouched text keeps its bytes
      // Matches that only full case folding finds (one character to two and back).
      {{{"strasse", "rua"}}, "na Straße", "na Rua"},
      {{{"ss", "x"}}, "ß", "x"},
      {{{"fim", "fin"}}, "\uFB01m", "fin"},
      {{{"\u03C2", "s"}}, "\u03A3", "S"},
      // A replacement that makes a later wrong text appear.
      {{{"a", "b"}, {"b c", "d"}}, "a c", "d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_corrections(c.text, c.dictionary), c.expected) << c.text;
    EXPECT_EQ(CompiledCorrections(c.dictionary).apply(c.text), c.expected) << c.text;
  }
}

// Where case folding, word edges and the order of pairs meet.
TEST(CorrectionsTest, FoldingAndEdgeTable) {
  struct Case {
    CorrectionsDictionary dictionary;
    std::string text;
    std::string expected;
  };
  std::vector<Case> cases = {
      {{{"ação", "acao"}}, "AÇÃO, ação e Ação", "ACAO, acao e Acao"},
      // A combining mark is part of the word; no normalisation between forms.
      {{{"acao", "ação"}}, "acao\u0301 acao", "acao\u0301 ação"},
      {{{"e\u0301", "e"}}, "E\u0301 \u00E9", "E \u00E9"},
      {{{"\u00E9", "e"}}, "e\u0301 \u00C9", "e\u0301 E"},
      // Digits (any script), connectors and joiners continue a word.
      {{{"v2", "V2"}}, "v2 v22 2v2 v2_ v2\u0663 v2\u200D", "V2 v22 2v2 v2_ v2\u0663 v2\u200D"},
      // Full folding: "ss", "SS", "ẞ", "ß" and "ſs" are one word; Kelvin sign is k.
      {{{"ss", "x"}}, "SS \u1E9E \u017Fs Ss", "X X x X"},
      {{{"\u00DF", "y"}}, "ss SS \u1E9E \u00DF", "y Y Y y"},
      {{{"k", "q"}}, "\u212A k", "Q q"},
      {{{"strasse", "rua"}}, "STRA\u1E9EE", "RUA"},
      {{{"\u1F80", "a"}}, "\u1F88 \u1F00\u03B9 \u1F08\u0399", "a a A"},
      // A match ends on a whole character of the text: "i" is not the start of "İ".
      {{{"i", "j"}}, "\u0130 i", "\u0130 j"},
      {{{"\u0130", "I"}}, "i\u0307 \u0130", "I I"},
      // A single character without case matches only itself.
      {{{"\uFB01", "fi"}}, "FI fi \uFB01", "FI fi fi"},
      {{{"DEPLOI", "deploy"}}, "deploi Deploi", "deploy Deploy"},
      // The first-letter and all-upper rules on replacements that change length.
      {{{"x", "\u01C6"}}, "X x", "\u01C4 \u01C6"},
      {{{"x", "\u00DFa"}}, "X x", "SSa \u00DFa"},
      {{{"x", "\U0001F642"}}, "X x", "\U0001F642 \U0001F642"},
      // Matches do not overlap; adjacent ones all change.
      {{{"aa", "b"}}, "aa aaa aa-aa", "b aaa b-b"},
      {{{"deploi", "deploy"}}, "deploi deploi,deploi", "deploy deploy,deploy"},
      // Overlapping and chained pairs, each on the previous result.
      {{{"a b", "x"}, {"b c", "y"}}, "a b c", "x c"},
      {{{"a", "b"}, {"b", "c"}}, "a b", "c c"},
      {{{"a", "x"}, {"x", "a"}}, "a x", "a a"},
      // Wrong texts inside, around and at the end of one another.
      {{{"ab", "1"}, {"b", "2"}, {"xab", "3"}, {"cxabd", "4"}}, "xab ab b cxabd", "3 1 2 4"},
      {{{"abcd", "1"}, {"bc", "2"}, {"bcx", "3"}}, "abcx bcx bc", "abcx 3 2"},
      {{{"Erro", "a"}, {"erro", "b"}}, "erro ERRO", "a A"},
      // A wrong text that starts with a space looks at the character before the space.
      {{{" x", "y"}}, "a x, a  x", "a x, a y"},
      {{{"\U0001F642", "ok"}}, "a\U0001F642b \U0001F642", "a\U0001F642b ok"},
      // Ill-formed bytes are U+FFFD, a non-word character, in a text that changes.
      {{{"deploi", "deploy"}}, "deploi \xFF", "deploy \uFFFD"},
      {{{"deploi", "deploy"}}, "\xFF" "deploi", "\uFFFD" "deploy"},
      {{{"\xFF", "x"}}, "a \xFE b", "a x b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_corrections(c.text, c.dictionary), c.expected) << c.text;
    EXPECT_EQ(CompiledCorrections(c.dictionary).apply(c.text), c.expected) << c.text;
  }
}

// One compiled dictionary serves many texts, each from its own start.
TEST(CorrectionsTest, CompiledFormIsReusable) {
  CompiledCorrections corrections(CorrectionsDictionary{{"a", "b"}, {"b c", "d"}, {"deploi", "deploy"}});
  EXPECT_EQ(corrections.apply("a c"), "d");
  EXPECT_EQ(corrections.apply("nada aqui"), "nada aqui");
  EXPECT_EQ(corrections.apply("Deploi e a"), "Deploy e b");
  EXPECT_EQ(corrections.apply("a c"), "d");
  EXPECT_TRUE(CompiledCorrections(CorrectionsDictionary{{" ", "x"}}).empty());
}

class CorrectionsFileTest : public sorvalen::testing::HomeTest {};

TEST_F(CorrectionsFileTest, LoadsObjectsOnly) {
  EXPECT_TRUE(load_corrections().empty());  // absent
  struct Case {
    const char* file;
    CorrectionsDictionary expected;
  };
  for (Case c : {Case{R"({"b":"B","a":"A","n":5,"z":null})", {{"a", "A"}, {"b", "B"}}},
                 Case{R"({"k":"1","k":"2"})", {{"k", "2"}}}, Case{"[1,2]", {}}, Case{"not json", {}},
                 Case{"\"text\"", {}}}) {
    ASSERT_TRUE(paths::write_atomic(paths::corrections_file(), c.file));
    EXPECT_EQ(load_corrections(), c.expected) << c.file;
  }
}

}  // namespace
}  // namespace sorvalen::transcribe
