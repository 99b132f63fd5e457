/*
 * Checks which value a Store gives for an option when a default, a configuration file, the
 * environment and a command's flag may each supply one. The first test writes one configuration in
 * five formats and compares the texts ReadAll makes from the typed getters, so a format that loses
 * or changes a value shows up as a different text. The second feeds parsed JSON to the store and
 * pins the messages for values of the wrong type. The last two add sources one by one and read the
 * key again in between, so the order of their statements matters.
 */
#include "tovrautil/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testing/matchers.h"
#include "tovrautil/checks.h"
#include "tovrautil/configfile.h"
#include "tovrautil/options.h"

using ::tovra::matchers::IsOk;

namespace tovra::tovrautil {
namespace {

using ::testing::HasSubstr;

// One logical configuration, written in each of the five formats, with
// section and key spellings that differ in letter case between formats.
const char* kJSON = R"cfg({
  "static": true, "creategrid": true, "layers": [0, 2], "begin": 3, "end": 10,
  "rpcport": "7000", "NumIterations": 5, "OutputAllLayers": true,
  "EmissionUnits": "kg/year", "OutputFile": "${OUT}/run.shp", "LogFile": "",
  "EmissionsShapefiles": ["a.shp", "b.shp"], "TovraData": "data.ncf",
  "VariableGridData": "grid.gob",
  "OutputVariables": {"TotalPM25": "PrimaryPM25 + pNH4",
                      "Deaths": "coxHazard(loglogRR(TotalPM25),\nTotalPop, AllCause)"},
  "VarGrid": {"VariableGridXo": -4000, "VariableGridYo": -4000.5, "VariableGridDx": 4000,
              "VariableGridDy": 4000, "Xnests": [2, 2, 2], "Ynests": [3, 2, 2],
              "HiResLayers": 1, "PopDensityThreshold": 0.0001, "PopThreshold": 25000,
              "PopConcThreshold": 1e-8, "CensusFile": "census.shp",
              "CensusPopColumns": ["TotalPop", "Black"], "PopGridColumn": "TotalPop",
              "MortalityRateFile": "mort.shp",
              "MortalityRateColumns": {"AllCause": "TotalPop", "BlackMort": "Black"},
              "GridProj": "+proj=longlat"},
  "SR": {"LogDir": "srlog", "OutputFile": "sr.ncf"},
  "Preproc": {"CTMType": "GEOS-Chem", "StartDate": "20160101", "EndDate": "20160103",
              "CtmGridXo": -2.5, "CtmGridDx": 2.5,
              "WRFChem": {"WRFOut": "wrf_[DATE]"},
              "GEOSChem": {"GEOSA1": "a1", "Dash": true}}
})cfg";

// The bare keys must stand before the first [section], since TOML puts a key into the table opened
// last. Nesting comes in three spellings: table headers, the dotted key WRFChem.WRFOut and the
// inline table GEOSChem. The triple-quoted text holds a real line break where the JSON has an
// escape, and VariableGridDx is 4000.0 against the JSON's 4000, yet both must read alike.
const char* kTOML = R"cfg(
static = true
creategrid = true
layers = [0, 2]
begin = 3
end = 10
rpcport = "7000"
numiterations = 5
OutputAllLayers = true
EmissionUnits = "kg/year"
OutputFile = "${OUT}/run.shp"
LogFile = ""
EmissionsShapefiles = ["a.shp", "b.shp"]
TovraData = "data.ncf"
VariableGridData = "grid.gob"

[OutputVariables]
TotalPM25 = "PrimaryPM25 + pNH4"
Deaths = """coxHazard(loglogRR(TotalPM25),
TotalPop, AllCause)"""

