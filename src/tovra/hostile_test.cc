// The program as a user with bad inputs meets it: each case damages one
// input of the example (a data file cut short or corrupted, a malformed
// configuration, a bad option) and runs the program on it. Every case must
// end with exit status 255 (1 for the failures that end a run with a logged
// line) and a message naming the file or option and what is wrong, leave no result or temporary
// file behind, and finish well inside its time limit.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "tovra/exec_test_util.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using tovra::testing::Exec;
using tovra::testing::Outcome;
using tovra::testing::ReadFile;

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the caller goes on to read it or starts the program.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Lists the names directly inside dir, subdirectories included but not entered. A set makes two
// listings comparable whatever order the directory iterator gives.
std::set<std::string> Files(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename());
  return out;
}

// Returns the last line that holds text, without its newline. For "a\nbc\n\n" end is 3 (the c) and
// begin is 1, so the result is substr(2, 2), "bc". Empty text, or text of newlines alone, gives
// "".
std::string LastLine(const std::string& text) {
  size_t end = text.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  size_t begin = text.rfind('\n', end);
  return text.substr(begin == std::string::npos ? 0 : begin + 1,
                     end - (begin == std::string::npos ? 0 : begin + 1) + 1);
}

// Replaces every occurrence of from in s.
std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that itself contains from is not
  // expanded again. from must not be empty: it would match at each position and the loop would not
  // end.
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
  return s;
}

