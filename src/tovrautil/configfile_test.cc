/*
 * Feeds short literal documents to each format's parser and checks either the resulting tree or
 * the wording of the error. Successful parses are confirmed with ASSERT_THAT before the tree is
 * touched, then read through At, which looks up a dotted path. Expected failures are matched on
 * message text, so rewording a parser error means changing the strings here too. The tests share
 * no mutable state and can run in any order.
 */
#include "tovrautil/configfile.h"
#include "base/testing/matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

using ::tovra::matchers::IsOk;

namespace tovra::tovrautil {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Looks up a dotted path and hands back a reference into root, so root must outlive the result. A
// path that isn't found gives a shared static null instead of a null pointer, which lets callers
// chain an accessor without a check of their own.
const Value& At(const Value& root, const char* key) {
  const Value* v = LookupPath(root, key);
  static const Value null;
  return v ? *v : null;
}

TEST(ConfigFile, FormatByExtension) {
  EXPECT_EQ(*FormatForPath("a/b.json"), ConfigFormat::kJSON);
  EXPECT_EQ(*FormatForPath("b.toml"), ConfigFormat::kTOML);
  EXPECT_EQ(*FormatForPath("b.yaml"), ConfigFormat::kYAML);
  EXPECT_EQ(*FormatForPath("b.yml"), ConfigFormat::kYAML);
  EXPECT_EQ(*FormatForPath("b.properties"), ConfigFormat::kProperties);
  EXPECT_EQ(*FormatForPath("b.props"), ConfigFormat::kProperties);
  EXPECT_EQ(*FormatForPath("b.prop"), ConfigFormat::kProperties);
  EXPECT_EQ(*FormatForPath("b.hcl"), ConfigFormat::kHCL);
  EXPECT_EQ(FormatForPath("x.ini").error().message(), "Unsupported Config Type \"ini\"");
  // The dot belongs to the directory, not to the file name, so the extension is empty rather than
  // "d/noext".
  EXPECT_EQ(FormatForPath("dir.d/noext").error().message(), "Unsupported Config Type \"\"");
}

TEST(ConfigFile, PropertiesSyntax) {
  auto v = ParseProperties(
      "# comment\n"
      "! another comment\n"
      "   \n"
      "plain=1\n"
      "colon : two words \n"
      "blank value3\n"
      "VarGrid.Xnests = 18, 3, \\\n"
      "                 2\n"
      "esc\\ key = tab\\there\\nnext \\u00b5g/s \\uD83D\\uDE00\n"
      "OutputVariables.TotalPM25 = A +\\nB\n"
      "empty=\n",
      "t.properties");
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(At(*v, "plain").s(), "1");
  // Blanks around the separator are dropped, but the one at the end of the value is kept.
  EXPECT_EQ(At(*v, "colon").s(), "two words ");
  EXPECT_EQ(At(*v, "blank").s(), "value3");
  // The continued line loses its leading blanks, so "18, 3, " joins directly with "2". The
  // lower-case path also shows that lookup ignores case.
  EXPECT_EQ(At(*v, "vargrid.xnests").s(), "18, 3, 2");
  EXPECT_EQ(At(*v, "esc key").s(), "tab\there\nnext µg/s \xF0\x9F\x98\x80");
  EXPECT_EQ(At(*v, "OutputVariables").keys(), std::vector<std::string>{"TotalPM25"});
  EXPECT_EQ(At(*v, "OutputVariables.TotalPM25").s(), "A +\nB");
  EXPECT_EQ(At(*v, "empty").s(), "");

  // "a" can't be both a text and a section. The error carries the line of the second use, where
  // the clash appears.
  auto bad = ParseProperties("a=1\na.b=2\n", "t.properties");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), HasSubstr("t.properties: line 2"));
  EXPECT_THAT(ParseProperties("k=\\u12\n", "p").error().message(), HasSubstr("\\uXXXX"));
}

