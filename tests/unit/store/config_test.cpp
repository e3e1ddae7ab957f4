/*
 * Checks how configuration is read, combined and written back, with a temporary home folder for
 * the tests that touch files. yaml_to_json turns config.yaml into a JSON value, merge_json lays
 * patches over it, and Config serves the result as typed section and key lookups. config::load
 * reports a failure to the caller, while load_at_start logs it and continues with the overlay
 * alone. persist_overlay merges a patch into both settings.local.json and the live value, so most
 * of the persistence tests compare the two. The diagnostic sink and the clock are shared by the
 * whole process and have to be reset after use.
 */
#include "store/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/diag.h"
#include "base/paths.h"
#include "store/account.h"
#include "store_fixture.h"
#include "support/temp_home.h"

namespace sorvalen {
namespace {

namespace fs = std::filesystem;
using config::Config;
using json::Value;
using testing::HomeTest;
using testing::FixedClock;

// The mask also keeps the set-user, set-group and sticky bits, so an expected 0700 rules those out
// too. If stat fails, the zeroed struct yields 0 and the caller's comparison fails as well.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Bytes go to disk unchanged, including marks and invalid UTF-8, which several tests rely on. A
// failed write leaves this helper but not the calling test.
void write_raw(const fs::path& p, std::string_view bytes) { ASSERT_TRUE(paths::write_atomic(p, bytes)); }

// The template is written to the user's disk as it stands, so an edit to its text has to be
// matched here on purpose.
TEST(ConfigTemplate, ExactBytes) {
  const std::string_view t = config::kDefaultTemplate;
  // Counts bytes, not characters: each accented letter takes two.
  EXPECT_EQ(t.size(), 1100u);
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 33);
  EXPECT_EQ(t.back(), '\n');
  // Splits at newlines and drops whatever follows the last one. The template ends in a newline, so
  // the 33 lines land at indexes 0 to 32 with nothing lost.
  std::vector<std::string> lines;
  std::string line;
  for (char c : t) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  // These numbers count from one, as an editor shows them, hence the subtraction; the checks below
  // index from zero.
  for (int empty : {4, 8, 12, 23, 29}) EXPECT_EQ(lines[empty - 1], "") << empty;
  // The bytes are spelled out so that an editor saving letters with separate combining accents
  // would fail the test.
  EXPECT_EQ(lines[1], "# sorvalen - configura\xC3\xA7\xC3\xA3o");  // precomposed ç and ã
  EXPECT_EQ(lines[9], "  capture_system: true      # \xC3\xA1udio do sistema = o que os outros falam");
  EXPECT_EQ(lines[10], "  capture_mic: true         # microfone = voc\xC3\xAA");
  EXPECT_EQ(lines[19], "  # Ask \"still in a meeting?\" after this many minutes without speech on any");
  EXPECT_EQ(lines[25], "  # and organize meetings. Listens on 127.0.0.1 only, at http://127.0.0.1:<port>/mcp.");
  EXPECT_EQ(lines[32], "  notes: notes");
}

// Shows which plain words become booleans, nulls or numbers and which stay text. A change in these
// rules silently alters the meaning of files that users already have.
TEST(ConfigYaml, TypingTable) {
  struct Case {
    std::string yaml;
    std::string json_or_error;  // compact JSON, or the error's full text
    bool ok;
  };
  // Worked values: 0o17 is 8 + 7 = 15 and 0x1F is 31, but 017 is decimal 17, and 0b11 and -0x1
  // stay strings. 99999999999999999999 does not fit 64 bits and becomes the double 1e+20; 1e400
  // does not fit a double either and becomes null, as infinities and .nan do. The words no, yes,
  // on, off and y remain text.
  const Case cases[] = {
      {"", "parsear config.yaml: no YAML document", false},
      {"# só comentários\n", "parsear config.yaml: no YAML document", false},
      {"a: 1\n---\nb: 2\n", "parsear config.yaml: more than one YAML document", false},
      {"x: 1\nx: 2\n", "parsear config.yaml: duplicate entry with key \"x\"", false},
      {"s:\n  k: a\n  k: b\n", "parsear config.yaml: duplicate entry with key \"k\"", false},
      {"? [a]\n: 1\n", "converter yaml→json: key must be a string, found a mapping or sequence", false},
      {"{a: 1}: 2\n", "converter yaml→json: key must be a string, found a mapping or sequence", false},
      {"port: \"8080\"\n", R"({"port":"8080"})", true},
      {"port: 8080\n", R"({"port":8080})", true},
      {"port: 8080.0\n", R"({"port":8080.0})", true},
      {"port: 65536\n", R"({"port":65536})", true},
      {"a: no\nb: yes\nc: on\nd: off\ne: y\n", R"({"a":"no","b":"yes","c":"on","d":"off","e":"y"})", true},
      {"a: true\nb: True\nc: TRUE\nd: false\ne: tRUE\n", R"({"a":true,"b":true,"c":true,"d":false,"e":"tRUE"})", true},
      {"a: ~\nb:\nc: null\nd: NULL\ne: nULL\n", R"({"a":null,"b":null,"c":null,"d":null,"e":"nULL"})", true},
      {"a: .nan\nb: .inf\nc: -.Inf\nd: .NaN\n", R"({"a":null,"b":null,"c":null,"d":null})", true},
      {"a: 0o17\nb: 0x1F\nc: 0b11\nd: -0x1\ne: 017\n", R"({"a":15,"b":31,"c":"0b11","d":"-0x1","e":17})", true},
      {"a: -5\nb: +5\nc: 1e3\nd: .5\ne: 1.\nf: 1_000\ng: 1e400\n",
       R"({"a":-5,"b":5,"c":1000.0,"d":0.5,"e":1.0,"f":"1_000","g":null})", true},
      {"a: 99999999999999999999\n", R"({"a":1e+20})", true},
      {"a: 'true'\nb: \"5\"\nc: |\n  x\n  y\nd: !!str 7\n", R"({"a":"true","b":"5","c":"x\ny\n","d":"7"})", true},
      {"a: [1, b, {c: d}]\nb: &r 3\nc: *r\n", R"({"a":[1,"b",{"c":"d"}],"b":3,"c":3})", true},
      {"1: a\ntrue: b\n", R"({"1":"a","true":"b"})", true},
      {"---\n", "null", true},
      {"ms-teams.exe\n", R"("ms-teams.exe")", true},
      // A byte-order mark at the start (as some editors save) is not part of the text.
      {"\xEF\xBB\xBFmcp:\n  enabled: false\naudio:\n  capture_mic: false\n",
       R"({"audio":{"capture_mic":false},"mcp":{"enabled":false}})", true},
      {"\xEF\xBB\xBF---\na: 1\n", R"({"a":1})", true},
      {"\xEF\xBB\xBF", "parsear config.yaml: no YAML document", false},
      {"\xEF\xBB\xBF# só comentários\n", "parsear config.yaml: no YAML document", false},
      {"a: \"\xEF\xBB\xBFx\"\n", "{\"a\":\"\xEF\xBB\xBFx\"}", true},  // inside a value it stays
  };
  for (const auto& c : cases) {
    auto got = config::yaml_to_json(c.yaml);
    if (c.ok) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a successful result.
      ASSERT_TRUE(got) << c.yaml << ": " << got.error().full();
      // Compact output lists keys in sorted order, so "audio" comes before "mcp" although the
      // document has them the other way round.
      EXPECT_EQ(json::compact(*got), c.json_or_error) << c.yaml;
    } else {
      ASSERT_FALSE(got) << c.yaml << " -> " << json::compact(*got);
      EXPECT_EQ(got.error().full(), c.json_or_error) << c.yaml;
    }
  }
  auto syntax = config::yaml_to_json("a: [1\n");
  ASSERT_FALSE(syntax);
  // message() is the outer context alone. The chain's second entry is the parser's own text, which
  // is not fixed here.
  EXPECT_EQ(syntax.error().message(), "parsear config.yaml");
  EXPECT_EQ(syntax.error().chain().size(), 2u);
}

