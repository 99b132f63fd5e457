// Runs the built program as a user would: in a temporary directory, with a
// clean environment and a hard time limit, and checks what it prints and
// its exit status.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tovra/exec_test_util.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tovra::testing::Exec;
using tovra::testing::Outcome;
using tovra::testing::ReadFile;

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovra_program_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name) << text;
  }

  // Runs the program with args; the environment holds only PATH, HOME and
  // the given variables; killed after 20 s.
  Outcome Tovra(std::vector<std::string> args, std::vector<std::string> env = {}) {
    return Exec(TOVRA_PROGRAM, std::move(args), dir_,
                tovra::testing::ExecOptions().Env(std::move(env)).Limit(20));
  }

  std::string dir_;
};

TEST_F(ProgramTest, VersionPrintsItsLineTwice) {
  Outcome r = Tovra({"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Tovra v" TOVRA_VERSION "\n");
  EXPECT_EQ(r.err, "Tovra v" TOVRA_VERSION "\n");
}

TEST_F(ProgramTest, ErrorsPrintTwiceAndExit255) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"version", "--config=missing.toml"},
       "tovra: problem reading configuration file: open missing.toml: No such file or directory"},
      {{"version", "--config", "c.ini"},
       "tovra: problem reading configuration file: Unsupported Config Type \"ini\""},
      {{"run", "steady", "--NumIterations=abc"},
       "invalid argument \"abc\" for \"--NumIterations\" flag: not an integer"},
      {{"run", "steady", "--EmissionUnits=ug/S"},
       "the EmissionUnits variable in the configuration file needs to be set to either tons/year, "
       "kg/year, ug/s, or μg/s, but is currently set to `ug/S`"},
      {{"run", "steady", "--OutputFile=nodir/out.shp"},
       "tovra: the OutputFile directory doesn't exist: stat nodir: No such file or directory"},
      {{"run", "steady", "--VarGrid.VariableGridDy=0"},
       "parsing grid configuration: VarGrid.VariableGridDy=0 but should be >0"},
      {{"run", "steady", "--VarGrid.MortalityRateColumns=AllCause"},
       "tovra: option VarGrid.MortalityRateColumns: parse error"},
      {{"run", "steady", "--LogFile=nodir/x.log"},
       "tovra: problem creating log file: open nodir/x.log: No such file or directory"},
  };
  for (const Case& c : cases) {
    Outcome r = Tovra(c.args);
    EXPECT_EQ(r.status, 255) << c.message;
    EXPECT_THAT(r.out, StartsWith(c.message)) << c.message;
    // (after warnings of the unset TOVRA_SRC of the default paths)
    EXPECT_THAT(r.err, HasSubstr("Error: " + c.message)) << c.message;
    EXPECT_THAT(r.err, HasSubstr("\nUsage:\n")) << c.message;
  }
  Outcome r = Tovra({"nosuch"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "unknown command \"nosuch\" for \"tovra\"\n");
  EXPECT_EQ(r.err,
            "Error: unknown command \"nosuch\" for \"tovra\"\nRun 'tovra --help' for usage.\n");
}

// Messages that tell the user which option to change, or what to type.
TEST_F(ProgramTest, MessagesSayWhatToDo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"preproc"}, "tovra preprocessor: Preproc.StartDate is not set (YYYYMMDD)"},
      {{"preproc", "--Preproc.StartDate=20050101"},
       "tovra preprocessor: Preproc.EndDate is not set (YYYYMMDD)"},
      {{"grid", "--VarGrid.GridProj=+proj=longlat +datum=WGS84"},
       "tovra: the grid projection VarGrid.GridProj is longlat, in degrees, but the grid's origin "
       "(VarGrid.VariableGridXo, VarGrid.VariableGridYo) and cell size (VarGrid.VariableGridDx, "
       "VarGrid.VariableGridDy) are not in the projection's units: the grid reaches x "
       "-2.736e+06 to 2.448e+06 and y -2.088e+06 to 1.944e+06, outside longitudes -180 to 180 and "
       "latitudes -90 "
       "to 90; give them in degrees, or use a projection in metres"},
      {{"rnu"}, "unknown command \"rnu\" for \"tovra\" (did you mean \"run\"?)"},
      {{"preporc"}, "unknown command \"preporc\" for \"tovra\" (did you mean \"preproc\"?)"},
      {{"run", "stedy"}, "unknown command \"stedy\" for \"tovra run\" (did you mean \"steady\"?)"},
  };
  for (const Case& c : cases) {
    Outcome r = Tovra(c.args);
    EXPECT_EQ(r.status, 255) << c.message;
    EXPECT_EQ(r.out, c.message + "\n");
    EXPECT_THAT(r.err, HasSubstr("Error: " + c.message + "\n"));
  }
}