// Keys are read without regard to case: two values (or a value and a
// section) whose keys differ only in case are an error naming both keys
// and the file, in every format and at any depth (a silent pick of one
// would depend on their order); two such sections are merged.
TEST(ConfigFile, KeysThatDifferOnlyInCase) {
  // first and second are full key paths in the order the message must name them, each spelled as
  // in its own section, hence "vargrid.xnests" beside "VarGrid.Xnests".
  struct Case {
    std::string file, text, first, second;
  } cases[] = {
      {"c.json", R"({"NumIterations": 1, "numiterations": 2})", "NumIterations", "numiterations"},
      {"c.json", R"({"VarGrid": {"Xnests": [1], "XNests": [2]}})", "VarGrid.Xnests",
       "VarGrid.XNests"},
      {"c.json", R"({"VarGrid": {"Xnests": [1]}, "vargrid": {"xnests": [2]}})", "VarGrid.Xnests",
       "vargrid.xnests"},
      {"c.json", R"({"VarGrid": {"Xnests": [1]}, "vargrid": 2})", "VarGrid", "vargrid"},
      {"c.toml", "[VarGrid]\nXnests = [1]\n[vargrid]\nxnests = [2]\n", "VarGrid.Xnests",
       "vargrid.xnests"},
      {"c.toml", "[VarGrid]\nXnests = [1]\nxnests = [2]\n", "VarGrid.Xnests", "VarGrid.xnests"},
      {"c.yaml", "VarGrid:\n  Xnests: [1]\n  xnests: [2]\n", "VarGrid.Xnests", "VarGrid.xnests"},
      {"c.properties", "VarGrid.Xnests = 1\nVarGrid.xnests = 2\n", "VarGrid.Xnests",
       "VarGrid.xnests"},
      {"c.hcl", "VarGrid { Xnests = [1] }\nvargrid { xnests = [2] }\n", "VarGrid.Xnests",
       "vargrid.xnests"},
      {"c.hcl", "OutputVariables {\n A = \"x\"\n a = \"y\"\n}\n", "OutputVariables.A",
       "OutputVariables.a"},
  };
  for (const Case& c : cases) {
    // The format is dereferenced unchecked, so each file name in the table needs a supported
    // extension.
    auto v = ParseConfig(c.text, *FormatForPath(c.file), c.file);
    ASSERT_FALSE(v.ok()) << c.text;
    EXPECT_THAT(v.error().message(), AllOf(StartsWith(c.file + ": "),
                                           HasSubstr("the keys \"" + c.first + "\" and \"" +
                                                     c.second + "\" differ only in letter case")))
        << c.text;
  }
  // Sections merge; a key given again in the same case keeps its format's
  // rule (the last value counts).
  for (const auto& [file, text] : std::vector<std::pair<std::string, std::string>>{
           {"c.json", R"({"VarGrid": {"Xnests": [1]}, "vargrid": {"Ynests": [2]}})"},
           {"c.toml", "[VarGrid]\nXnests = [1]\n[vargrid]\nYnests = [2]\n"},
           {"c.yaml", "VarGrid:\n  Xnests: [1]\nvargrid:\n  Ynests: [2]\n"},
           {"c.properties", "VarGrid.Xnests = 1\nvargrid.Ynests = 2\nvargrid.Ynests = 2\n"},
           {"c.hcl", "VarGrid { Xnests = [1] }\nvargrid { Ynests = [2] }\nvargrid.Ynests = [2]\n"},
       }) {
    auto v = ParseConfig(text, *FormatForPath(file), file);
    ASSERT_THAT(v, IsOk()) << text;
    // Two keys prove the merge: keeping just one of the sections would leave one key. The repeated
    // vargrid.Ynests in the properties and HCL rows must not add a third.
    EXPECT_EQ(At(*v, "VarGrid").keys().size(), 2u) << text;
    EXPECT_FALSE(At(*v, "VarGrid.Xnests").is_null()) << text;
    EXPECT_FALSE(At(*v, "VarGrid.Ynests").is_null()) << text;
  }
}

// Numbers beyond the range of a double are infinities (or zero when tiny),
// never a silent zero for a huge value.
TEST(ConfigFile, NumbersOutOfRange) {
  // name is a char pointer, so it is wrapped in std::string below to compare the text and not the
  // address.
  for (const char* name : {"t.hcl", "t.yaml"}) {
    const std::string text = std::string(name) == "t.hcl"
                                 ? "a = 1e999999\nb = -1e999999\nc = 1e-999999\n"
                                 : "a: 1e999999\nb: -1e999999\nc: 1e-999999\n";
    auto v = std::string(name) == "t.hcl" ? ParseHCL(text, name) : ParseYAML(text, name);
    ASSERT_THAT(v, IsOk());
    EXPECT_EQ(At(*v, "a").d(), HUGE_VAL) << name;
    EXPECT_EQ(At(*v, "b").d(), -HUGE_VAL) << name;
    EXPECT_EQ(At(*v, "c").d(), 0) << name;
  }
}