// Documents that must fail, quickly and without crashing, with the stage's
// context: a lone comma (a one-line hand edit), aliases that refer to
// themselves or expand without bound, and runaway nesting.
TEST(ConfigYaml, RefusedDocuments) {
  // Nine levels of nine aliases each: about 380 bytes that would expand to
  // some 387 million values.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x]\n";
  // a is a list of nine scalars, b holds nine aliases of a, and so on to i, which stands for 9^9 =
  // 387,420,489 scalars. The limit has to stop the expansion early, not measure it once it is
  // built.
  for (char level = 'b'; level <= 'i'; ++level) {
    laughs += std::string(1, level) + ": &" + level + " [";
    // level - 1 is an int and cannot be appended to a string, hence the cast back to char. The
    // first item gets no separator.
    for (int i = 0; i < 9; ++i) laughs += std::string(i ? ", " : "") + "*" + static_cast<char>(level - 1);
    laughs += "]\n";
  }
  struct Case {
    std::string yaml;
    std::string error;  // the full text, or only the context when it ends with ":"
  };
  // 65 brackets are one past the limit of 64. In the case with 40 and 30 brackets both parts are
  // within it, but using the alias inside 30 lists puts its 40 levels below them, 70 in all, so
  // depth must be counted through aliases. The 100000 brackets must meet the same limit before the
  // recursion exhausts the stack.
  const Case cases[] = {
      {",", "parsear config.yaml:"},
      {",\n", "parsear config.yaml:"},
      {"a: 1\n,\n", "parsear config.yaml:"},
      {"x: &a [*a]\n", "converter yaml→json: alias *a refers to a node that contains it"},
      {"x: &a {k: [1, *a]}\n", "converter yaml→json: alias *a refers to a node that contains it"},
      {"x: *nowhere\n", "parsear config.yaml: unknown anchor `nowhere`"},
      {laughs, "converter yaml→json: aliases expand to more than 100000 values"},
      {std::string(65, '[') + std::string(65, ']'), "converter yaml→json: nested deeper than 64 levels"},
      {"a: &a " + std::string(40, '[') + std::string(40, ']') + "\nb: " + std::string(30, '[') + "*a" +
           std::string(30, ']') + "\n",
       "converter yaml→json: nested deeper than 64 levels"},
      {std::string(100000, '[') + std::string(100000, ']'), "converter yaml→json: nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    // Cuts the trace to 60 characters, since one document is 200000 bytes long.
    SCOPED_TRACE(c.yaml.substr(0, 60));
    auto got = config::yaml_to_json(c.yaml);
    ASSERT_FALSE(got) << json::compact(*got);
    if (c.error.back() == ':') {
      // The table's trailing colon marks a check of the context alone, so a colon is added to the
      // message before comparing. The chain length then shows that a cause is attached.
      EXPECT_EQ(got.error().message() + ":", c.error);
      EXPECT_EQ(got.error().chain().size(), 2u) << got.error().full();
    } else {
      EXPECT_EQ(got.error().full(), c.error);
    }
  }
  // Within the bounds aliases still expand: 64 levels, and an alias reused.
  auto deep = config::yaml_to_json(std::string(64, '[') + std::string(64, ']'));
  // 64 levels pass where 65 fail above, which fixes the exact edge.
  ASSERT_TRUE(deep) << deep.error().full();
  auto reused = config::yaml_to_json("a: &a {k: [1, 2]}\nb: [*a, *a]\n");
  ASSERT_TRUE(reused) << reused.error().full();
  // The aliased node is written out in full at each use, so the JSON holds three independent
  // copies.
  EXPECT_EQ(json::compact(*reused), R"({"a":{"k":[1,2]},"b":[{"k":[1,2]},{"k":[1,2]}]})");
  // Long scalars are typed without running out of stack.
  auto long_scalars = config::yaml_to_json("a: " + std::string(200000, '1') + "\nb: ." + std::string(200000, '5') +
                                           "\nc: " + std::string(200000, 'x') + "\n");
  ASSERT_TRUE(long_scalars) << long_scalars.error().full();
  EXPECT_TRUE(long_scalars->at("a").is_null());  // beyond a double
  // 200000 fives after the point round to the nearest double; a long fraction loses digits but is
  // still a number.
  EXPECT_EQ(long_scalars->at("b"), Value(0.5555555555555556));
  EXPECT_EQ(long_scalars->at("c").get<std::string>().size(), 200000u);
}

// Two objects are merged key by key at any depth; every other pairing replaces the target with the
// patch. A null in the patch is stored, not treated as a request to delete the key.
TEST(ConfigMerge, Rules) {
  struct Case {
    std::string target, patch, merged;
  };
  // In the first case y goes from 2 to 5 and z is added, while x and b stay because the patch does
  // not mention them. In the second, [9] replaces [1,2,3] whole.
  const Case cases[] = {
      {R"({"a":{"x":1,"y":2},"b":3})", R"({"a":{"y":5,"z":[1]}})", R"({"a":{"x":1,"y":5,"z":[1]},"b":3})"},
      {R"({"a":[1,2,3]})", R"({"a":[9]})", R"({"a":[9]})"},
      {R"({"account":{"token":"t","email":"e"}})", R"({"account":null})", R"({"account":null})"},
      {R"({"account":null})", R"({"account":{"token":"u"}})", R"({"account":{"token":"u"}})"},
      {R"({"a":1})", R"({})", R"({"a":1})"},
      {R"({"a":1})", R"({"b":null})", R"({"a":1,"b":null})"},
      {R"({"a":1})", R"([1])", R"([1])"},
      {R"(5)", R"({"a":{"b":1}})", R"({"a":{"b":1}})"},
  };
  for (const auto& c : cases) {
    // merge_json changes its first argument in place, so the target is parsed anew for each case.
    Value target = *json::parse_strict(c.target);
    config::merge_json(target, *json::parse_strict(c.patch));
    EXPECT_EQ(json::compact(target), c.merged) << c.target << " + " << c.patch;
  }
}

class ConfigTest : public HomeTest {
 protected:
  // Runs even when an ASSERT has left the test early. Without it, a sink that captures the test's
  // local variables, or a fixed clock, would carry over into the next test.
  void TearDown() override {
    base::set_clock(nullptr);
    diag::set_sink({});
  }
  // Records the failure and returns an empty config, so the caller can go on without dereferencing
  // null.
  std::shared_ptr<Config> load_ok() {
    auto c = config::load();
    EXPECT_TRUE(c) << c.error().full();
    return c ? *c : std::make_shared<Config>();
  }
  // The read result is dereferenced unchecked, so the overlay must exist before this is called.
  std::string overlay_text() { return *paths::read_file(home.data() / "settings.local.json"); }
};

TEST_F(ConfigTest, FirstStartWritesTemplateAndFolders) {
  auto c = load_ok();
  EXPECT_EQ(*paths::read_file(home.data() / "config.yaml"), config::kDefaultTemplate);
  // The empty entry stands for the data folder itself.
  for (const char* dir : {"", "notes", "transcripts", "recordings"}) EXPECT_EQ(mode_of(home.data() / dir), 0700u) << dir;
  EXPECT_EQ(mode_of(home.data() / "config.yaml"), 0600u);
  EXPECT_EQ(c->get("transcription", "language"), Value("auto"));
  EXPECT_EQ(c->get("audio", "capture_system"), Value(true));
  EXPECT_EQ(c->get("audio", "capture_mic"), Value(true));
  EXPECT_EQ(c->get("recording", "auto_detect_teams"), Value(false));
  EXPECT_EQ(c->get("recording", "process_name"), Value("ms-teams.exe"));
  EXPECT_EQ(c->get("recording", "auto_stop_on_call_end"), Value(true));
  // Numbers and booleans must arrive typed: the text "5" would not equal Value(5).
  EXPECT_EQ(c->get("recording", "silence_prompt_minutes"), Value(5));
  EXPECT_EQ(c->get("mcp", "enabled"), Value(true));
  EXPECT_EQ(c->get("mcp", "port"), Value(47823));
  EXPECT_EQ(c->get("paths", "notes"), Value("notes"));
  // A key that is not in the template gives no value at all, which differs from a key holding
  // null.
  EXPECT_EQ(c->get("audio", "input_device"), std::nullopt);
  EXPECT_EQ(c->get("account", "token"), std::nullopt);
  EXPECT_EQ(c->transcription_language(), config::TranscriptionLanguage::Auto);
  // A second start leaves a user's file alone.
  write_raw(home.data() / "config.yaml", "transcription:\n  language: en\n");
  EXPECT_EQ(load_ok()->transcription_language(), config::TranscriptionLanguage::En);
  EXPECT_EQ(*paths::read_file(home.data() / "config.yaml"), "transcription:\n  language: en\n");
}

TEST_F(ConfigTest, TemplateIsWrittenOnlyWhenTheFileDoesNotExist) {
  // The data folder must exist before a link can be placed in it; here load is not the one to
  // create it.
  ASSERT_TRUE(paths::create_dirs(home.data()));
  // A dangling link and a folder in the way: the load fails, nothing is replaced.
  fs::create_symlink(home.path() / "elsewhere.yaml", home.data() / "config.yaml");
  // A check that follows links would find no file here and write the template through the link.
  // The link itself has to count as an existing entry.
  auto r = config::load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "config.yaml não encontrado em " + (home.data() / "config.yaml").string());
  EXPECT_TRUE(fs::is_symlink(home.data() / "config.yaml"));
  // Nothing may be created at the link's target either.
  EXPECT_FALSE(fs::exists(home.path() / "elsewhere.yaml"));

  // Removes the link itself, freeing the name for the folder.
  fs::remove(home.data() / "config.yaml");
  fs::create_directory(home.data() / "config.yaml");
  EXPECT_FALSE(config::load());
  EXPECT_TRUE(fs::is_directory(home.data() / "config.yaml"));
}