[vargrid]
variablegridxo = -4000
VariableGridYo = -4000.5
VariableGridDx = 4000.0
VariableGridDy = 4000
Xnests = [2, 2, 2]
Ynests = [3, 2, 2]
HiResLayers = 1
PopDensityThreshold = 0.0001
PopThreshold = 25000
PopConcThreshold = 1e-8
CensusFile = "census.shp"
CensusPopColumns = ["TotalPop", "Black"]
PopGridColumn = "TotalPop"
MortalityRateFile = "mort.shp"
GridProj = "+proj=longlat"

[vargrid.MortalityRateColumns]
AllCause = "TotalPop"
BlackMort = "Black"

[SR]
LogDir = "srlog"
OutputFile = "sr.ncf"

[Preproc]
CTMType = "GEOS-Chem"
StartDate = "20160101"
EndDate = "20160103"
CtmGridXo = -2.5
CtmGridDx = 2.5
WRFChem.WRFOut = "wrf_[DATE]"
GEOSChem = { GEOSA1 = "a1", Dash = true }
)cfg";

// Quotes decide types here: without them 7000 and 20160101 would be YAML integers rather than
// texts. The block scalar |- keeps the line break inside Deaths but drops the one at its end,
// which would make the value differ from the other formats.
const char* kYAML = R"cfg(
static: true
creategrid: true
layers: [0, 2]
begin: 3
end: 10
rpcport: "7000"
NumIterations: 5
OutputAllLayers: true
EmissionUnits: kg/year
OutputFile: ${OUT}/run.shp
LogFile: ""
EmissionsShapefiles:
  - a.shp
  - b.shp
TovraData: data.ncf
VariableGridData: grid.gob
OutputVariables:
  TotalPM25: PrimaryPM25 + pNH4
  Deaths: |-
    coxHazard(loglogRR(TotalPM25),
    TotalPop, AllCause)
VARGRID:
  VariableGridXo: -4000
  VariableGridYo: -4000.5
  VariableGridDx: 4000
  VariableGridDy: 4000
  Xnests: [2, 2, 2]
  Ynests: [3, 2, 2]
  HiResLayers: 1
  PopDensityThreshold: 0.0001
  PopThreshold: 25000
  PopConcThreshold: 1e-8
  CensusFile: census.shp
  CensusPopColumns: [TotalPop, Black]
  PopGridColumn: TotalPop
  MortalityRateFile: mort.shp
  MortalityRateColumns: {AllCause: TotalPop, BlackMort: Black}
  GridProj: "+proj=longlat"
SR:
  LogDir: srlog
  OutputFile: sr.ncf
Preproc:
  CTMType: GEOS-Chem
  StartDate: "20160101"
  EndDate: "20160103"
  CtmGridXo: -2.5
  CtmGridDx: 2.5
  WRFChem:
    WRFOut: wrf_[DATE]
  GEOSChem:
    GEOSA1: a1
    Dash: true
)cfg";

// Properties have no types, lists or sections: numbers and booleans are written as bare text, dots
// in the keys stand for the sections, and lists must be split at commas, blanks or both. The raw
// string keeps the \n in Deaths as two characters, so it has to be turned into a line break on
// reading.
const char* kProperties = R"cfg(# the same, as properties
static = true
creategrid = true
layers = 0,2
begin = 3
end = 10
rpcport = 7000
NumIterations = 5
OutputAllLayers = true
EmissionUnits = kg/year
OutputFile = ${OUT}/run.shp
LogFile =
EmissionsShapefiles = a.shp b.shp
TovraData = data.ncf
VariableGridData = grid.gob
OutputVariables.TotalPM25 = PrimaryPM25 + pNH4
OutputVariables.Deaths = coxHazard(loglogRR(TotalPM25),\nTotalPop, AllCause)
vargrid.VariableGridXo = -4000
VarGrid.VariableGridYo = -4000.5
VarGrid.VariableGridDx = 4000
VarGrid.VariableGridDy = 4000
VarGrid.Xnests = 2,2,2
VarGrid.Ynests = 3, 2, 2
VarGrid.HiResLayers = 1
VarGrid.PopDensityThreshold = 0.0001
VarGrid.PopThreshold = 25000
VarGrid.PopConcThreshold = 1e-8
VarGrid.CensusFile = census.shp
VarGrid.CensusPopColumns = TotalPop Black
VarGrid.PopGridColumn = TotalPop
VarGrid.MortalityRateFile = mort.shp
VarGrid.MortalityRateColumns.AllCause = TotalPop
VarGrid.MortalityRateColumns.BlackMort = Black
VarGrid.GridProj = +proj=longlat
SR.LogDir = srlog
SR.OutputFile = sr.ncf
Preproc.CTMType = GEOS-Chem
Preproc.StartDate = 20160101
Preproc.EndDate = 20160103
Preproc.CtmGridXo = -2.5
Preproc.CtmGridDx = 2.5
Preproc.WRFChem.WRFOut = wrf_[DATE]
Preproc.GEOSChem.GEOSA1 = a1
Preproc.GEOSChem.Dash = true
)cfg";

