/*
 * Runs the command framework on a small tree whose actions write to a log, and then checks the
 * program's own tree and option table. The first tests each build their own Tree, because flags
 * keep their values between runs; the App tests share the one tree behind Root() and must put back
 * what they change. A run's result is judged in three places: the returned Status, the log of what
 * ran, and the text caught in a string stream. Between these lie table tests of the list text
 * format and of the closest-name search.
 */
#include "tovrautil/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>

#include "base/testing/matchers.h"
#include "tovrautil/app.h"

using ::tovra::matchers::IsOk;

namespace tovra::tovrautil {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Three levels of commands with a flag at each level, so that inheritance, shadowed names and
// errors can be seen. The lambdas hold this and AddCommand is given pointers to the members, so a
// Tree has to stay where it was built.
struct Tree {
  Command root{"tovra", "root short", "root long"};
  Command run{"run", "Run the model."};
  Command steady{"steady", "Run steady."};
  Command grid{"grid", "Make a grid"};
  std::ostringstream out;
  std::vector<std::string> log;
  Flag *config, *is_static, *nests, *iters, *grid_iters;

  Tree() {
    root.AddCommand(&run);
    run.AddCommand(&steady);
    root.AddCommand(&grid);
    root.SetOut(&out);
    config =
        root.AddFlag(true, "config", "", "\n    config file", OptionKind::kText, Value::Text(""));
    is_static = run.AddFlag(true, "static", "s", "\n    static grid", OptionKind::kBool,
                            Value::Bool(false));
    // The default is not empty, so the help test can see a printed default and the parsing test
    // can see it replaced.
    nests = run.AddFlag(true, "VarGrid.Xnests", "", "\n    nests", OptionKind::kIntList,
                        Value::IntList({18, 3}));
    iters = steady.AddFlag(false, "NumIterations", "", "\n    iterations", OptionKind::kInt,
                           Value::Int(0));
    grid_iters = grid.AddFlag(false, "NumIterations", "", "\n    iterations", OptionKind::kInt,
                              Value::Int(0));
    // Set on the root only, so an entry such as "pre:steady" shows that the hook was found up the
    // tree and was given the command about to run.
    root.SetPersistentPreRun([this](Command& c) {
      log.push_back("pre:" + c.Name());
      return base::Ok();
    });
    // Logs the number of positional arguments, and fails on a negative count: this is the one
    // error here that comes from an action and not from parsing.
    steady.SetAction([this](Command&, const std::vector<std::string>& args) -> Status {
      log.push_back("steady" + std::to_string(args.size()));
      if (iters->value().i() < 0) return Error("negative iterations");
      return base::Ok();
    });
    grid.SetAction([this](Command&, const std::vector<std::string>&) {
      log.push_back("grid");
      return base::Ok();
    });
  }
  // Empties the stream after reading it; otherwise the next check of how the output starts would
  // still see the text of the run before.
  std::string TakeOut() {
    std::string s = out.str();
    out.str("");
    return s;
  }
};

TEST(Command, FlagsParseAndStaySetBetweenRuns) {
  Tree t;
  // Flags stand before, between and after the command words. The text flag --config takes the next
  // argument as its value, but the boolean -s must not, or "steady" would be lost as a command
  // word.
  ASSERT_THAT(t.root.Execute({"--config", "c.toml", "run", "-s", "steady", "--NumIterations=5",
                              "--VarGrid.Xnests=2,3,4"}),
              IsOk());
  EXPECT_EQ(t.log, (std::vector<std::string>{"pre:steady", "steady0"}));
  EXPECT_EQ(t.config->value().s(), "c.toml");
  EXPECT_TRUE(t.is_static->value().b());
  EXPECT_TRUE(t.is_static->changed());
  EXPECT_EQ(t.iters->value().i(), 5);
  // A list given on the command line replaces the default {18, 3}; it is not added to it.
  EXPECT_EQ(t.nests->value(), Value::IntList({2, 3, 4}));
  // grid has a flag of the same name, which is a separate object and stays untouched.
  EXPECT_FALSE(t.grid_iters->changed());
  // A second run in the same process keeps what the first one set.
  ASSERT_THAT(t.root.Execute({"run", "steady"}), IsOk());
  EXPECT_EQ(t.iters->value().i(), 5);
  EXPECT_TRUE(t.is_static->value().b());
  // Both spellings set the same flag, one after the other. The "--" ends the flags, so "x" is
  // counted as the one positional argument and the log gets "steady1".
  ASSERT_THAT(t.root.Execute({"run", "steady", "--static=false", "-s=true", "--", "x"}), IsOk());
  EXPECT_EQ(t.log.back(), "steady1");
  EXPECT_EQ(t.TakeOut(), "");
}

// List flags: items joined by commas, an item in double quotes holding
// commas or quotes ("" for a quote); the text form reads back the same.
TEST(Command, ListFlagTexts) {
  // An empty text is a list of no items, while a pair of quotes is a list of one empty item. A
  // comma at the end adds an empty last item, so "a,,b," has four.
  struct Case {
    const char* text;
    std::vector<std::string> items;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {"a,,b,", {"a", "", "b", ""}},
      {"\"\"", {""}},
      {"\"a,b\",c", {"a,b", "c"}},
      {"\"\"\"q\"\" x\",y\"z", {"\"q\" x", "y\"z"}},
      {" a\\b , c", {" a\\b ", " c"}},
  };
  for (const Case& c : cases) {
    auto items = ParseListText(c.text);
    ASSERT_TRUE(items.ok()) << c.text;
    EXPECT_EQ(*items, c.items) << c.text;
    EXPECT_EQ(*ParseListText(ListFlagText(c.items)), c.items) << c.text;
  }
  // In turn: a quote never closed, text right after a closing quote, and a blank between the
  // closing quote and the comma.
  for (const char* bad : {"\"a", "\"a\"b", "x,\"a\" ,y"}) {
    EXPECT_FALSE(ParseListText(bad).ok()) << bad;
  }
  // A quote inside an item needs no quoting, only one at its start does, so x"y is written as it
  // is.
  EXPECT_EQ(ListFlagText({"a,b", "", "\"q", "x\"y"}), "\"a,b\",\"\",\"\"\"q\",x\"y");
  Flag f("l", "", "", OptionKind::kTextList, Value::TextList({}), nullptr, false);
  // A backslash is an ordinary character here and does not escape anything.
  ASSERT_TRUE(f.Set("\"a,b\",\\").ok());
  EXPECT_EQ(f.value(), Value::TextList({"a,b", "\\"}));
  EXPECT_EQ(f.ValueText(), "\"a,b\",\\");
}

// Edits between names, case ignored, and the closest name within a bound:
// the work stays small for a name of any length.
TEST(Command, ClosestNames) {
  // About a million characters. As the letter is in none of the names, each position costs an edit
  // and the full distance is as long as the text.
  const std::string huge(1 << 20, 'q');  // in no name
  struct Case {
    std::string a, b;
    // want is the distance when it is within limit, else limit + 1. So "abc" against "" is 3 edits
    // apart but gives 2 under a limit of 1. The SIZE_MAX row matters because limit + 1 would wrap
    // to 0 there.
    size_t limit, want;
  } cases[] = {
      {"kitten", "sitting", 10, 3},
      {"sitting", "kitten", 10, 3},
      {"kitten", "sitting", 2, 3},
      {"ABC", "abc", 0, 0},
      {"", "abc", 5, 3},
      {"abc", "", 1, 2},
      {"flaw", "lawn", 5, 2},
      {"ab", "ba", 1, 2},
      {huge, "NumIterations", 3, 4},
      {huge, huge + "y", 3, 1},
      {"Xnests", "Ynests", SIZE_MAX, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EditDistance(c.a, c.b, c.limit), c.want) << c.a.substr(0, 10) << " " << c.b;
  }
  const std::vector<std::string> names = {"NumIterations", "VarGrid.Xnests", "VarGrid.Ynests"};
  EXPECT_EQ(ClosestName("numiteration", names, 2), "NumIterations");
  EXPECT_EQ(ClosestName("VarGrid.Znests", names, 2), "VarGrid.Xnests");  // the first of equals
  EXPECT_EQ(ClosestName("Iterations", names, 2), "");
  // With no bound to speak of, the names are all equally far from the huge text, so the first one
  // wins.
  EXPECT_EQ(ClosestName(huge, names, SIZE_MAX), "NumIterations");
}

TEST(Command, ErrorsAndUsage) {
  Tree t;
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"run", "steady", "--bogus"}, "unknown flag: --bogus"},
      // A flag within a few edits is offered, inherited ones too.
      {{"run", "steady", "--NumIteration=3"},
       "unknown flag: --NumIteration (did you mean --NumIterations?)"},
      {{"run", "steady", "--numiterations", "3"},
       "unknown flag: --numiterations (did you mean --NumIterations?)"},
      {{"run", "steady", "--VarGrid.Xnest=2"},
       "unknown flag: --VarGrid.Xnest (did you mean --VarGrid.Xnests?)"},
      {{"run", "steady", "--confg=a.toml"}, "unknown flag: --confg (did you mean --config?)"},
      {{"run", "steady", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"run", "steady", "--NumIterations"}, "flag needs an argument: --NumIterations"},
      {{"run", "steady", "--NumIterations=abc"},
       "invalid argument \"abc\" for \"--NumIterations\" flag: not an integer"},
      {{"run", "steady", "--VarGrid.Xnests=1,b"},
       "invalid argument \"1,b\" for \"--VarGrid.Xnests\" flag: \"b\" is not an integer"},
      {{"run", "steady", "-s=maybe"},
       "invalid argument \"maybe\" for \"-s, --static\" flag: not a boolean (true or false)"},
      {{"grid", "--static"}, "unknown flag: --static"},  // run's flags are not grid's
      {{"run", "steady", "--NumIterations=-1"}, "negative iterations"},
  };
  // The cases share one tree, so a value set by one is still there for the next.
  for (const Case& c : cases) {
    Status st = t.root.Execute(c.args);
    ASSERT_FALSE(st.ok()) << c.error;
    EXPECT_EQ(st.error().message(), c.error);
    std::string out = t.TakeOut();
    EXPECT_THAT(out, StartsWith(std::string("Error: ") + c.error + "\nUsage:\n")) << out;
  }
  // The last case left -1 in the flag, and values outlive a run.
  ASSERT_THAT(t.iters->Set("0"), IsOk());
  // Unknown command words.
  Status st = t.root.Execute({"runn"});
  // A wrong command word gets a pointer to --help in place of the whole usage text that a wrong
  // flag gets.
  EXPECT_EQ(st.error().message(), "unknown command \"runn\" for \"tovra\" (did you mean \"run\"?)");
  EXPECT_EQ(t.TakeOut(),
            "Error: unknown command \"runn\" for \"tovra\" (did you mean \"run\"?)\nRun 'tovra "
            "--help' for usage.\n");
  // Nothing near: no hint (and never the help command).
  st = t.root.Execute({"xyzzy"});
  EXPECT_EQ(st.error().message(), "unknown command \"xyzzy\" for \"tovra\"");
  t.TakeOut();
  st = t.root.Execute({"hepl"});
  EXPECT_EQ(st.error().message(), "unknown command \"hepl\" for \"tovra\"");
  t.TakeOut();
  // The hint is looked for among the children of the last command that was recognised, here run.
  st = t.root.Execute({"run", "stedy"});
  EXPECT_EQ(t.TakeOut(),
            "Error: unknown command \"stedy\" for \"tovra run\" (did you mean \"steady\"?)\nRun "
            "'tovra run --help' for usage.\n");
  // Usage printing switched off.
  t.steady.SetSilenceUsage(true);
  EXPECT_FALSE(t.root.Execute({"run", "steady", "--NumIterations=-2"}).ok());
  EXPECT_EQ(t.TakeOut(), "Error: negative iterations\n");
}