TEST_F(ConfigTest, LoadFailures) {
  struct Case {
    std::string yaml;
    std::string message;
  };
  // The message names the stage that failed: parsing for bad or multiple documents, conversion for
  // {[a]: 1}, which parses but has a list as its key. Text that is not valid UTF-8 already fails
  // at reading and gets the message for an unreadable file.
  const Case cases[] = {
      {"", "parsear config.yaml"},
      {"a: 1\n---\na: 2\n", "parsear config.yaml"},
      {"a: [1\n", "parsear config.yaml"},
      {"{[a]: 1}\n", "converter yaml→json"},
      {"a: \"\xFF\"\n", "config.yaml não encontrado em " + (home.data() / "config.yaml").string()},
  };
  for (const auto& c : cases) {
    write_raw(home.data() / "config.yaml", c.yaml);
    auto r = config::load();
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_EQ(r.error().message(), c.message) << c.yaml;
    // A file that cannot be used is left byte for byte, so the user can still repair it.
    EXPECT_EQ(*paths::read_file(home.data() / "config.yaml"), c.yaml);
  }
}

// A config.yaml saved with a byte-order mark is the same file without it:
// the user's settings hold (the MCP server stays off) and nothing is logged.
TEST_F(ConfigTest, AByteOrderMarkIsReadAsTheSameFileWithoutIt) {
  const std::string yaml = "mcp:\n  enabled: false\n  port: 9000\naudio:\n  capture_mic: false\n";
  write_raw(home.data() / "config.yaml", "\xEF\xBB\xBF" + yaml);
  std::vector<std::string> lines;
  // The sink refers to the local vector, so it is removed as soon as the call returns and before
  // the lines are examined.
  diag::set_sink([&](std::string_view line) { lines.emplace_back(line); });
  auto c = config::load_at_start();
  diag::set_sink({});
  // A mark taken as text would spoil the first key or the parse, and load_at_start would have
  // logged or lost the settings.
  EXPECT_EQ(lines, std::vector<std::string>{});
  EXPECT_EQ(c->get("mcp", "enabled"), Value(false));
  EXPECT_EQ(c->get("mcp", "port"), Value(9000));
  EXPECT_EQ(c->get("audio", "capture_mic"), Value(false));
  EXPECT_EQ(*paths::read_file(home.data() / "config.yaml"), "\xEF\xBB\xBF" + yaml);  // left as the user saved it

  // The built-in template with a mark reads as the template.
  write_raw(home.data() / "config.yaml", std::string("\xEF\xBB\xBF") + std::string(config::kDefaultTemplate));
  auto marked = load_ok();
  // With the file gone, the next load writes a plain template, and its snapshot is what the marked
  // one is compared with.
  fs::remove(home.data() / "config.yaml");
  EXPECT_EQ(json::compact(marked->snapshot()), json::compact(load_ok()->snapshot()));
}