// Keys and table headers of very many parts are refused before the TOML
// parser would recurse once per part; many numbers on one line are fine.
TEST(ConfigFile, TOMLKeysNestedTooDeeply) {
  std::string parts = "a";
  for (int i = 0; i < 100000; ++i) parts += ".a";
  // The same 100001-part key is tried as a table header, as a dotted key on a later line and
  // inside an inline table, since each place can start the recursion.
  for (const std::string& text :
       {"[" + parts + "]\nx = 1\n", "y = 2\n" + parts + " = 1\n", "t = {" + parts + " = 1}\n"}) {
    auto v = ParseTOML(text, "t.toml");
    ASSERT_FALSE(v.ok());
    // Just the start of the text is printed on failure, as the whole is over 200000 characters
    // long.
    EXPECT_THAT(v.error().message(), HasSubstr("t.toml: line ")) << text.substr(0, 20);
    EXPECT_THAT(v.error().message(), HasSubstr("nested too deeply"));
  }
  std::string numbers = "x = [0.5";
  for (int i = 0; i < 1000; ++i) numbers += ", 1.5";
  // Dots in numbers, comments and strings must not count as key parts. The array line alone has
  // 1001 dots, and the comment and the string each hold about 500 more.
  auto v = ParseTOML(
      numbers + "]\n# a.b.c " + parts.substr(0, 1000) + "\ns = \"" + parts.substr(0, 1000) + "\"\n",
      "t.toml");
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(At(*v, "x").items().size(), 1001u);
}

TEST(ConfigFile, HCLSyntax) {
  auto v = ParseHCL(R"(
# comment
// comment
/* block
   comment */
config = ""
NumIterations = 5
ratio = 1.5e-3
static = true
VarGrid {
  Xnests = [18, 3,
            2]   # trailing comment
  CensusPopColumns = ["TotalPop", "Black",]
  MortalityRateColumns = { AllCause = "TotalPop", "Black Mort" = "Black" }
}
Preproc.GEOSChem.Dash = false
OutputVariables "TotalPM25" {
  x = "y"
}
OutputVariables {
  TotalPopD = <<EOF
coxHazard(loglogRR(TotalPM25),
  TotalPop, AllCause)
EOF
  Indented = <<-END
      a
        b
    END
}
esc = "q\"uote\\ \u00b5 ${HOME}/x"
)",
                    "t.hcl");
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(At(*v, "NumIterations").i(), 5);
  EXPECT_EQ(At(*v, "ratio").d(), 1.5e-3);
  EXPECT_TRUE(At(*v, "static").b());
  EXPECT_EQ(At(*v, "VarGrid.Xnests"), Value::IntList({18, 3, 2}));
  // The comma after "Black" closes the list without adding an empty item.
  EXPECT_EQ(At(*v, "vargrid.censuspopcolumns"), Value::TextList({"TotalPop", "Black"}));
  EXPECT_EQ(At(*v, "VarGrid.MortalityRateColumns").keys(),
            (std::vector<std::string>{"AllCause", "Black Mort"}));
  EXPECT_FALSE(At(*v, "Preproc.GEOSChem.Dash").b());
  // The block's label becomes a nested section, and the later unlabelled OutputVariables block is
  // merged beside it instead of replacing it.
  EXPECT_EQ(At(*v, "OutputVariables.TotalPM25.x").s(), "y");
  EXPECT_EQ(At(*v, "OutputVariables.TotalPopD").s(),
            "coxHazard(loglogRR(TotalPM25),\n  TotalPop, AllCause)\n");
  // <<- removes the smallest indent of the body, here 6 blanks, so "b" at 8 keeps 2. The closing
  // END stands at 4 and doesn't set the amount.
  EXPECT_EQ(At(*v, "OutputVariables.Indented").s(), "a\n  b\n");
  EXPECT_EQ(At(*v, "esc").s(), "q\"uote\\ µ ${HOME}/x");

  struct Bad {
    const char* text;
    const char* want;
  } bad[] = {
      {"a = \"open\n", "t.hcl: line 1: unterminated string"},
      {"a {\n b = 1\n", "missing closing }"},
      {"a = [1, 2\n", "missing closing ]"},
      {"a = word\n", "line 1: unexpected value word"},
      {"\n\na b\n", "line 3: expected = or {"},
      {"a = 1 2\n", "after value"},
      {"a = <<EOF\nx\n", "heredoc EOF is not closed"},
      {"/* open", "unterminated /* comment"},
      {"a = 1\na.b = 2\n", "both a value and a section"},
  };
  for (const Bad& b : bad) {
    auto r = ParseHCL(b.text, "t.hcl");
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_THAT(r.error().message(), HasSubstr(b.want)) << b.text;
  }
  // Nesting without end is refused, not followed until the stack runs out.
  std::string deep = "a = " + std::string(5000, '[') + std::string(5000, ']');
  // The brackets are balanced, so depth is the one reason left to refuse this text.
  EXPECT_THAT(ParseHCL(deep, "t.hcl").error().message(), HasSubstr("nested too deeply"));
}