// The fixture keeps one directory for the whole suite: clean/ holds the undamaged inputs and run/
// is the working directory of the set-up programs. A table of Case values describes the damage and
// the expected message, and Check plays one case in a directory of its own beside these two.
class HostileTest : public ::testing::Test {
 protected:
  // One clean input set and one saved grid made from it; each case works on
  // its own copy.
  static void SetUpTestSuite() {
    // mkdtemp writes the chosen name over the X characters, so the template must be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/tovra_hostile_test_XXXXXX";
    dir_ = new std::string(mkdtemp(tmpl));
    // Spawn changes into the working directory before it starts the program, and the child ends
    // with status 120 if that fails, so run/ has to exist first.
    fs::create_directories(*dir_ + "/run");
    Outcome r = Exec(TOVRA_MAKEEXAMPLE, {"--small", *dir_ + "/clean"}, *dir_ + "/run",
                     tovra::testing::ExecOptions().Limit(60));
    ASSERT_EQ(r.status, 0) << r.err;
    // The grid is saved inside clean/, so the copy made for a case already has a g.gob that the
    // saved grid cases can damage or load.
    r = Exec(TOVRA_PROGRAM,
             {"grid", "--config=" + *dir_ + "/clean/example.toml",
              "--VariableGridData=" + *dir_ + "/clean/g.gob"},
             *dir_ + "/run", tovra::testing::ExecOptions().Limit(60));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  static void TearDownTestSuite() {
    // The directory goes first because its name is read from the string that is deleted next.
    fs::remove_all(*dir_);
    delete dir_;
  }

  // The tables fill this aggregate by position, so the order of the members matters and new ones
  // belong at the end with a default. A case that needs log but no env writes {} for env. The
  // marks <d> and <o> are replaced in args, want and log, but not in env.
  struct Case {
    // Also names the case's directory, with spaces turned into underscores. It must not be "clean"
    // or "run", because Check deletes that directory before it starts.
    std::string name;
    // Damages the inputs in directory d (a copy of the clean set, with
    // example.toml pointing into it).
    std::function<void(const std::string& d)> damage;
    // The arguments after the command word; <d> stands for the input
    // directory, <o> for the output directory.
    std::vector<std::string> args;
    // Each text is looked for separately in the last non-empty line of standard output, so their
    // order in the message is not tested.
    std::vector<std::string> want;      // texts the final message holds
    // Spawn adds PATH and HOME to these and passes nothing else on from the caller, so a variable
    // set in the developer's shell cannot change a result.
    std::vector<std::string> env = {};  // the program's environment
    std::vector<std::string> log = {};  // texts the log holds (then it must exist)
    int status = 255;                   // the exit status
  };

  // Arguments of a steady run that writes <o>/r.shp. The extra ones come last, and cases that give
  // --OutputFile again, such as "output in a missing directory", expect the later value to count.
  static std::vector<std::string> Run(std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"run", "steady", "--config=<d>/example.toml",
                                  "--OutputFile=<o>/r.shp"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // The same for the grid command, which writes <o>/g.gob. It suits damage to inputs that are read
  // while the grid is built, such as the census and mortality files.
  static std::vector<std::string> Grid(std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"grid", "--config=<d>/example.toml",
                                  "--VariableGridData=<o>/g.gob"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // Copies the clean set, points the configuration at the copy, damages it, runs the program and
  // compares. The checks are EXPECTs, so a failed one does not hide the later ones or stop the
  // remaining cases of a table.
  void Check(const Case& c) {
    SCOPED_TRACE(c.name);
    const std::string base = *dir_ + "/" + ReplaceAll(c.name, " ", "_");
    // The output directory is also the program's working directory, so a file written under a
    // relative name shows up in the listing below too.
    const std::string d = base + "/in", o = base + "/out";
    fs::remove_all(base);
    // base has to exist before the copy, since fs::copy creates the target directory itself but
    // not its parents.
    fs::create_directories(base);
    fs::copy(*dir_ + "/clean", d, fs::copy_options::recursive);
    fs::create_directories(o);
    // The configuration names its inputs by their full path in clean/. Without this step the
    // program would read the undamaged set and the damage would go unnoticed.
    WriteFile(d + "/example.toml", ReplaceAll(ReadFile(d + "/example.toml"), *dir_ + "/clean", d));
    // A failed ASSERT inside damage returns from that function alone. The program still runs
    // afterwards, so further failures may follow from the first one.
    c.damage(d);
    // Taken after the damage, so files that a case adds or removes on purpose count as inputs and
    // only changes made by the program show as a difference.
    const std::set<std::string> inputs = Files(d);
    std::vector<std::string> args;
    for (const std::string& a : c.args)
      args.push_back(ReplaceAll(ReplaceAll(a, "<d>", d), "<o>", o));

    const auto start = std::chrono::steady_clock::now();
    Outcome r = Exec(TOVRA_PROGRAM, args, o, tovra::testing::ExecOptions().Env(c.env).Limit(60));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Stricter than the 60 seconds given to Exec. A run of 30 seconds still ends by itself and
    // fails here with its output at hand, while one that passes 60 is killed and reports status
    // -1.
    EXPECT_LT(seconds, 20);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // The message is expected as the last line of standard output, so earlier progress lines do
    // not matter. Standard error is searched below only for signs of a crash.
    const std::string msg = LastLine(r.out);
    for (const std::string& w : c.want) {
      EXPECT_THAT(msg, HasSubstr(ReplaceAll(ReplaceAll(w, "<d>", d), "<o>", o))) << r.out;
    }
    // Messages carry no raw bytes of a corrupt file.
    for (unsigned char ch : msg) EXPECT_TRUE(ch >= 0x20 || ch == '\t') << msg;
    // A program built with sanitizers reports memory errors and undefined behaviour on standard
    // error, and may go on after the latter, so the exit status alone would not show them.
    // "terminate called" is what the C++ runtime prints for an uncaught exception.
    EXPECT_THAT(r.err, Not(HasSubstr("Sanitizer")));
    EXPECT_THAT(r.err, Not(HasSubstr("runtime error")));
    EXPECT_THAT(r.err, Not(HasSubstr("terminate called")));

    for (const std::string& w : c.log) {
      EXPECT_THAT(ReadFile(o + "/r.log"), HasSubstr(ReplaceAll(ReplaceAll(w, "<d>", d), "<o>", o)));
    }
    // Nothing that looks like a result: at most the run's log, which says
    // that the run failed. No temporary file beside the output or inputs.
    for (const std::string& f : Files(o)) {
      // r.log is the one name allowed, as the log of a run that writes r.shp. Cases that fail
      // before a log is opened leave the directory empty, and the loop then checks nothing.
      EXPECT_EQ(f, "r.log") << "left behind: " << f;
      if (f == "r.log") {
        EXPECT_THAT(ReadFile(o + "/r.log"), HasSubstr("run failed: "));
      }
    }
    // Compares names, not contents: it catches files that the program adds or removes beside the
    // inputs, but not one it rewrites in place.
    EXPECT_EQ(Files(d), inputs);
    // Reached after failed expectations too, so the files of a failing case are gone when the test
    // ends. Leave this line out for a while to look at them.
    fs::remove_all(base);
  }

  // Path of the suite's directory without a trailing slash. Null until SetUpTestSuite runs, and
  // owned by the fixture until TearDownTestSuite deletes it.
  static std::string* dir_;
};
std::string* HostileTest::dir_ = nullptr;

// resize_file also lengthens a file, filling it with zero bytes, so size has to be below the
// current length for this to be a cut.
void Truncate(const std::string& path, std::uintmax_t size) { fs::resize_file(path, size); }
// less must not exceed the file's size, as the subtraction is unsigned and would wrap to a huge
// length.
void TruncateBy(const std::string& path, std::uintmax_t less) {
  fs::resize_file(path, fs::file_size(path) - less);
}
// Overwrites bytes in place. Opening for both reading and writing without trunc keeps the rest of
// the file and needs the file to exist. The length comes from the string, so bytes may hold zeros.
void Poke(const std::string& path, std::uintmax_t at, const std::string& bytes) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
// The position of the first digit in a .prj file (inside the spheroid's
// radius of the example's WKT).
std::uintmax_t NumberAt(const std::string& prj) {
  const std::string text = ReadFile(prj);
  const size_t at = text.find_first_of("0123456789");
  // An EXPECT because ASSERT can only be used in a function that returns void. The function
  // therefore has to go on and return some position, here 0.
  EXPECT_NE(at, std::string::npos) << prj;
  // The result is one past the digit found: with the first digit at offset 40 it is 41. The poked
  // byte then follows a digit and breaks the number in the middle, which gives the "parsing
  // number" message the cases look for.
  return at == std::string::npos ? 0 : at + 1;
}
// Appends output definitions to the example configuration.
std::function<void(const std::string&)> Outputs(std::string table) {
  // The table is captured by value because the returned function runs later, in Check, when the
  // parameter is gone. Use it once per case: a second [OutputVariables] header would define the
  // same TOML table twice.
  return [table](const std::string& d) {
    std::ofstream(d + "/example.toml", std::ios::app) << "\n[OutputVariables]\n" << table;
  };
}

TEST_F(HostileTest, DamagedDataFiles) {
  const std::string ncf = "/testTovraInputData.ncf";
  // The expected texts join the path of the damaged file to the reason, so a message that blames
  // another file fails. "saved grid of another kind" also wants the bad version bytes written as
  // escapes such as \x00, in line with the check for raw bytes in Check.
  const Case cases[] = {
      {"ctm data cut in its header",
       [&](const std::string& d) { Truncate(d + ncf, 1000); },
       Run(),
       {"<d>" + ncf + ": header cut short or corrupt"}},
      {"ctm data cut in its variables",
       [&](const std::string& d) { TruncateBy(d + ncf, 4); },
       Run(),
       {"<d>" + ncf + ": unexpected EOF: variable"}},
      {"ctm data with a huge dimension",
       [&](const std::string& d) { Poke(d + ncf, 24, "\x7f\xff\xff\xff"); },
       Run(),
       {"<d>" + ncf, "needs bytes"}},
      {"ctm data empty",
       [&](const std::string& d) { Truncate(d + ncf, 0); },
       Grid(),
       {"<d>" + ncf}},
      {"emission shapes cut",
       [](const std::string& d) { Truncate(d + "/testEmis.shp", 100); },
       Run(),
       {"<d>/testEmis.shp: record 0"}},
      {"emission index missing",
       [](const std::string& d) { fs::remove(d + "/testEmis.shx"); },
       Run(),
       {"<d>/testEmis.shx"}},
      {"emission table cut",
       [](const std::string& d) { Truncate(d + "/testEmisArea.dbf", 50); },
       Run(),
       {"<d>/testEmisArea.dbf: not a readable dBase table"}},
      {"emission projection corrupt",
       [](const std::string& d) {
         // The explicit length 2 is needed because the first byte is zero; built from the literal
         // alone the string would be empty and nothing would be poked.
         Poke(d + "/testEmis.prj", NumberAt(d + "/testEmis.prj"), std::string("\0\x01", 2));
       },
       Run(),
       {"<d>/testEmis.prj", "parsing number"}},
      {"census shapes cut",
       [](const std::string& d) { Truncate(d + "/testPopulation.shp", 100); },
       Grid(),
       {"<d>/testPopulation.shp: record 0"}},
      {"census table cut",
       [](const std::string& d) { Truncate(d + "/testPopulation.dbf", 40); },
       Grid(),
       {"<d>/testPopulation.dbf"}},
      {"census projection corrupt",
       [](const std::string& d) {
         // 0xff is above 0x20 and so passes the raw byte check in Check; this case tests that the
         // number is refused and the file named.
         Poke(d + "/testPopulation.prj", NumberAt(d + "/testPopulation.prj"), "\xff");
       },
       Grid(),
       {"<d>/testPopulation.prj", "parsing number"}},
      {"mortality index cut",
       [](const std::string& d) { Truncate(d + "/testMortalityRate.shx", 50); },
       Grid(),
       {"<d>/testMortalityRate.shp: .shx file is unreadable"}},
      {"mortality projection missing",
       [](const std::string& d) { fs::remove(d + "/testMortalityRate.prj"); },
       Grid(),
       {"<d>/testMortalityRate.prj: No such file"}},
      {"saved grid cut",
       [](const std::string& d) { Truncate(d + "/g.gob", fs::file_size(d + "/g.gob") / 2); },
       Run({"-s", "--VariableGridData=<d>/g.gob"}),
       {"<d>/g.gob: tovra.Tovra.Load: cell "}},
      {"saved grid of another kind",
       [](const std::string& d) { Poke(d + "/g.gob", 10, std::string("\0\xff\x01", 3)); },
       Run({"-s", "--VariableGridData=<d>/g.gob"}),
       {"<d>/g.gob: Tovra variable grid data version \"1.\\x00\\xff\\x01"}},
      {"saved grid of text",
       [](const std::string& d) { WriteFile(d + "/g.gob", "not a grid\n"); },
       Run({"-s", "--VariableGridData=<d>/g.gob"}),
       {"<d>/g.gob: tovra.Tovra.Load: "}},
  };
  for (const Case& c : cases) Check(c);
}

TEST_F(HostileTest, MalformedConfigurations) {
  // Writes a configuration of its own beside example.toml, under a name whose extension matches
  // the syntax of the text. Both parameters are captured by value, since the function runs after
  // this call has returned.
  auto config = [](std::string name, std::string text) {
    return [name, text](const std::string& d) { WriteFile(d + "/" + name, text); };
  };
  // Each list refers ten times to the one before it. a0 holds 10 values, a1 stands for 100, and
  // a11, the last, for 10 to the power 12, all from twelve short lines. A reader that expands
  // aliases without a limit would run out of memory or time.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 12; ++i) {
    const std::string p = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + p;
    // Nine more aliases after the one written above make ten in each list.
    for (int k = 0; k < 9; ++k) bomb += ", " + p;
    bomb += "]\n";
  }
  // Several values are picked for their size. 1e400 is beyond the largest double, about 1.8e308.
  // 100000 times 100000 is 10,000,000,000, which does not fit in 32 bits, so the product has to be
  // checked without overflowing. 2000000000 still fits in a signed 32-bit integer, so it has to be
  // stopped by the limit and not by the parser.
  const Case cases[] = {
      {"json syntax",
       config("c.json", "{\"VarGrid\": {\"Xnests\": [1, 2}"),
       {"run", "steady", "--config=<d>/c.json"},
       {"<d>/c.json: parse error at line 1"}},
      {"json huge number",
       config("c.json", "{\"NumIterations\": 1e400}"),
       {"run", "steady", "--config=<d>/c.json"},
       {"<d>/c.json: number overflow"}},
      {"yaml alias bomb",
       config("c.yaml", bomb),
       {"run", "steady", "--config=<d>/c.yaml"},
       {"<d>/c.yaml: too many values"}},
      {"yaml unclosed list",
       config("c.yaml", "VarGrid:\n  Xnests: [1, 2\n"),
       {"run", "steady", "--config=<d>/c.yaml"},
       {"<d>/c.yaml: line 3"}},
      {"hcl unclosed list",
       config("c.hcl", "VarGrid {\n  Xnests = [1, 2\n"),
       {"run", "steady", "--config=<d>/c.hcl"},
       {"<d>/c.hcl: line 3: missing closing ]"}},
      {"hcl infinite iterations",
       config("c.hcl", "NumIterations = 1e999999\n"),
       {"run", "steady", "--config=<d>/c.hcl"},
       {"NumIterations", "is not an integer"}},
      {"properties conflicting keys",
       config("c.properties", "VarGrid.Xnests=5,2\nVarGrid=3\n"),
       {"run", "steady", "--config=<d>/c.properties"},
       {"<d>/c.properties: line 2: key VarGrid conflicts"}},
      {"toml bad header",
       config("c.toml", "[VarGrid\nXnests = [1, 2]\n"),
       {"run", "steady", "--config=<d>/c.toml"},
       {"<d>/c.toml: line 1"}},
      {"toml header of very many parts",
       config(
           "c.toml", "[a" +
                         [] {
                           // Gives a header of 200001 parts, a.a.a and so on. A parser that
                           // recurses once per part could exhaust its stack before it reports
                           // anything.
                           std::string p;
                           for (int i = 0; i < 200000; ++i) p += ".a";
                           return p;
                         }() +
                         "]\n"),
       {"run", "steady", "--config=<d>/c.toml"},
       {"<d>/c.toml: line 1: nested too deeply"}},
      {"toml wrong type",
       [](const std::string& d) {
         // The line lands in the last section of the example, [VarGrid], which is why the message
         // is expected to name VarGrid.CensusPopColumns. No newline is written first, so the
         // example has to end with one.
         std::ofstream(d + "/example.toml", std::ios::app) << "CensusPopColumns = 5\n";
       },
       Run(),
       {"VarGrid.CensusPopColumns"}},
      {"negative nests",
       [](const std::string&) {},
       Run({"--VarGrid.Xnests=-5,2"}),
       {"VarGrid.Xnests entry 0 is -5 but should be >=1"}},
      {"nests too large to divide",
       [](const std::string&) {},
       Run({"--VarGrid.Xnests=5,100000", "--VarGrid.Ynests=5,100000"}),
       {"VarGrid.Xnests entry 1 (100000) times VarGrid.Ynests entry 1 (100000)",
        "more than the limit"}},
      {"first grid too large",
       [](const std::string&) {},
       Grid({"--VarGrid.Xnests=2000000000,2"}),
       {"VarGrid.Xnests entry 0 (2000000000)", "more than the limit"}},
      {"grid projection",
       [](const std::string&) {},
       Run({"--VarGrid.GridProj=+proj=lcc +lat_1=abc"}),
       {"GridProj", "parsing number \"abc\""}},
      {"emission units",
       [](const std::string&) {},
       Run({"--EmissionUnits=kg/fortnight"}),
       {"EmissionUnits", "kg/fortnight"}},
      {"output in a missing directory",
       [](const std::string&) {},
       Run({"--OutputFile=<o>/none/r.shp"}),
       {"OutputFile directory doesn't exist", "<o>/none"}},
  };
  for (const Case& c : cases) Check(c);
}

// Prepends lines to the example configuration (before its first section).
std::function<void(const std::string&)> Prepend(std::string lines) {
  // In TOML, keys before the first section header belong to the top level; the same lines put at
  // the end would become keys of the last section. lines must end with a newline, or it would run
  // into the first line of the example.
  return [lines](const std::string& d) {
    // ReadFile is an argument and so finishes before WriteFile opens the same file and empties it.
    WriteFile(d + "/example.toml", lines + ReadFile(d + "/example.toml"));
  };
}
// Appends lines to the example configuration's [VarGrid] section (its last).
std::function<void(const std::string&)> AppendToVarGrid(std::string lines) {
  return [lines](const std::string& d) {
    // The leading newline keeps the added lines apart from the last line of the example, whether
    // or not that ends with a newline.
    std::ofstream(d + "/example.toml", std::ios::app) << "\n" << lines;
  };
}

// Everyday mistakes that ran with a wrong result or failed only after the
// whole run: each is an error before the run, naming the key, file or
// variable, and leaving nothing that looks like a result.
TEST_F(HostileTest, UserMistakesAreCaughtBeforeTheRun) {
  // Well-formed WKT, so that the case is refused for the projection it names and not for a syntax
  // error. The adjacent literals join into one line.
  const std::string mercator =
      "PROJCS[\"WGS_1984_World_Mercator\",GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\","
      "SPHEROID[\"WGS_1984\",6378137.0,298.257223563]],PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\","
      "0.0174532925199433]],PROJECTION[\"Mercator\"],PARAMETER[\"False_Easting\",0.0],"
      "PARAMETER[\"False_Northing\",0.0],PARAMETER[\"Central_Meridian\",0.0],PARAMETER["
      "\"Standard_Parallel_1\",0.0],UNIT[\"Meter\",1.0]]";
  // No shell is involved, so ${CENSUSDIR} and ${OUTDIR} reach the program as written, and they are
  // unset there because Spawn passes a fresh environment. ${OUTDIR}/r.shp then becomes /r.shp, a
  // file in the root directory. PopExposure1 and PopExposure2 differ in their last character
  // alone, so both shorten to PopExposure and would share a column.
  const Case cases[] = {
      {"misspelt key",
       Prepend("EmisionUnits = \"kg/year\"\n"),
       Run(),
       {"<d>/example.toml", "unknown option \"EmisionUnits\"",
        "closest option is \"EmissionUnits\""}},
      {"misspelt key in a section",
       AppendToVarGrid("PopThresold = 1000\n"),
       Run(),
       {"<d>/example.toml", "\"VarGrid.PopThresold\"", "\"VarGrid.PopThreshold\""}},
      {"plural key",
       Prepend("OutputFiles = \"x.shp\"\n"),
       Grid(),
       {"<d>/example.toml", "\"OutputFiles\"", "\"OutputFile\""}},
      {"keys that differ only in case",
       Prepend("emissionunits = \"kg/year\"\n"),
       Run(),
       {"<d>/example.toml", "\"emissionunits\"", "\"EmissionUnits\"",
        "differ only in letter case"}},
      {"dotted key beside its section",
       Prepend("\"VarGrid.Xnests\" = [2, 2]\n"),
       Run(),
       {"<d>/example.toml", "the key \"VarGrid.Xnests\" sets the option \"VarGrid.Xnests\" twice"}},
      {"section given a value",
       [](const std::string& d) { WriteFile(d + "/c.json", "{\"VarGrid\": 5}"); },
       {"run", "steady", "--config=<d>/c.json", "--OutputFile=<o>/r.shp"},
       {"<d>/c.json", "\"VarGrid\" is a section of options"}},
      {"bad value in the environment",
       [](const std::string&) {},
       Run(),
       {"TOVRA_NUMITERATIONS", "NumIterations", "many"},
       {"TOVRA_NUMITERATIONS=many"}},
      {"output file of another kind",
       [](const std::string&) {},
       Run({"--OutputFile=<o>/r.csv"}),
       {"OutputFile", "<o>/r.csv", ".shp"}},
      {"output file that is a directory",
       [](const std::string&) {},
       Run({"--OutputFile=<o>"}),
       {"OutputFile", "is a directory"}},
      {"misspelt grid projection",
       [](const std::string&) {},
       Run({"--VarGrid.GridProj=+proj=lccc +lat_1=33 +lat_2=45 +lat_0=40 +lon_0=-97"}),
       {"VarGrid.GridProj", "lccc"}},
      {"grid projection the results cannot describe",
       [](const std::string&) {},
       Run({"--VarGrid.GridProj=" + mercator}),
       {"VarGrid.GridProj", ".prj", "Mercator"}},
      {"unknown variable on a grid built for the run",
       Outputs("A = \"Nope * 2\"\n"),
       Run({"--static", "--creategrid"}),
       {"output variable \"A\"", "undefined variable name 'Nope'"}},
      {"function given too many arguments",
       Outputs("Deaths = \"coxHazard(loglogRR(PrimaryPM25), TotalPop)\"\n"),
       Run({"--static", "--creategrid"}),
       {"output variable \"Deaths\"", "got 2 arguments for function 'coxHazard', but needs 3"}},
      {"sum outside braces",
       Outputs("S = \"sum(TotalPop)\"\n"),
       Run(),
       {"output variable \"S\"", "'sum' needs a list"}},
      {"two outputs in one column",
       Outputs("PopExposure1 = \"TotalPop * PrimaryPM25\"\nPopExposure2 = \"TotalPop * SOA\"\n"),
       Run(),
       {"'PopExposure1'", "'PopExposure2'", "'PopExposure'"}},
      {"outputs differing in letter case",
       [](const std::string&) {},
       Run({R"(--OutputVariables={"pm": "PrimaryPM25", "PM": "SOA"})"}),
       {"'PM'", "'pm'", ".dbf column"}},
      {"output name too long",
       Outputs("ExposureTotal = \"TotalPop * PrimaryPM25\"\n"),
       Run(),
       {"'ExposureTotal' exceeds 10 characters", "cut to 'ExposureTot'"}},
      {"emission file without rate columns",
       [](const std::string& d) {
         // Makes a copy of the emission file that keeps two columns, neither of them an emission
         // rate. Search looks ogr2ogr up in the caller's PATH, since it may be installed outside
         // /usr/bin and /bin.
         Outcome r =
             Exec("ogr2ogr", {"-select", "Height,Diam", d + "/stacks.shp", d + "/testEmis.shp"}, d,
                  tovra::testing::ExecOptions().Search());
         ASSERT_EQ(r.status, 0) << "ogr2ogr (installed by scripts/setup.sh): " << r.err;
       },
       Run({"--EmissionsShapefiles=<d>/stacks.shp"}),
       {"<d>/stacks.shp", "none of the emission rate columns", "its columns are: Height, Diam"}},
      {"every emission outside the grid",
       [](const std::string&) {},
       Run({"--VarGrid.VariableGridXo=1000000"}),
       {"every emission lies outside the grid"}},
      {"census path through an unset variable",
       [](const std::string&) {},
       Run({"--VarGrid.CensusFile=${CENSUSDIR}/testPopulation.shp"}),
       {"/testPopulation.shp"},
       {},
       {"warning: the environment variable CENSUSDIR is not set", "(in VarGrid.CensusFile)"}},
      {"output path made absolute by an unset variable",
       [](const std::string&) {},
       Run({"--OutputFile=${OUTDIR}/r.shp"}),
       {"OutputFile", "\"/r.shp\"", "OUTDIR is not set"}},
  };
  for (const Case& c : cases) Check(c);
}

TEST_F(HostileTest, BadOutputExpressions) {
  // V0 uses V1, V1 uses V2, and so on up to V4999, which uses V5000. V0 thus depends on 5000 other
  // outputs, far above the 256 that the message names.
  std::string chain;
  for (int i = 0; i < 5000; ++i)
    chain += "V" + std::to_string(i) + " = \"V" + std::to_string(i + 1) + " + 1\"\n";
  // The chain ends in a known variable, so neither a cycle nor an undefined name can be the reason
  // for the refusal.
  chain += "V5000 = \"TotalPM25\"\n";
  std::string doubling;
  // D100 is "D101 * D101", D101 is "D102 * D102", and so on for 60 steps. Written out, D100 would
  // hold 2 to the power 60 copies of TotalPM25, yet the chain is only 60 deep and stays under the
  // limit of 256 that the case above tests. The size has to be limited separately.
  for (int i = 0; i < 60; ++i) {
    const std::string next = "D" + std::to_string(101 + i);
    doubling += "D" + std::to_string(100 + i) + " = \"" + next + " * " + next + "\"\n";
  }
  doubling += "D160 = \"TotalPM25\"\n";
  const Case cases[] = {
      {"output cycle",
       Outputs("A = \"B * 2\"\nB = \"A + 1\"\n"),
       Run(),
       {"in a cycle: A -> B -> A"}},
      {"unknown function",
       Outputs("A = \"frobnicate(TotalPM25)\"\n"),
       Run(),
       {"unknown function \"frobnicate\""}},
      {"unknown variable",
       Outputs("A = \"Nope * 2\"\n"),
       Run(),
       {"undefined variable name 'Nope'"}},
      {"deep nesting",
       Outputs("A = \"" + std::string(20000, '(') + "1" + std::string(20000, ')') + "\"\n"),
       Run(),
       {"nested too deeply"}},
      {"long chain of outputs", Outputs(chain), Run(), {"more than 256 other outputs"}},
      {"outputs doubling at every step",
       Outputs(doubling),
       Run(),
       {"when the outputs it uses are written out"}},
      {"empty expression", Outputs("A = \"\"\n"), Run(), {"empty expression"}},
  };
  for (const Case& c : cases) Check(c);
}

// An emission shape of a kind the allocation cannot share out ends the run
// with the logged line and exit status 1, as a clipping failure does.
TEST_F(HostileTest, UnsupportedEmissionShapeEndsTheRun) {
  // Replaces the example's own emission file under the same name, so Run needs no extra option and
  // the configuration stays as it is.
  auto multiPoints = [](const std::string& d) {
    WriteFile(d + "/mp.geojson", R"({"type":"FeatureCollection","features":[{"type":"Feature",)"
                                 R"("properties":{"VOC":1.0},"geometry":{"type":"MultiPoint",)"
                                 R"("coordinates":[[-97.0,40.0],[-97.01,40.01]]}}]})");
    // The old shapefile goes with its side files, so that ogr2ogr creates a new one and no old
    // table or index is left beside the new shapes. fs::remove does not fail on a file that is
    // absent.
    for (const char* ext : {".shp", ".shx", ".dbf", ".prj", ".cpg"})
      fs::remove(d + "/testEmis" + ext);
    // ogr2ogr takes the destination before the source.
    Outcome r = Exec("ogr2ogr", {"-f", "ESRI Shapefile", d + "/testEmis.shp", d + "/mp.geojson"}, d,
                     tovra::testing::ExecOptions().Search());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    fs::remove(d + "/mp.geojson");
  };
  // The first point, at -97, 40, appears in the message as X:0, Y:0. The projected coordinates of
  // the second are left out of the expected texts, which hold just the parts before and after
  // them.
  Case c = {
      "emission multipoints",
      multiPoints,
      Run(),
      {"unsupported geometry type: geom.MultiPoint{geom.Point{X:0, Y:0}, ", "} in emissions file"}};
  // Set by name because status is the last member; in the braces above, env and log would have to
  // be written out first.
  c.status = 1;
  Check(c);
}

// Inputs that are not regular files are refused at once, naming the file
// and what it is; none may block the program (Check's time limit).
TEST_F(HostileTest, InputsThatAreNotRegularFiles) {
  // Nothing ever writes to the FIFO, so a program that simply opened it for reading would wait
  // until Exec kills it. It is made after Check has copied the clean set, so the copy does not
  // meet it.
  auto fifo = [](const std::string& name) {
    return [name](const std::string& d) { ASSERT_EQ(::mkfifo((d + "/" + name).c_str(), 0600), 0); };
  };
  const Case cases[] = {
      {"configuration file is a FIFO",
       fifo("fifo.toml"),
       {"run", "steady", "--config=<d>/fifo.toml", "--OutputFile=<o>/r.shp"},
       {"<d>/fifo.toml is a FIFO, not a regular file"}},
      {"CTM data is a FIFO",
       fifo("ctm.ncf"),
       Grid({"--TovraData=<d>/ctm.ncf"}),
       {"<d>/ctm.ncf is a FIFO, not a regular file"}},
      {"census file is a FIFO",
       [](const std::string& d) {
         // mkfifo fails when the name is already taken, so the regular file has to go first.
         fs::remove(d + "/testPopulation.shp");
         ASSERT_EQ(::mkfifo((d + "/testPopulation.shp").c_str(), 0600), 0);
       },
       Grid(),
       {"testPopulation.shp is a FIFO, not a regular file"}},
      {"saved grid is a FIFO",
       fifo("fifo.gob"),
       Run({"--static", "--VariableGridData=<d>/fifo.gob"}),
       {"<d>/fifo.gob is a FIFO, not a regular file"}},
      {"saved grid of sr is a FIFO",
       fifo("fifo.gob"),
       {"sr", "--config=<d>/example.toml", "--VariableGridData=<d>/fifo.gob",
        "--SR.OutputFile=<o>/sr.ncf", "--layers=0"},
       {"<d>/fifo.gob is a FIFO, not a regular file"}},
      {"emission file is a directory",
       [](const std::string& d) { fs::create_directory(d + "/dir.shp"); },
       Run({"--EmissionsShapefiles=<d>/dir.shp"}),
       {"<d>/dir.shp is a directory, not a regular file"}},
      {"emission file is a link to /dev/zero",
       [](const std::string& d) { fs::create_symlink("/dev/zero", d + "/zero.shp"); },
       Run({"--EmissionsShapefiles=<d>/zero.shp"}),
       {"<d>/zero.shp is a character device, not a regular file"}},
      {"NUL in a path of the configuration file",
       Prepend("LogFile = \"r\\u0000evil.log\"\n"),
       Run(),
       {"option LogFile", "NUL character"}},
      {"emission polygon that crosses itself",
       [](const std::string& d) {
         // The ring joins the corners in an order that makes its first and third edges the two
         // diagonals of a rectangle. They cross at -97.0, 40.05, which gives a bow tie instead of
         // a simple polygon.
         WriteFile(d + "/bowtie.geojson",
                   R"({"type":"FeatureCollection","features":[{"type":"Feature",)"
                   R"("properties":{"VOC":1.0},"geometry":{"type":"Polygon","coordinates":)"
                   R"([[[-97.1,40.0],[-96.9,40.1],[-96.9,40.0],[-97.1,40.1],[-97.1,40.0]]]}}]})");
         Outcome r =
             Exec("ogr2ogr", {"-f", "ESRI Shapefile", d + "/bowtie.shp", d + "/bowtie.geojson"}, d,
                  tovra::testing::ExecOptions().Search());
         ASSERT_EQ(r.status, 0) << r.out << r.err;
         fs::remove(d + "/bowtie.geojson");
       },
       Run({"--EmissionsShapefiles=<d>/bowtie.shp"}),
       {"emissions file <d>/bowtie.shp, record 0: its boundary crosses itself"}},
  };
  for (const Case& c : cases) Check(c);
}

// grid logs where run steady logs: on standard output, and into LogFile.
TEST_F(HostileTest, GridWritesItsLogFile) {
  // Does not use Check, which expects a failure and no output. The clean inputs are read in place,
  // because the grid and the log both go to a directory of their own.
  const std::string o = *dir_ + "/gridlog";
  fs::remove_all(o);
  fs::create_directories(o);
  Outcome r = Exec(TOVRA_PROGRAM,
                   {"grid", "--config=" + *dir_ + "/clean/example.toml",
                    "--VariableGridData=" + o + "/g.gob", "--LogFile=" + o + "/grid.log"},
                   o, tovra::testing::ExecOptions().Limit(60));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The same complete line, newline included, must be in both places, so a log that lacks the
  // closing message fails.
  const std::string success = "Grid successfully created at " + o + "/g.gob\n";
  EXPECT_THAT(r.out, HasSubstr(success));
  EXPECT_THAT(ReadFile(o + "/grid.log"), HasSubstr(success));
  // Progress lines belong with the log on standard output, so none may appear on standard error.
  EXPECT_THAT(r.err, Not(HasSubstr("Creating grid")));
  fs::remove_all(o);
}

// A stop by signal: either the earlier output is kept and the program says
// "interrupted" with status 128 + the signal, or the new output is complete
// and the program ends as a success; never a status of a stop with a new
// file, and no temporary file left.
TEST_F(HostileTest, SignalsKeepTheEarlierOutputOrFinish) {
  const std::string base = *dir_ + "/signals", o = base + "/out";
  fs::remove_all(base);
  fs::create_directories(o);
  // Known contents that are not a grid, so one comparison tells whether the program has replaced
  // the file.
  const std::string earlier = "an earlier saved grid";
  struct Case {
    int sig;
    int delayMs;
  };
  int interrupted = 0, finished = 0;
  // The delays spread the signals from the start of the work to a point where a small grid may be
  // done. Which runs finish depends on the speed of the machine, so both endings are accepted for
  // each.
  for (const Case& c : {Case{SIGTERM, 0}, Case{SIGINT, 20}, Case{SIGHUP, 60}, Case{SIGTERM, 200},
                        Case{SIGINT, 2000}}) {
    SCOPED_TRACE(std::to_string(c.sig) + " after " + std::to_string(c.delayMs) + " ms");
    // Written anew for each signal, since a run that finished has replaced it.
    WriteFile(o + "/g.gob", earlier);
    tovra::testing::Running run = tovra::testing::Spawn(
        TOVRA_PROGRAM,
        {"grid", "--config=" + *dir_ + "/clean/example.toml", "--VariableGridData=" + o + "/g.gob"},
        o, tovra::testing::ExecOptions().Limit(60));
    // A signal that came before the program had set up its handling would kill it by default. Wait
    // would then report -1 instead of 128 plus the signal, and the test would fail for a reason it
    // is not about.
    tovra::testing::WaitUntilSignalsAreHandled(run);
    // The program may end during this pause. Its process id still stays reserved until Wait
    // collects it, so the kill that follows cannot reach an unrelated process.
    std::this_thread::sleep_for(std::chrono::milliseconds(c.delayMs));
    ::kill(run.pid, c.sig);
    Outcome r = tovra::testing::Wait(run);
    if (r.status == 0) {
      ++finished;
      EXPECT_THAT(r.out, HasSubstr("Grid successfully created at " + o + "/g.gob"));
      EXPECT_NE(ReadFile(o + "/g.gob"), earlier);
    } else {
      ++interrupted;
      // SIGHUP gives 129, SIGINT 130 and SIGTERM 143. The program has to exit with this status
      // itself, as Wait reports -1 for one that a signal killed.
      EXPECT_EQ(r.status, 128 + c.sig) << r.out << r.err;
      EXPECT_THAT(r.err, HasSubstr("interrupted by SIG"));
      EXPECT_EQ(ReadFile(o + "/g.gob"), earlier);
    }
    // The exact listing shows that neither a temporary file nor a log stays behind, whichever way
    // the run ended.
    EXPECT_EQ(Files(o), std::set<std::string>{"g.gob"});
  }
  // If each run had finished first, the checks for an interrupted run would not have been made at
  // all. The case without delay is the likeliest to be interrupted.
  EXPECT_GT(interrupted, 0);
  fs::remove_all(base);
}

// Outputs are never written through a link, and an output that cannot be
// written leaves the earlier one as it was, with a message naming the file
// and the reason.
TEST_F(HostileTest, OutputsAreNotRedirectedAndSurviveAFullDisk) {
  const std::string base = *dir_ + "/writers", o = base + "/out";
  struct Writer {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> outputs;  // the files it writes, in o
  };
  const std::string config = "--config=" + *dir_ + "/clean/example.toml";
  // The steady run loads the clean saved grid and only reads it, so it can be shared by the
  // rounds. Its r.log is listed although no option asks for it, because the run writes it beside
  // r.shp.
  const Writer writers[] = {
      {"grid", {"grid", config, "--VariableGridData=" + o + "/g.gob"}, {"g.gob"}},
      {"run steady",
       {"run", "steady", config, "--static", "--VariableGridData=" + *dir_ + "/clean/g.gob",
        "--OutputFile=" + o + "/r.shp"},
       {"r.shp", "r.log"}},
  };
  // The three starting states of a round: the output names are links to another file; links stand
  // at names a temporary file might get; or the files written may not grow past a small size. The
  // number in the trace is the value here, 0 to 2.
  enum Attack { kLinkAtTarget, kLinksAtOldTemporaryNames, kFullDisk };
  for (const Writer& w : writers) {
    for (Attack attack : {kLinkAtTarget, kLinksAtOldTemporaryNames, kFullDisk}) {
      SCOPED_TRACE(w.name + " attack " + std::to_string(attack));
      fs::remove_all(base);
      fs::create_directories(o);
      // Lies beside the output directory and not in it. Its text has to be the same after each
      // round.
      const std::string victim = base + "/victim";
      WriteFile(victim, "the victim's file");
      for (const std::string& f : w.outputs) {
        if (attack == kLinkAtTarget) {
          fs::create_symlink(victim, o + "/" + f);
        } else {
          WriteFile(o + "/" + f, "earlier " + f);
        }
      }
      if (attack == kLinksAtOldTemporaryNames) {
        // The names of earlier versions, for the next process ids.
        pid_t probe = fork();
        // _exit ends the child at once, without running the exit handlers and buffer flushes it
        // inherited from the test program.
        if (probe == 0) _exit(0);
        waitpid(probe, nullptr, 0);
        // Linux usually hands out process ids in rising order, so the program started below most
        // likely gets one of the 399 after the probe's.
        for (pid_t p = probe + 1; p < probe + 400; ++p) {
          for (const std::string& f : w.outputs) {
            // For g.gob and process id 123 the links are g.gob.tmp123 and g.tmp123.gob, the number
            // after the whole name or before the extension.
            const std::string stem = f.substr(0, f.find('.')), ext = f.substr(f.find('.'));
            fs::create_symlink(victim, o + "/" + f + ".tmp" + std::to_string(p));
            fs::create_symlink(victim, o + "/" + stem + ".tmp" + std::to_string(p) + ext);
          }
        }
      }
      tovra::testing::Running run;
      if (attack == kFullDisk) {
        // Files may grow to 4 KiB; larger writes fail as on a full disk.
        struct rlimit old {
        }, small{};
        getrlimit(RLIMIT_FSIZE, &old);
        // Copying the old limits keeps the hard limit. Only the soft one is lowered, so the
        // process may raise it again afterwards.
        small = old;
        small.rlim_cur = 4096;
        // By default SIGXFSZ kills a process that writes past the limit. An ignored signal stays
        // ignored across fork and exec, so in the program the write fails with an error it can
        // report. This has to be set before Spawn for the child to inherit it.
        auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        run = tovra::testing::Spawn(TOVRA_PROGRAM, w.args, o,
                                    tovra::testing::ExecOptions().Limit(60));
        // The child got its own copy of the limit at the fork, so the test can lift its own at
        // once without affecting the running program.
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);
      } else {
        run = tovra::testing::Spawn(TOVRA_PROGRAM, w.args, o,
                                    tovra::testing::ExecOptions().Limit(60));
      }
      Outcome r = tovra::testing::Wait(run);
      EXPECT_EQ(ReadFile(victim), "the victim's file");
      if (attack == kFullDisk) {
        EXPECT_EQ(r.status, 255) << r.out << r.err;
        // These messages are looked for on standard error. The limit applies to each file
        // separately, including the two that capture the program's output, so text past 4 KiB in
        // either would be missing here.
        EXPECT_THAT(r.err, HasSubstr(o + "/"));
        EXPECT_THAT(r.err, HasSubstr("File too large"));
        for (const std::string& f : w.outputs) {
          // The log is left out because a run that fails may still write its own, as Check allows.
          if (f.find(".log") == std::string::npos) {
            EXPECT_EQ(ReadFile(o + "/" + f), "earlier " + f);
          }
        }
      } else {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        for (const std::string& f : w.outputs) {
          // The link itself must have been replaced by a real file; writing through it would have
          // kept the link and changed the victim.
          EXPECT_FALSE(fs::is_symlink(o + "/" + f)) << f;
          EXPECT_NE(ReadFile(o + "/" + f), "earlier " + f) << f;
        }
      }
      // The exact listing cannot be compared here, since the planted links may remain. Their names
      // contain ".tmp" but not "tovra-tmp.", so they do not match.
      for (const std::string& f : Files(o)) EXPECT_THAT(f, Not(HasSubstr("tovra-tmp."))) << f;
    }
  }
  fs::remove_all(base);
}

}  // namespace