// A value of an unexpected kind is kept as written; the code that reads it has to cope.
TEST_F(ConfigTest, UserEditedValuesKeepTheirTypes) {
  write_raw(home.data() / "config.yaml",
            "transcription:\n  language: PT\naudio:\n  capture_mic: no\nmcp:\n  port: \"8080\"\n");
  auto c = load_ok();
  // Names are compared with their case, so "PT" is unknown and the language falls back to
  // automatic.
  EXPECT_EQ(c->transcription_language(), config::TranscriptionLanguage::Auto);
  // Unquoted no is text under these YAML rules, so a reader that wants a boolean does not get
  // false here.
  EXPECT_EQ(c->get("audio", "capture_mic"), Value("no"));
  EXPECT_EQ(c->get("mcp", "port"), Value("8080"));
}

TEST_F(ConfigTest, OverlayAtStart) {
  struct Case {
    std::string overlay;
    // The optional tells an absent key (nullopt) from a key that holds null (Value(nullptr)).
    std::optional<Value> input_device;
    std::optional<Value> capture_mic;
  };
  // The first load writes the template, so capture_mic is true wherever the overlay leaves it
  // alone. An overlay that parses to an array or a number replaces everything, so both keys
  // vanish; one that does not parse is ignored and the template's values remain.
  const Case cases[] = {
      {R"({"audio":{"input_device":"USB Mic"}})", Value("USB Mic"), Value(true)},
      {R"({"audio":{"capture_mic":null}})", std::nullopt, Value(nullptr)},
      {R"([1,2])", std::nullopt, std::nullopt},  // not an object: replaces the whole configuration
      {R"(7)", std::nullopt, std::nullopt},
      {R"({"audio":{"input_device":"x"})", std::nullopt, Value(true)},                           // invalid: left out
      {"\xEF\xBB\xBF{\"audio\":{\"input_device\":\"x\"}}", Value("x"), Value(true)},              // one mark: dropped
      {"\xEF\xBB\xBF\xEF\xBB\xBF{\"audio\":{\"input_device\":\"x\"}}", std::nullopt, Value(true)},  // a second: left out
      {R"({"audio":{"input_device":"x","input_device":"y"}})", std::nullopt, Value(true)},       // repeated key
  };
  for (const auto& c : cases) {
    write_raw(home.data() / "settings.local.json", c.overlay);
    auto cfg = load_ok();
    EXPECT_EQ(cfg->get("audio", "input_device"), c.input_device) << c.overlay;
    EXPECT_EQ(cfg->get("audio", "capture_mic"), c.capture_mic) << c.overlay;
  }
}