TEST(Command, HelpTexts) {
  Tree t;
  // A command without an action shows its help and succeeds.
  ASSERT_THAT(t.root.Execute({"run"}), IsOk());
  // Help lands in the test's stream because HelpOut follows the framework's output once that is
  // set.
  std::string help = t.TakeOut();
  EXPECT_THAT(help,
              StartsWith("Run the model.\n\nUsage:\n  tovra run [command]\n\nAvailable Commands:\n"
                         "  steady     Run steady.\n\nFlags:\n"));
  EXPECT_THAT(help, HasSubstr("  -s, --static\n    static grid\n"));
  // Only a default worth showing is printed: the list has one, while the false boolean above and
  // the empty text below have none.
  EXPECT_THAT(help, HasSubstr("      --VarGrid.Xnests ints\n    nests (default [18,3])\n"));
  EXPECT_THAT(help, HasSubstr("Global Flags:\n      --config string\n    config file\n"));
  EXPECT_THAT(
      help,
      HasSubstr("Use \"tovra run [command] --help\" for more information about a command.\n"));
  EXPECT_TRUE(t.log.empty());  // no pre-run without an action

  ASSERT_THAT(t.root.Execute({"run", "steady", "--help"}), IsOk());
  help = t.TakeOut();
  EXPECT_THAT(help, HasSubstr("Usage:\n  tovra run steady [flags]\n"));
  EXPECT_THAT(help, HasSubstr("Global Flags:\n"));
  EXPECT_THAT(help, HasSubstr("  -s, --static"));
  EXPECT_TRUE(t.log.empty());
  // --help does not stick to the next run.
  ASSERT_THAT(t.root.Execute({"run", "steady"}), IsOk());
  EXPECT_EQ(t.log.back(), "steady0");
  t.TakeOut();

  ASSERT_THAT(t.root.Execute({"help", "grid"}), IsOk());
  EXPECT_THAT(t.TakeOut(), StartsWith("Make a grid\n\nUsage:\n  tovra grid [flags]\n"));
  // An unknown topic is reported in the output, yet the run still counts as a success.
  ASSERT_THAT(t.root.Execute({"help", "nope"}), IsOk());
  EXPECT_THAT(t.TakeOut(), StartsWith("Unknown help topic [`nope`]\nUsage:"));
  // No arguments at all select the root, which has no action and so shows its help, led by the
  // long text and not the short one.
  ASSERT_THAT(t.root.Execute({}), IsOk());
  help = t.TakeOut();
  EXPECT_THAT(help, StartsWith("root long\n\nUsage:\n  tovra [command]\n"));
  EXPECT_THAT(help, HasSubstr("  help       Help about any command\n"));
}