TEST(ConfigFile, YAMLScalarsAndLimits) {
  auto v = ParseYAML(
      "i: 5\nf: 2.5\nb: true\nq: \"123\"\ns: tons/year\nn:\nl: [1, two]\n"
      "expr: |\n  A +\n  B\n",
      "t.yaml");
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(At(*v, "i"), Value::Int(5));
  EXPECT_EQ(At(*v, "f"), Value::Float(2.5));
  EXPECT_EQ(At(*v, "b"), Value::Bool(true));
  EXPECT_EQ(At(*v, "q"), Value::Text("123"));  // quoted stays a text
  EXPECT_EQ(At(*v, "s"), Value::Text("tons/year"));
  EXPECT_TRUE(At(*v, "n").is_null());
  EXPECT_EQ(At(*v, "expr").s(), "A +\nB\n");
  // An empty document still yields a map, so callers can ask for its keys without a special case.
  EXPECT_EQ(ParseYAML("", "e.yaml")->keys().size(), 0u);
  EXPECT_THAT(ParseYAML("- a\n- b\n", "l.yaml").error().message(), HasSubstr("must be a map"));
  EXPECT_THAT(ParseYAML("a: [1,\n", "bad.yaml").error().message(), HasSubstr("bad.yaml: line"));
  // Aliases that multiply are refused instead of expanded without bound.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  // Each line lists the previous anchor ten times, as in "b: &b [*a, *a, ...]". With 10 items in
  // a, b expands to 100 and k to 10^11, from roughly 500 characters of input.
  for (char c = 'b'; c <= 'k'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + prev;
    bomb += "]\n";
    prev = c;
  }
  EXPECT_THAT(ParseYAML(bomb, "bomb.yaml").error().message(), HasSubstr("too many values"));
}

TEST(ConfigFile, JSONAndTOMLErrorsNameTheFile) {
  EXPECT_THAT(ParseJSON("{\"a\": }", "c.json").error().message(), HasSubstr("c.json: "));
  // This is valid JSON, but the top level has to be an object because the result is a map.
  EXPECT_THAT(ParseJSON("[1]", "c.json").error().message(), HasSubstr("one JSON object"));
  EXPECT_THAT(ParseTOML("a = \n", "c.toml").error().message(), HasSubstr("c.toml: line 1"));
  auto t = ParseTOML("d = 2024-01-02\n[S]\nk = 1\n", "c.toml");
  ASSERT_THAT(t, IsOk());
  // A bare TOML date is read as a text in its written form.
  EXPECT_EQ(At(*t, "d").s(), "2024-01-02");
  EXPECT_EQ(At(*t, "s.K").i(), 1);
}

TEST(ConfigFile, ReadErrors) {
  EXPECT_EQ(ReadConfigFile("/nonexistent/x.toml").error().message(),
            "open /nonexistent/x.toml: No such file or directory");
  // The extension is reported even if no such file exists, so a failed open must not hide the
  // format error.
  EXPECT_THAT(ReadConfigFile("/tmp/x.ini").error().message(), HasSubstr("Unsupported Config Type"));
}

}  // namespace
}  // namespace tovra::tovrautil