// Losing the overlay along with a broken config.yaml would sign the user out over a typing
// mistake.
TEST_F(ConfigTest, StartWithBrokenConfigKeepsTheOverlay) {
  write_raw(home.data() / "config.yaml", "a: [1\n");
  write_raw(home.data() / "settings.local.json", R"({"account":{"email":"e@x","token":"tok"}})");
  std::vector<std::string> lines;
  diag::set_sink([&](std::string_view line) { lines.emplace_back(line); });
  auto c = config::load_at_start();
  diag::set_sink({});
  // The line carries just the outer context of the error, and it appears once although loading is
  // tried again.
  EXPECT_EQ(lines, std::vector<std::string>{"[sorvalen] config inicial vazio (parsear config.yaml); usando defaults"});
  EXPECT_EQ(*account::require_token(*c), "tok");
  // The fallback does not fill in the template's values; a missing key stays missing and its
  // reader supplies the default.
  EXPECT_EQ(c->get("mcp", "port"), std::nullopt);
  EXPECT_EQ(*paths::read_file(home.data() / "config.yaml"), "a: [1\n");
  // The folders are needed even when the configuration cannot be used.
  EXPECT_TRUE(fs::is_directory(home.data() / "notes"));

  // A good start writes nothing on standard error.
  fs::remove(home.data() / "config.yaml");
  diag::set_sink([&](std::string_view line) { lines.emplace_back(line); });
  auto good = config::load_at_start();
  diag::set_sink({});
  // The count is still the one line from the broken start, so the second start added nothing.
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(good->get("mcp", "port"), Value(47823));
}