TEST_F(ProgramTest, RequestedHelpOnStandardOutput) {
  // Help the user asked for goes to standard output (so it can be piped);
  // --help and -h alone start no web form.
  struct Case {
    std::vector<std::string> args;
    std::string usage;
  };
  const Case cases[] = {
      {{"--help"}, "Usage:\n  tovra [command]\n"},
      {{"-h"}, "Usage:\n  tovra [command]\n"},
      {{"run"}, "Usage:\n  tovra run [command]\n"},
      {{"help", "run", "steady"}, "Usage:\n  tovra run steady [flags]\n"},
      {{"run", "steady", "-h"}, "Usage:\n  tovra run steady [flags]\n"},
      {{"grid", "--help"}, "Usage:\n  tovra grid [flags]\n"},
  };
  for (const Case& c : cases) {
    Outcome r = Tovra(c.args);
    EXPECT_EQ(r.status, 0) << c.usage;
    EXPECT_THAT(r.out, HasSubstr(c.usage));
    EXPECT_EQ(r.err, "") << c.usage;
  }
  EXPECT_THAT(Tovra({"help", "run", "steady"}).out, HasSubstr("--NumIterations int"));
}

// One configuration in the five formats: the file's values are the ones
// used (not the defaults), and flags win over them. Each step overrides one
// more bad file value with a flag and meets the next one.
TEST_F(ProgramTest, FlagOverFileOverDefaultInEveryFormat) {
  Write("c.json", R"cfg({"VarGrid": {"VariableGridDy": -5, "Xnests": [2, 2], "Ynests": [2, 2]},
    "OutputFile": "${OUTDIR}/run.shp", "EmissionUnits": "kg/day", "LogFile": "logs/run.log",
    "OutputVariables": {"PM": "PrimaryPM25 +\n SOA"}})cfg");
  Write(
      "c.toml",
      "OutputFile = \"${OUTDIR}/run.shp\"\nEmissionUnits = \"kg/day\"\nLogFile = \"logs/run.log\"\n"
      "[vargrid]\nvariablegriddy = -5\nXnests = [2, 2]\nYnests = [2, 2]\n[OutputVariables]\nPM = "
      "\"PrimaryPM25 +\\n SOA\"\n");
  Write("c.yaml",
        "VarGrid:\n  VariableGridDy: -5\n  Xnests: [2, 2]\n  Ynests: [2, 2]\nOutputFile: "
        "${OUTDIR}/run.shp\n"
        "EmissionUnits: kg/day\nLogFile: logs/run.log\nOutputVariables:\n  PM: \"PrimaryPM25 +\\n "
        "SOA\"\n");
  Write("c.properties",
        "VarGrid.VariableGridDy = -5\nVarGrid.Xnests = 2, 2\nVarGrid.Ynests = 2 2\nOutputFile = "
        "${OUTDIR}/run.shp\n"
        "EmissionUnits = kg/day\nLogFile = logs/run.log\nOutputVariables.PM = PrimaryPM25 +\\n "
        "SOA\n");
  Write("c.hcl",
        "VarGrid {\n  VariableGridDy = -5\n  Xnests = [2, 2]\n  Ynests = [2, 2]\n}\nOutputFile = "
        "\"${OUTDIR}/run.shp\"\n"
        "EmissionUnits = \"kg/day\"\nLogFile = \"logs/run.log\"\nOutputVariables {\n  PM = "
        "\"PrimaryPM25 +\\n SOA\"\n}\n");
  const std::vector<std::string> env = {"OUTDIR=missing"};
  for (const char* file : {"c.json", "c.toml", "c.yaml", "c.properties", "c.hcl"}) {
    SCOPED_TRACE(file);
    std::vector<std::string> args = {"run", "steady", std::string("--config=") + file};
    Outcome r = Tovra(args, env);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "parsing grid configuration: VarGrid.VariableGridDy=-5 but should be >0\n");

    args.push_back("--VarGrid.VariableGridDy=1000");
    r = Tovra(args, env);
    EXPECT_EQ(
        r.out,
        "tovra: the OutputFile directory doesn't exist: stat missing: No such file or directory\n");

    args.push_back("--OutputFile=res.shp");
    r = Tovra(args, env);
    EXPECT_THAT(r.out, EndsWith("but is currently set to `kg/day`\n"));

    args.push_back("--EmissionUnits=μg/s");
    r = Tovra(args, env);
    EXPECT_EQ(r.out,
              "tovra: problem creating log file: open logs/run.log: No such file or directory\n");

    args.push_back("--LogFile=run.log");
    r = Tovra(args, env);
    EXPECT_EQ(r.status, 255);
    // The options are all read; the run reaches the model, which looks for
    // the default emissions in the sample-data directory (TOVRA_SRC unset).
    const std::string missing =
        "there was a problem reading the emissions shapefile '/testdata/testEmis'. The error "
        "message was "
        "shp.NewDecoder: open /testdata/testEmis.shp: No such file or directory.\n";
    EXPECT_THAT(r.out, EndsWith(missing));
    std::string log = ReadFile(dir_ + "/run.log");
    EXPECT_THAT(log, EndsWith("run failed: " + missing));
    fs::remove(dir_ + "/run.log");
  }
  // Without a file the defaults hold: the log goes beside the default output.
  Outcome r = Tovra({"run", "steady"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(fs::exists(dir_ + "/tovra_output.log"));
}

// TOVRA_<OPTION> variables, any letter case, dots as underscores: between
// the flag and the configuration file.
TEST_F(ProgramTest, EnvironmentBetweenFlagAndFile) {
  Write("c.toml", "[VarGrid]\nVariableGridDy = -5\n");
  const std::string msg = "parsing grid configuration: VarGrid.VariableGridDy=";
  Outcome r = Tovra({"run", "steady", "--config=c.toml"});
  EXPECT_THAT(r.out, StartsWith(msg + "-5 "));
  r = Tovra({"run", "steady", "--config=c.toml"}, {"tovra_VarGrid_VariableGridDy=-7"});
  EXPECT_THAT(r.out, StartsWith(msg + "-7 "));
  r = Tovra({"run", "steady", "--config=c.toml", "--VarGrid.VariableGridDy=-9"},
            {"TOVRA_VARGRID_VARIABLEGRIDDY=-7"});
  EXPECT_THAT(r.out, StartsWith(msg + "-9 "));
  // The configuration file itself can come from the environment.
  r = Tovra({"run", "steady"}, {"TOVRA_CONFIG=c.toml"});
  EXPECT_THAT(r.out, StartsWith(msg + "-5 "));
  // A value the option cannot take names the variable; one that sets no
  // option is a warning naming the closest.
  r = Tovra({"version"}, {"TOVRA_NUMITERATIONS=many"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out,
            "tovra: the environment variable TOVRA_NUMITERATIONS (option NumIterations) holds "
            "\"many\": not an integer\n");
  r = Tovra({"version"}, {"TOVRA_EMISIONUNITS=kg/year"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("warning: the environment variable TOVRA_EMISIONUNITS sets no "
                               "option and is ignored; the closest is TOVRA_EMISSIONUNITS\n"));
  // The help tells of them.
  r = Tovra({"--help"});
  EXPECT_THAT(r.out, HasSubstr("TOVRA_EMISSIONUNITS, TOVRA_VARGRID_GRIDPROJ"));
}

TEST_F(ProgramTest, BadFileValuesAndFiles) {
  Write("bad.yaml", "NumIterations: many\n");
  Outcome r = Tovra({"run", "steady", "--config=bad.yaml"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "tovra: option NumIterations: the value \"many\" is not an integer\n");
  Write("broken.json", "{\"a\": ");
  r = Tovra({"run", "steady", "--config=broken.json"});
  EXPECT_EQ(r.status, 255);
  EXPECT_THAT(r.out, StartsWith("tovra: problem reading configuration file: broken.json: "));
  Write("nests.toml", "[VarGrid]\nXnests = [2, 2.5]\n");
  r = Tovra({"run", "steady", "--config=nests.toml"});
  EXPECT_EQ(r.status, 255);
  EXPECT_THAT(r.out,
              StartsWith("tovra: option VarGrid.Xnests: the value list{integer(2), float(2.5)}"));
}

TEST_F(ProgramTest, ClosedOutputPipeIsNoCrash) {
  // Standard output closed before the program writes its version line.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    std::string prog = TOVRA_PROGRAM;
    char* argv[] = {prog.data(), const_cast<char*>("version"), nullptr};
    char* envp[] = {nullptr};
    execve(prog.c_str(), argv, envp);
    _exit(121);
  }
  close(fds[1]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  EXPECT_TRUE(WIFEXITED(wstatus)) << "killed by signal " << WTERMSIG(wstatus);
}

}  // namespace
