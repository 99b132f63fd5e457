#include "tovrautil/expand.h"

#include <gtest/gtest.h>

#include <map>

namespace tovra::tovrautil {
namespace {

TEST(Expand, ReferencesAsAShellReadsThem) {
  std::map<std::string, std::string> env = {{"HOME", "/u"},   {"HOME_X", "hx"}, {"OUT", "/data"},
                                            {"1", "one"},     {"*", "star"},    {"$", "pid"},
                                            {"a b", "spaced"}};
  EnvLookup lookup = [&](const std::string& n) -> std::optional<std::string> {
    auto it = env.find(n);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain/path.shp", "plain/path.shp"},
      {"${HOME}_X", "/u_X"},
      {"$HOME_X", "hx"},  // the longest name
      {"$HOME/x", "/u/x"},
      {"${OUT}/run.shp", "/data/run.shp"},
      {"$UNSET/a", "/a"},    // unset: nothing
      {"${a b}", "spaced"},  // braces take anything up to }
      {"$1st", "onest"},     // a digit is a one-character name
      {"${*}", "star"},
      {"$$", "pid"},
      {"cost$", "cost$"},  // a $ at the end stays
      {"a$ b", "a b"},     // a $ that starts no reference goes
      {"a$%b", "a%b"},
      {"x${}y", "xy"},       // empty braces go whole
      {"x${HOME", "xHOME"},  // an unclosed brace: "${" goes
      {"ug/s", "ug/s"},
  };
  for (const Case& c : cases) EXPECT_EQ(Expand(c.in, lookup), c.want) << c.in;
}

TEST(Expand, ProcessEnvironmentAndNoShell) {
  setenv("TOVRA_EXPAND_TEST", "v", 1);
  EXPECT_EQ(ExpandEnv("a/${TOVRA_EXPAND_TEST}/$TOVRA_EXPAND_TEST"), "a/v/v");
  // Shell syntax other than references is left alone: nothing is run.
  EXPECT_EQ(ExpandEnv("$(echo hi) `echo hi` ~/x *.shp"), "(echo hi) `echo hi` ~/x *.shp");
  unsetenv("TOVRA_EXPAND_TEST");
}

TEST(ExpandPath, AnUnsetVariableThatMakesAPathAbsoluteIsAnError) {
  ::unsetenv("TOVRA_TEST_UNSET");
  ::setenv("TOVRA_TEST_SET", "/data", 1);
  struct Case {
    const char* in;
    const char* want;  // the expansion, or "" for an error
  } cases[] = {
      {"${TOVRA_TEST_UNSET}/o.shp", ""},  // would write into /
      {"$TOVRA_TEST_UNSET/o.shp", ""},
      {"${TOVRA_TEST_SET}/o.shp", "/data/o.shp"},       // set: absolute as meant
      {"/abs/${TOVRA_TEST_UNSET}o.shp", "/abs/o.shp"},  // absolute as written
      {"rel/${TOVRA_TEST_UNSET}/o.shp", "rel//o.shp"},  // stays relative
      {"${TOVRA_TEST_UNSET}o.shp", "o.shp"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = ExpandPath(c.in, "OutputFile");
    if (*c.want == '\0') {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_NE(r.error().message().find("TOVRA_TEST_UNSET"), std::string::npos)
          << r.error().message();
      EXPECT_NE(r.error().message().find("OutputFile"), std::string::npos);
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
  TakeExpansionWarnings();
  ::unsetenv("TOVRA_TEST_SET");
}

}  // namespace
}  // namespace tovra::tovrautil