// Whatever makes config.yaml unusable, the start logs it once, tries again
// and goes on with an empty configuration that still holds the overlay.
TEST_F(ConfigTest, StartFallsBackForEveryUnusableConfigYaml) {
  // Builds the same nested aliases as the refusal test: 9^9 scalars if expanded. At start the
  // expansion limit has to lead to the fallback instead of stopping the program.
  auto laughs = [] {
    std::string text = "a: &a [x, x, x, x, x, x, x, x, x]\n";
    for (char level = 'b'; level <= 'i'; ++level) {
      text += std::string(1, level) + ": &" + level + " [";
      for (int i = 0; i < 9; ++i) text += std::string(i ? ", " : "") + "*" + static_cast<char>(level - 1);
      text += "]\n";
    }
    return text;
  };
  struct Case {
    std::string yaml;
    std::string context;
  };
  const Case cases[] = {
      {",", "parsear config.yaml"},
      {"x: &a [*a]\n", "converter yaml→json"},
      {laughs(), "converter yaml→json"},
  };
  write_raw(home.data() / "settings.local.json", R"({"account":{"email":"e@x","token":"tok"}})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    write_raw(home.data() / "config.yaml", c.yaml);
    // A fresh vector for each case, so the comparison also proves that the line is logged exactly
    // once.
    std::vector<std::string> lines;
    diag::set_sink([&](std::string_view line) { lines.emplace_back(line); });
    auto cfg = config::load_at_start();
    diag::set_sink({});
    EXPECT_EQ(lines, std::vector<std::string>{"[sorvalen] config inicial vazio (" + c.context + "); usando defaults"});
    EXPECT_EQ(*account::require_token(*cfg), "tok");
    EXPECT_EQ(cfg->get("mcp", "port"), std::nullopt);
    EXPECT_EQ(*paths::read_file(home.data() / "config.yaml"), c.yaml);
  }
}

// A data folder that already exists with wider bits (made by hand, or renamed
// from the legacy name) is made private at start, its sub-folders too.
TEST_F(ConfigTest, LoadMakesTheDataFolderPrivate) {
  // Permissions are set explicitly because the process's umask narrows what create_directories
  // asks for.
  for (const char* dir : {"", "notes", "transcripts", "recordings", "notes/keep"}) {
    fs::create_directories(home.data() / dir);
    fs::permissions(home.data() / dir, static_cast<fs::perms>(0755));
  }
  fs::permissions(home.data() / "recordings", static_cast<fs::perms>(0777));
  // The returned config is not needed; the change of permissions is what this load is for.
  load_ok();
  for (const char* dir : {"", "notes", "transcripts", "recordings"}) EXPECT_EQ(mode_of(home.data() / dir), 0700u) << dir;
  EXPECT_EQ(mode_of(home.data() / "notes/keep"), 0755u);  // not ours to change

  // Also when config.yaml is broken and the start falls back.
  fs::permissions(home.data(), static_cast<fs::perms>(0755));
  // The bits were already narrowed by the first load, so they are widened again to prove that the
  // fallback path narrows them itself.
  fs::permissions(home.data() / "notes", static_cast<fs::perms>(0750));
  write_raw(home.data() / "config.yaml", ",");
  // The fallback logs one line, which is expected here and discarded.
  diag::set_sink([](std::string_view) {});
  config::load_at_start();
  diag::set_sink({});
  EXPECT_EQ(mode_of(home.data()), 0700u);
  EXPECT_EQ(mode_of(home.data() / "notes"), 0700u);
}

TEST_F(ConfigTest, PersistMergesIntoFileAndLiveValue) {
  auto c = load_ok();
  // Two patches to different sections: the second must keep what the first one wrote.
  ASSERT_TRUE(c->persist_overlay(*json::parse_strict(R"({"account":{"token":"t1","email":"a@b"}})")));
  ASSERT_TRUE(c->persist_overlay(*json::parse_strict(R"({"transcription":{"language":"en"}})")));
  // The overlay holds the patched keys alone, not the template's settings, so later edits to
  // config.yaml still count. Keys are sorted, the indent is two spaces and there is no newline at
  // the end.
  EXPECT_EQ(overlay_text(),
            "{\n  \"account\": {\n    \"email\": \"a@b\",\n    \"token\": \"t1\"\n  },\n"
            "  \"transcription\": {\n    \"language\": \"en\"\n  }\n}");
  // The token is stored in this file, so only the owner may read it.
  EXPECT_EQ(mode_of(home.data() / "settings.local.json"), 0600u);
  EXPECT_EQ(c->transcription_language(), config::TranscriptionLanguage::En);
  EXPECT_EQ(c->get("audio", "capture_mic"), Value(true));  // template keys stay live

  // Sign-out keeps the null; a later sign-in replaces it.
  ASSERT_TRUE(c->persist_overlay(*json::parse_strict(R"({"account":null})")));
  // The section stays as null rather than disappearing, and that null also overrides an account
  // section from config.yaml at the next load.
  EXPECT_EQ(overlay_text(), "{\n  \"account\": null,\n  \"transcription\": {\n    \"language\": \"en\"\n  }\n}");
  EXPECT_EQ(account::require_token(*c).error().full(), "Entre na sua conta sorvalen para transcrever e resumir.");
  // Looking up a key inside a null section gives no value instead of an error.
  EXPECT_EQ(c->get("account", "email"), std::nullopt);
  // Loads from disk again, so this checks the file and not just the live value.
  EXPECT_EQ(load_ok()->get("account", "email"), std::nullopt);
  ASSERT_TRUE(c->persist_overlay(*json::parse_strict(R"({"account":{"token":"t2","email":"c@d"}})")));
  EXPECT_EQ(*account::require_token(*c), "t2");
  EXPECT_EQ(load_ok()->get("account", "email"), Value("c@d"));

  // Arrays are replaced whole.
  ASSERT_TRUE(c->persist_overlay(*json::parse_strict(R"({"x":{"list":[1,2,3]}})")));
  ASSERT_TRUE(c->persist_overlay(*json::parse_strict(R"({"x":{"list":[4]}})")));
  // Joining the arrays would have given [1,2,3,4]; the live value and the file must agree on [4].
  EXPECT_EQ(c->get("x", "list"), *json::parse_strict("[4]"));
  EXPECT_EQ(json::parse_strict(overlay_text())->at("x").at("list"), *json::parse_strict("[4]"));
}

