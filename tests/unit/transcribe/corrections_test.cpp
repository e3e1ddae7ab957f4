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