// The program's own table and tree.
TEST(App, OptionTableAndTree) {
  ASSERT_EQ(Options().size(), 51u);
  for (const Option& o : Options()) {
    // Says in one comparison that "static" has a shorthand and that the other options have none.
    EXPECT_EQ(o.shorthand.empty(), o.name != "static") << o.name;
    EXPECT_THAT(o.usage, StartsWith("\n ")) << o.name;
    EXPECT_FALSE(o.flagsets.empty()) << o.name;
  }
  Command& root = Root();
  std::vector<std::string> names;
  for (Command* c : root.children()) names.push_back(c->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"version", "run", "grid", "preproc", "sr", "worker"}));
  Command& steady = CommandOf(CommandID::kSteady);
  EXPECT_EQ(steady.CommandPath(), "tovra run steady");
  EXPECT_EQ(CommandOf(CommandID::kPredict).CommandPath(), "tovra sr predict");
  // steady inherits run's persistent flags and root's config.
  EXPECT_EQ(steady.LookupFlag("VarGrid.Xnests")->owner(), &CommandOf(CommandID::kRun));
  EXPECT_EQ(steady.LookupFlag("config")->owner(), &root);
  EXPECT_EQ(steady.LookupShorthand('s')->name(), "static");
  EXPECT_EQ(CommandOf(CommandID::kGrid).LookupFlag("static"), nullptr);
  EXPECT_NE(CommandOf(CommandID::kWorker).LookupFlag("NumIterations"), nullptr);
  EXPECT_EQ(CommandOf(CommandID::kPredict).LookupFlag("VarGrid.Xnests"), nullptr);
  EXPECT_EQ(steady.LookupFlag("OutputVariables")->default_value().s(),
            "{\"TotalPM25\":\"PrimaryPM25 + pNH4 + pSO4 + pNO3 + SOA\","
            "\"TotalPopD\":\"coxHazard(loglogRR(TotalPM25), TotalPop, AllCause)\"}\n");
  Value m = Value::Map();
  m.Set("b<", Value::Text("x&y>"));
  m.Set("a", Value::Text("1"));
  EXPECT_EQ(MapFlagText(m), "{\"a\":\"1\",\"b\\u003c\":\"x\\u0026y\\u003e\"}\n");
}