// Sections are blocks without an equals sign, apart from SR, whose two members are set by dotted
// names. ${OUT} must come through as plain text, not as a template to fill in, since the test
// expects it unexpanded.
const char* kHCL = R"cfg(
static = true
creategrid = true
layers = [0, 2]
begin = 3
end = 10
rpcport = "7000"
NumIterations = 5
OutputAllLayers = true
EmissionUnits = "kg/year"
OutputFile = "${OUT}/run.shp"
LogFile = ""
EmissionsShapefiles = ["a.shp", "b.shp"]
TovraData = "data.ncf"
VariableGridData = "grid.gob"
OutputVariables {
  TotalPM25 = "PrimaryPM25 + pNH4"
  Deaths = "coxHazard(loglogRR(TotalPM25),\nTotalPop, AllCause)"
}
VarGrid {
  VariableGridXo = -4000
  VariableGridYo = -4000.5
  VariableGridDx = 4000
  VariableGridDy = 4000
  Xnests = [2, 2, 2]
  Ynests = [3, 2, 2]
  HiResLayers = 1
  PopDensityThreshold = 0.0001
  PopThreshold = 25000
  PopConcThreshold = 1e-8
  CensusFile = "census.shp"
  CensusPopColumns = ["TotalPop", "Black"]
  PopGridColumn = "TotalPop"
  MortalityRateFile = "mort.shp"
  MortalityRateColumns {
    AllCause = "TotalPop"
    BlackMort = "Black"
  }
  GridProj = "+proj=longlat"
}
SR.LogDir = "srlog"
SR.OutputFile = "sr.ncf"
Preproc {
  CTMType = "GEOS-Chem"
  StartDate = "20160101"
  EndDate = "20160103"
  CtmGridXo = -2.5
  CtmGridDx = 2.5
  WRFChem { WRFOut = "wrf_[DATE]" }
  GEOSChem {
    GEOSA1 = "a1"
    Dash = true
  }
}
)cfg";

// A store with the table's defaults and no flags.
void LoadDefaults(Store& s) {
  for (const Option& o : Options()) s.SetDefault(o.name, o.defaultVal);
}