// An overlay saved with a byte-order mark is the same overlay: the user stays
// signed in, and a later setting change keeps the account beside it (the
// file is written back without the mark, nothing set aside).
TEST_F(ConfigTest, AnOverlayWithAByteOrderMarkKeepsTheAccount) {
  write_raw(home.data() / "settings.local.json", "\xEF\xBB\xBF{\"account\":{\"email\":\"e@x\",\"token\":\"tok\"}}");
  std::vector<std::string> lines;
  diag::set_sink([&](std::string_view line) { lines.emplace_back(line); });
  auto c = config::load_at_start();
  // Without the mark being dropped, this overlay would be left out and the user would appear
  // signed out.
  EXPECT_EQ(*account::require_token(*c), "tok");
  // The critical step: if the marked file counted as invalid here, it would be moved aside and the
  // account lost from the new one.
  ASSERT_TRUE(c->persist_overlay(*json::parse_strict(R"({"transcription":{"language":"en"}})")));
  diag::set_sink({});
  EXPECT_EQ(lines, std::vector<std::string>{});
  EXPECT_EQ(overlay_text(),
            "{\n  \"account\": {\n    \"email\": \"e@x\",\n    \"token\": \"tok\"\n  },\n"
            "  \"transcription\": {\n    \"language\": \"en\"\n  }\n}");
  EXPECT_EQ(*account::require_token(*load_ok()), "tok");
  // Searches the data folder for any file that was set aside, whatever its time stamp.
  for (const auto& entry : fs::directory_iterator(home.data()))
    EXPECT_EQ(entry.path().filename().string().find(".invalid-"), std::string::npos) << entry.path();
}

TEST_F(ConfigTest, PersistOnAnEmptyConfig) {
  // Built without a load, so there is no template underneath; saving must work anyway and create
  // the overlay.
  Config c;
  EXPECT_EQ(c.get("mcp", "port"), std::nullopt);
  EXPECT_EQ(c.transcription_language(), config::TranscriptionLanguage::Auto);
  ASSERT_TRUE(c.persist_overlay(*json::parse_strict(R"({"transcription":{"language":{"pt":null}}})")));
  // An object whose single key is the name, with null as its value, means the same as the plain
  // string "pt".
  EXPECT_EQ(c.transcription_language(), config::TranscriptionLanguage::Pt);
  EXPECT_EQ(overlay_text(), "{\n  \"transcription\": {\n    \"language\": {\n      \"pt\": null\n    }\n  }\n}");
}