TEST(App, VersionAndConfigurationErrors) {
  std::ostringstream out;
  Root().SetOut(&out);
  ASSERT_THAT(Root().Execute({"version"}), IsOk());
  EXPECT_EQ(out.str(), "Tovra v" TOVRA_VERSION "\n");
  out.str("");
  Status st = Root().Execute({"version", "--config=/nonexistent/c.yaml"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "tovra: problem reading configuration file: open /nonexistent/c.yaml: No such file or "
            "directory");
  EXPECT_THAT(out.str(),
              StartsWith("Error: " + st.error().message() + "\nUsage:\n  tovra version [flags]"));
  // The tree is shared by the process, so the bad path would otherwise be read again by a later
  // run.
  ASSERT_THAT(Root().LookupFlag("config")->Set(""), IsOk());
  // The stream is local to this test, and the root must not keep a pointer to it after the test
  // returns.
  Root().SetOut(nullptr);

  const char* argv[] = {"tovra", "", "--config=x.toml", "-s", "run"};
  // The program name counts too, so one argument gives 1. Of all five, --config=x.toml and -s are
  // left out, which gives 3.
  EXPECT_EQ(CountNonFlagArgs(1, argv), 1);
  EXPECT_EQ(CountNonFlagArgs(3, argv), 2);  // an empty argument counts
  EXPECT_EQ(CountNonFlagArgs(5, argv), 3);
}

}  // namespace
}  // namespace tovra::tovrautil