// Every option as the actions read it, as one text.
std::string ReadAll(const Store& s) {
  std::string out;
  for (const Option& o : Options()) {
    out += o.name + "=";
    // The kind in the option table picks the getter, so a value must also convert to its option's
    // type. value() is taken without looking for an error, so callers load a good configuration
    // first.
    switch (o.kind) {
      case OptionKind::kText:
        out += s.GetString(o.name).value();
        break;
      case OptionKind::kInt:
        out += std::to_string(s.GetInt(o.name).value());
        break;
      case OptionKind::kFloat:
        // std::to_string writes six decimals, so -4000.5 becomes -4000.500000; the expected texts
        // below rely on that form.
        out += std::to_string(s.GetFloat(o.name).value());
        break;
      case OptionKind::kBool:
        out += s.GetBool(o.name).value() ? "true" : "false";
        break;
      case OptionKind::kTextList: {
        // The list gets a name so that it outlives the loop; ranging over a part of the temporary
        // result could leave a dangling reference. Brackets keep one item with a blank in it apart
        // from two items.
        std::vector<std::string> list = s.GetStringSlice(o.name).value();
        for (const auto& v : list) out += "[" + v + "]";
        break;
      }
      case OptionKind::kIntList: {
        std::vector<int64_t> list = s.GetIntSlice(o.name).value();
        for (auto v : list) out += "[" + std::to_string(v) + "]";
        break;
      }
      case OptionKind::kTextMap: {
        StringMap m = GetStringMapString(o.name, s).value();
        for (const auto& [k, v] : m) out += "{" + k + ":" + v + "}";
        break;
      }
    }
    out += "\n";
  }
  return out;
}

// Owns a fresh directory under /tmp. The destructor deletes it with its contents, also when an
// ASSERT leaves the test early, so paths from Write are good only while the object lives.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X in place, so the template must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tovrautil_test_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a caller opens it.
    std::ofstream(p) << text;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// JSON comes first and sets the reference text, which is checked against values written out by
// hand; the other four formats are compared with it. Without the hand-written checks, a mistake
// shared by the five readers would pass.
TEST(Store, FiveFormatsGiveTheSameValues) {
  TempDir dir;
  struct F {
    const char* name;
    const char* text;
  } files[] = {{"c.json", kJSON},
               {"c.toml", kTOML},
               {"c.yaml", kYAML},
               {"c.properties", kProperties},
               {"c.hcl", kHCL}};
  std::string want;
  for (const F& f : files) {
    // A new store for each format, so that a key one reader misses can't be filled by a value left
    // from the format before.
    Store s;
    LoadDefaults(s);
    // The message is built only when the assertion fails; it reads the file a second time to get
    // the error text.
    ASSERT_THAT(s.ReadConfigFile(dir.Write(f.name, f.text)), IsOk())
        << f.name << ": " << s.ReadConfigFile(dir.path() + "/" + f.name).error().message();
    std::string got = ReadAll(s);
    if (want.empty()) {
      want = got;
      // Spot checks of the reference rendering: file values, not defaults.
      EXPECT_THAT(want, HasSubstr("static=true\n"));
      EXPECT_THAT(want, HasSubstr("layers=[0][2]\n"));
      EXPECT_THAT(want, HasSubstr("rpcport=7000\n"));
      EXPECT_THAT(want, HasSubstr("VarGrid.Ynests=[3][2][2]\n"));
      EXPECT_THAT(want, HasSubstr("VarGrid.VariableGridYo=-4000.500000\n"));
      EXPECT_THAT(want, HasSubstr("EmissionsShapefiles=[a.shp][b.shp]\n"));
      EXPECT_THAT(want, HasSubstr("OutputFile=${OUT}/run.shp\n"));  // expanded by actions
      EXPECT_THAT(want, HasSubstr("{Deaths:coxHazard(loglogRR(TotalPM25),\nTotalPop, AllCause)}"));
      EXPECT_THAT(want,
                  HasSubstr("VarGrid.MortalityRateColumns={AllCause:TotalPop}{BlackMort:Black}\n"));
      EXPECT_THAT(want, HasSubstr("Preproc.GEOSChem.Dash=true\n"));
      EXPECT_THAT(want, HasSubstr("Preproc.CtmGridYo=0.000000\n"));  // a default
      EXPECT_THAT(want, HasSubstr("Preproc.GEOSChem.GEOSA3Cld=${TOVRA_SRC}/testdata/preproc/"));
    } else {
      EXPECT_EQ(got, want) << f.name;
    }
  }
}