// An overlay that is not valid JSON is moved aside (kept, and logged) and
// the patch goes into an empty one, so setting changes and sign-in keep
// working; the live value follows the file.
TEST_F(ConfigTest, PersistSetsAnInvalidOverlayAside) {
  auto c = load_ok();
  // The name of the file set aside contains the current time, so a fixed clock makes it
  // predictable.
  base::set_clock(std::make_shared<FixedClock>(std::chrono::system_clock::time_point(std::chrono::seconds(1773480605))));
  std::time_t t = 1773480605;
  // The stamp uses local time; computing it through the same conversion keeps the test independent
  // of the machine's time zone.
  std::tm local{};
  ASSERT_TRUE(::localtime_r(&t, &local));
  // The format yields 8 + 1 + 6 = 15 characters and a terminator, well within 32.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string aside = std::string("settings.local.json.invalid-") + stamp;
  struct Case {
    std::string bytes;
    std::string aside_name;
    std::string cause;
  };
  // The clock stands still, so all three files want the same name: the first gets it plain, the
  // later ones get -1 and -2. An earlier copy is not overwritten, which makes the order of these
  // cases significant.
  const Case cases[] = {
      {R"({"account":{"token":"keep")", aside, "syntax error"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{\"account\":{\"token\":\"keep\"}}", aside + "-1", "unexpected byte-order mark"},
      {R"({"account":{"token":"keep"},"account":{}})", aside + "-2", "duplicate field `account`"},
  };
  int patch = 0;
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.bytes);
    write_raw(home.data() / "settings.local.json", c2.bytes);
    std::vector<std::string> lines;
    diag::set_sink([&](std::string_view line) { lines.emplace_back(line); });
    json::Value value;
    // Indexing a null value creates the nested objects. The number rises with each case, so a
    // stale value from the one before would be noticed.
    value["s"]["n"] = ++patch;
    auto r = c->persist_overlay(value);
    diag::set_sink({});
    ASSERT_TRUE(r) << r.error().full();
    // Only the new patch is in the file; nothing is salvaged from the invalid text, which survives
    // under the other name.
    EXPECT_EQ(overlay_text(), "{\n  \"s\": {\n    \"n\": " + std::to_string(patch) + "\n  }\n}");
    EXPECT_EQ(c->get("s", "n"), Value(patch));
    EXPECT_EQ(*paths::read_file(home.data() / c2.aside_name), c2.bytes);
    // The file set aside may still hold a token, so it stays private as well.
    EXPECT_EQ(mode_of(home.data() / c2.aside_name), 0600u);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[config] settings.local.json inválido (", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c2.cause), std::string::npos) << lines[0];
    // The log names the actual file, suffix included, so the user can find the old settings.
    EXPECT_NE(lines[0].find("); guardado como " + c2.aside_name + ", seguindo com um overlay vazio"), std::string::npos)
        << lines[0];
  }
  // A later sign-in works on the fresh overlay.
  ASSERT_TRUE(c->persist_overlay(*json::parse_strict(R"({"account":{"token":"t","email":"e"}})")));
  EXPECT_EQ(*account::require_token(*c), "t");
  base::set_clock(nullptr);

  // An overlay that cannot be read (a folder in the way) is left alone and the call fails.
  fs::remove(home.data() / "settings.local.json");
  fs::create_directory(home.data() / "settings.local.json");
  auto r = c->persist_overlay(*json::parse_strict(R"({"a":{"b":1}})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "persistir overlay");
  // The write failed, so the patch must not reach the live value either; otherwise the setting
  // would seem saved and be gone after a restart.
  EXPECT_EQ(c->get("a", "b"), std::nullopt);
  EXPECT_TRUE(fs::is_directory(home.data() / "settings.local.json"));
}

// Each save reads, merges and rewrites the whole file. If two of them overlapped, the later write
// would drop the other's key.
TEST_F(ConfigTest, ConcurrentPersistsLoseNoKey) {
  auto c = load_ok();
  constexpr int kThreads = 8, kEach = 10;
  {
    // The threads join when this vector leaves its block, so the file is read after the last save
    // has finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          Value patch;
          // Thread and step make every key unique, for example "k3_7", so a lost update shows up
          // as a missing key and not as an overwritten value.
          patch["s"]["k" + std::to_string(t) + "_" + std::to_string(i)] = i;
          EXPECT_TRUE(c->persist_overlay(patch));
        }
      });
    }
  }
  auto file = *json::parse_strict(overlay_text());
  // 8 threads times 10 saves must leave 80 keys.
  EXPECT_EQ(file.at("s").size(), static_cast<std::size_t>(kThreads * kEach));
  // The live value must have received the same patches as the file.
  EXPECT_EQ(c->snapshot().at("s"), file.at("s"));
}

TEST_F(ConfigTest, RequireToken) {
  struct Case {
    std::string overlay;
    bool signed_in;
  };
  // A token counts only as a non-empty string inside an account object. Null, a number, an empty
  // string or a bare string in place of the section all mean signed out.
  const Case cases[] = {
      {R"({})", false},
      {R"({"account":null})", false},
      {R"({"account":{"token":null}})", false},
      {R"({"account":{"token":5}})", false},
      {R"({"account":{"token":""}})", false},
      {R"({"account":"tok"})", false},
      {R"({"account":{"token":"tok"}})", true},
  };
  for (const auto& c : cases) {
    // Built straight from a value, so no file takes part.
    Config cfg(*json::parse_strict(c.overlay));
    auto token = account::require_token(cfg);
    EXPECT_EQ(token.has_value(), c.signed_in) << c.overlay;
    if (!c.signed_in) {
      // Every signed-out form gives the same message, so the user does not see which part was
      // malformed.
      EXPECT_EQ(token.error().full(), account::kSignedOutMessage);
    }
  }
}

// Accepts a plain name or an object with the name as its key. Case matters, and the error lists
// the accepted names; transcription_language() turns such a failure into automatic, as the "PT"
// setting shows.
TEST(ConfigLanguage, FromValue) {
  EXPECT_EQ(*config::language_from_value(Value("en")), config::TranscriptionLanguage::En);
  EXPECT_EQ(*config::language_from_value(*json::parse_strict(R"({"auto":null})")), config::TranscriptionLanguage::Auto);
  EXPECT_EQ(config::language_from_value(Value("PT")).error().full(),
            "unknown variant `PT`, expected one of `auto`, `pt`, `en`");
  EXPECT_FALSE(config::language_from_value(Value(1)));
  EXPECT_EQ(config::to_name(config::TranscriptionLanguage::Pt), "pt");
}

}  // namespace
}  // namespace sorvalen