// Each case puts one wrong value over the defaults and reads it through a typed getter. The
// message must give the full dotted name even when the file nests the value: VarGrid.HiResLayers,
// not HiResLayers.
TEST(Store, BadValuesNameTheOptionAndValue) {
  struct Case {
    const char* json;
    // The getters return results of different types; each lambda reduces its own to a Status, so
    // that one loop serves the whole table.
    std::function<Status(const Store&)> read;
    const char* want;
  } cases[] = {
      {R"({"NumIterations": "many"})",
       [](const Store& s) { return Status(s.GetInt("NumIterations").error()); },
       "tovra: option NumIterations: the value \"many\" is not an integer"},
      {R"({"VarGrid": {"HiResLayers": 2.5}})",
       [](const Store& s) { return Status(s.GetInt("VarGrid.HiResLayers").error()); },
       "tovra: option VarGrid.HiResLayers: the value float(2.5) is not an integer"},
      {R"({"static": "yes please"})",
       [](const Store& s) { return Status(s.GetBool("static").error()); },
       "tovra: option static: the value \"yes please\" is not a boolean (true or false)"},
      {R"({"VarGrid": {"VariableGridDx": "wide"}})",
       [](const Store& s) { return Status(s.GetFloat("VarGrid.VariableGridDx").error()); },
       "tovra: option VarGrid.VariableGridDx: the value \"wide\" is not a number"},
      {R"({"VarGrid": {"Xnests": [2, "x"]}})",
       [](const Store& s) { return Status(s.GetIntSlice("VarGrid.Xnests").error()); },
       "tovra: option VarGrid.Xnests: the value list{integer(2), text(\"x\")} is not a list of "
       "integers"},
      {R"({"OutputFile": ["a", "b"]})",
       [](const Store& s) { return Status(s.GetString("OutputFile").error()); }, "is not a text"},
  };
  for (const Case& c : cases) {
    Store s;
    LoadDefaults(s);
    s.SetFileValues(*ParseJSON(c.json, "c.json"));
    Status st = c.read(s);
    // An ASSERT, because the next line reads the error, which needs a failed read.
    ASSERT_FALSE(st.ok()) << c.json;
    EXPECT_THAT(st.error().message(), HasSubstr(c.want)) << c.json;
  }
  // Whole numbers written with a point, and texts of numbers, read.
  Store s;
  // 3.0 counts as the integer 3 because nothing is lost, while 2.5 above is refused. The blanks
  // around 7 are dropped, and a comma followed by a blank separates just once: "1, 2 3" gives
  // three items, with no empty one.
  s.SetFileValues(*ParseJSON(R"({"a": 3.0, "b": " 7 ", "c": "1, 2 3", "d": "x y"})", "c.json"));
  EXPECT_EQ(*s.GetInt("a"), 3);
  EXPECT_EQ(*s.GetInt("b"), 7);
  EXPECT_EQ(*s.GetIntSlice("c"), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(*s.GetStringSlice("d"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(*s.GetString("nothing"), "");  // a key nothing defines reads empty
}

// Flag over file over default, with the flag of the running command.
TEST(Store, TheRunningCommandsFlagCounts) {
  // The tree is tovra with the children run and grid, and steady below run. So steady can inherit
  // from run, but not from grid.
  Command root("tovra", ""), run("run", ""), steady("steady", ""), grid("grid", "");
  root.AddCommand(&run);
  run.AddCommand(&steady);
  root.AddCommand(&grid);
  Store s;
  s.SetDefault("VarGrid.VariableGridDx", Value::Float(288000));
  // The same key gets a flag on two commands. The one on run is added with true and must also
  // reach steady; the one on grid is added with false and must count when grid itself is active.
  Flag* run_flag =
      run.AddFlag(true, "VarGrid.VariableGridDx", "", "", OptionKind::kFloat, Value::Float(288000));
  Flag* grid_flag = grid.AddFlag(false, "VarGrid.VariableGridDx", "", "", OptionKind::kFloat,
                                 Value::Float(288000));
  s.BindFlag("VarGrid.VariableGridDx", run_flag);
  s.BindFlag("VarGrid.VariableGridDx", grid_flag);

  // From here the steps change a source or the active command and read again. The number tells
  // which source won: 288000 the default, 500 the file, 7 the flag of grid, 1000 the flag of run.
  s.SetActiveCommand(&steady);
  EXPECT_EQ(*s.GetFloat("vargrid.variablegriddx"), 288000);  // default
  s.SetFileValues(*ParseJSON(R"({"vargrid": {"VARIABLEGRIDDX": 500}})", "c.json"));
  EXPECT_EQ(*s.GetFloat("VarGrid.VariableGridDx"), 500);  // file over default
  ASSERT_THAT(grid_flag->Set("7"), IsOk());
  EXPECT_EQ(*s.GetFloat("VarGrid.VariableGridDx"), 500);  // another command's flag
  s.SetActiveCommand(&grid);
  EXPECT_EQ(*s.GetFloat("VarGrid.VariableGridDx"), 7);  // flag over file
  // The flag of grid stays set to 7, but must stop counting once steady is active again.
  s.SetActiveCommand(&steady);
  ASSERT_THAT(run_flag->Set("1000"), IsOk());
  EXPECT_EQ(*s.GetFloat("VarGrid.VariableGridDx"), 1000);  // inherited from run
}

TEST(Store, TheEnvironmentCountsAlsoForOptionsWithoutAFlag) {
  // `sr predict` has no flag for EmissionsShapefiles, and a store may have
  // no flag at all for a key: flag > environment > file > default holds
  // all the same, the text parsed as the option's flags would parse it.
  Command root("tovra", ""), predict("predict", ""), run("run", ""), grid("grid", "");
  // Neither flag bound below belongs to predict or to its parent, so with predict active no flag
  // can supply the value.
  root.AddCommand(&predict);
  root.AddCommand(&run);
  root.AddCommand(&grid);
  Store s;
  s.SetDefault("EmissionsShapefiles", Value::TextList({"default.shp"}));
  Flag* run_flag = run.AddFlag(true, "EmissionsShapefiles", "", "", OptionKind::kTextList,
                               Value::TextList({"default.shp"}));
  Flag* grid_flag = grid.AddFlag(false, "EmissionsShapefiles", "", "", OptionKind::kTextList,
                                 Value::TextList({"default.shp"}));
  s.BindFlag("EmissionsShapefiles", run_flag);
  s.BindFlag("EmissionsShapefiles", grid_flag);
  s.SetFileValues(*ParseJSON(R"({"EmissionsShapefiles": ["file.shp"]})", "c.json"));
  s.SetActiveCommand(&predict);
  EXPECT_EQ(*s.GetStringSlice("EmissionsShapefiles"), std::vector<std::string>{"file.shp"});
  // The variable is named TOVRA_ plus the key in upper case. Its text is read as a comma list with
  // quotes: they keep "b c.shp" as one item, where a split at blanks as well would give three.
  s.SetEnvironment({"TOVRA_EMISSIONSSHAPEFILES=a.shp,\"b c.shp\""});
  EXPECT_EQ(*s.GetStringSlice("EmissionsShapefiles"),
            (std::vector<std::string>{"a.shp", "b c.shp"}));
  EXPECT_EQ(s.Resolve("EmissionsShapefiles").source, Store::Source::kEnvironment);
  // A key without any flag, not in the option table: the text as it is.
  s.SetDefault("Custom.Key", Value::Int(1));
  // The dot of Custom.Key becomes an underscore, and the variable's name matches in lower case
  // too. With no flag to parse the text, GetInt itself has to make a number of 42, which then
  // beats the default of 1.
  s.SetEnvironment({"tovra_custom_key=42"});
  EXPECT_EQ(*s.GetInt("Custom.Key"), 42);
}

}  // namespace
}  // namespace tovra::tovrautil
