#include "tovrautil/checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "tovrautil/configfile.h"
#include "tovrautil/options.h"

using ::tovra::matchers::IsOk;

namespace tovra::tovrautil {
namespace {

using ::testing::HasSubstr;

class ChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const Option& o : Options()) store_.SetDefault(o.name, o.defaultVal);
    setenv("HOME", "/u", 1);
    setenv("OUT", "/data", 1);
  }
  void File(const char* json) { store_.SetFileValues(*ParseJSON(json, "c.json")); }
  Store store_;
};

TEST_F(ChecksTest, OutputVariables) {
  EXPECT_EQ(checkOutputVars({}).error().message(),
            "there are no variables specified for output. Please fill in the OutputVariables "
            "configuration and try again.");
  auto vars = checkOutputVars({{"${HOME}_X", "A +\r\nB\nC"}, {"Plain", "$HOME"}});
  ASSERT_THAT(vars, IsOk());
  // The expanded name only: the name as written would never be valid.
  EXPECT_EQ(*vars, (StringMap{{"/u_X", "A + B C"}, {"Plain", "/u"}}));
  auto clash = checkOutputVars({{"${HOME}", "a"}, {"$HOME", "b"}});
  ASSERT_FALSE(clash.ok());
  EXPECT_THAT(clash.error().message(), HasSubstr("both expand to \"/u\""));
}

TEST_F(ChecksTest, OutputAndLogFiles) {
  EXPECT_EQ(checkOutputFile("").error().message(),
            "you need to specify an output file configuration variable (for example: "
            "OutputFile=\"output.shp\"");
  EXPECT_EQ(*checkOutputFile("out.shp"), "out.shp");
  EXPECT_EQ(*checkOutputFile("/tmp/out.shp"), "/tmp/out.shp");
  EXPECT_EQ(checkOutputFile("nodir/out.shp").error().message(),
            "tovra: the OutputFile directory doesn't exist: stat nodir: No such file or directory");
  setenv("OUT", "/nonexistent_dir", 1);
  EXPECT_THAT(checkOutputFile("${OUT}/run.shp").error().message(),
              HasSubstr("stat /nonexistent_dir"));

  struct Case {
    const char* log;
    const char* out;
    const char* want;
  } cases[] = {
      {"", "/data/run.shp", "/data/run.log"},    {"", "out/result", "out/result.log"},
      {"", "out.d/result", "out.d/result.log"},  {"", "tovra_output.shp", "tovra_output.log"},
      {"${OUT}/x.log", "a.shp", "${OUT}/x.log"},  // used as given
  };
  for (const Case& c : cases) EXPECT_EQ(checkLogFile(c.log, c.out), c.want) << c.out;
}

TEST_F(ChecksTest, EmissionUnits) {
  for (const char* ok : {"tons/year", "kg/year", "ug/s", "μg/s"})
    EXPECT_EQ(*checkEmissionUnits(ok), ok);
  setenv("UNITS", "kg/year", 1);
  EXPECT_EQ(*checkEmissionUnits("$UNITS"), "kg/year");
  EXPECT_EQ(checkEmissionUnits("ug/S").error().message(),
            "the EmissionUnits variable in the configuration file needs to be set to either "
            "tons/year, kg/year, ug/s, or μg/s, but is currently set to `ug/S`");
  EXPECT_FALSE(checkEmissionUnits(" ug/s").ok());
}

TEST_F(ChecksTest, GridConfigurationFromDefaults) {
  auto c = VarGridConfig(store_);
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->Xnests, (std::vector<int>{18, 3, 2, 2, 2, 3, 2, 2}));
  EXPECT_EQ(c->Ynests, (std::vector<int>{14, 3, 2, 2, 2, 3, 2, 2}));
  EXPECT_EQ(c->VariableGridDx, 288000);
  EXPECT_EQ(c->HiResLayers, 8);
  EXPECT_EQ(c->ctmGridNx, 0);
  EXPECT_EQ(c->MortalityRateColumns.at("AllCause"), "TotalPop");
  EXPECT_EQ(c->CensusPopColumns.size(), 6u);
  // The default output expression names the default mortality column as it
  // is spelled, so the defaults run as they stand.
  auto vars = GetStringMapString("OutputVariables", store_);
  EXPECT_THAT(vars->at("TotalPopD"), HasSubstr("AllCause"));
}

TEST_F(ChecksTest, GridConfigurationErrorsAndExpansion) {
  File(R"({"VarGrid": {"VariableGridDy": 0}})");
  EXPECT_EQ(VarGridConfig(store_).error().message(),
            "parsing grid configuration: VarGrid.VariableGridDy=0 but should be >0");
  File(R"({"VarGrid": {"VariableGridDx": -1.5}})");
  EXPECT_EQ(VarGridConfig(store_).error().message(),
            "parsing grid configuration: VarGrid.VariableGridDx=-1.5 but should be >0");
  File(R"({"VarGrid": {"Ynests": []}})");
  EXPECT_EQ(VarGridConfig(store_).error().message(),
            "parsing grid configuration: VarGrid.Ynests is not specified");
  File(R"({"VarGrid": {"Xnests": "2, two"}})");
  EXPECT_THAT(VarGridConfig(store_).error().message(),
              HasSubstr("option VarGrid.Xnests: the value \"2, two\" is not a list of integers"));
  File(R"({"VarGrid": {"Xnests": [4294967296]}})");
  EXPECT_THAT(VarGridConfig(store_).error().message(), HasSubstr("out of range"));
  // The record's own checks run once it is filled.
  File(R"({"VarGrid": {"Xnests": [2, 2]}})");
  EXPECT_THAT(VarGridConfig(store_).error().message(),
              HasSubstr("parsing grid configuration: VarGrid.Xnests has 2 entries"));

  File(R"({"VarGrid": {"CensusFile": "${HOME}/c.shp", "CensusPopColumns": ["$HOME", "B"],
           "MortalityRateColumns": {"${HOME}_R": "$HOME", "Plain": "P"}}})");
  auto c = VarGridConfig(store_);
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->CensusFile, "/u/c.shp");
  EXPECT_EQ(c->CensusPopColumns, (std::vector<std::string>{"/u", "B"}));
  EXPECT_EQ(c->MortalityRateColumns, (StringMap{{"/u_R", "/u"}, {"Plain", "P"}}));
}

TEST_F(ChecksTest, GridSpatialReference) {
  tovra::VarGridConfig c = *VarGridConfig(store_);
  EXPECT_THAT(spatialRef(c), IsOk());  // the default
  EXPECT_THAT(checkGridProj(c, true), IsOk());
  c.GridProj = "";
  EXPECT_EQ(spatialRef(c).error().message(),
            "you need to specify the Tovra grid projection in the 'VarGrid.GridProj' "
            "configuration variable.");
  c.GridProj = "no such projection";
  EXPECT_THAT(spatialRef(c).error().message(),
              HasSubstr("the following error occured while parsing the Tovra gridprojection (the "
                        "VarGrid.GridProj variable): "));

  // Everything the run needs of the projection is checked before it starts;
  // every failure names the option.
  struct Case {
    std::string proj;
    std::string want;  // empty: accepted, with the .prj writer
  } cases[] = {
      {"+proj=lccc +lat_1=33 +lat_2=45 +lat_0=40 +lon_0=-97", "cannot be used"},
      {"+proj=lcc +lat_1=33 +lat_2=45 +lon_0=-97 +a=6370997 +b=6370997",
       "cannot be used: phi2z has no convergence (transforming the centre of the grid (0, 0))"},
      {"+proj=merc +lon_0=0 +datum=WGS84", "cannot be written into the results' .prj file"},
      {"PROJCS[\"Lambert_Conformal_Conic\",GEOGCS[\"GCS_unnamed ellipse\",DATUM[\"D_unknown\","
       "SPHEROID[\"Unknown\",6370997,0]],PRIMEM[\"Greenwich\",0],UNIT[\"Degree\","
       "0.017453292519943295]],PROJECTION[\"Lambert_Conformal_Conic\"],PARAMETER["
       "\"standard_parallel_1\",33],PARAMETER[\"standard_parallel_2\",45],PARAMETER["
       "\"latitude_of_origin\",40],PARAMETER[\"central_meridian\",-97],PARAMETER["
       "\"false_easting\",0],PARAMETER[\"false_northing\",0],UNIT[\"Meter\",1]]",
       ""},
      {"+proj=longlat +datum=WGS84", ""},
  };
  c.VariableGridXo = c.VariableGridYo = -1e5;
  c.VariableGridDx = c.VariableGridDy = 1e4;
  c.Xnests = c.Ynests = {20, 2};
  for (const Case& k : cases) {
    c.GridProj = k.proj;
    if (k.proj.rfind("+proj=longlat", 0) == 0) {
      c.VariableGridXo = c.VariableGridYo = -10;
      c.VariableGridDx = c.VariableGridDy = 1;
    }
    auto sr = checkGridProj(c, true);
    if (k.want.empty()) {
      EXPECT_THAT(sr, IsOk()) << k.proj;
    } else {
      ASSERT_FALSE(sr.ok()) << k.proj;
      EXPECT_THAT(sr.error().message(), HasSubstr("VarGrid.GridProj")) << k.proj;
      EXPECT_THAT(sr.error().message(), HasSubstr(k.want)) << k.proj;
    }
  }
  // A geographic projection with a grid in metres names the options to
  // change.
  c.GridProj = "+proj=longlat +datum=WGS84";
  c.VariableGridXo = c.VariableGridYo = -1e5;
  c.VariableGridDx = c.VariableGridDy = 1e4;
  for (bool describe : {true, false}) {
    auto geo = checkGridProj(c, describe);
    ASSERT_FALSE(geo.ok());
    EXPECT_EQ(geo.error().message(),
              "tovra: the grid projection VarGrid.GridProj is longlat, in degrees, but the grid's "
              "origin (VarGrid.VariableGridXo, VarGrid.VariableGridYo) and cell size "
              "(VarGrid.VariableGridDx, VarGrid.VariableGridDy) are not in the projection's "
              "units: the grid reaches x -100000 to 100000 and y -100000 to 100000, outside "
              "longitudes -180 to 180 and latitudes -90 to 90; give them in degrees, or use a "
              "projection in metres");
  }
  // Without the .prj writer (the grid command) a Mercator grid is accepted.
  c.GridProj = "+proj=merc +lon_0=0 +datum=WGS84";
  c.VariableGridXo = c.VariableGridYo = -1e5;
  c.VariableGridDx = c.VariableGridDy = 1e4;
  EXPECT_THAT(checkGridProj(c, false), IsOk());
}

TEST_F(ChecksTest, MapOptionsByKind) {
  // A flag gives the text of a JSON object.
  File(R"({"VarGrid": {"MortalityRateColumns": "{\"AllCause\": \"TotalPop\"}"}})");
  EXPECT_EQ(*GetStringMapString("VarGrid.MortalityRateColumns", store_),
            (StringMap{{"AllCause", "TotalPop"}}));
  File(R"({"VarGrid": {"MortalityRateColumns": "AllCause=TotalPop"}})");
  EXPECT_THAT(GetStringMapString("VarGrid.MortalityRateColumns", store_).error().message(),
              HasSubstr("tovra: option VarGrid.MortalityRateColumns: parse error"));
  File(R"({"OutputVariables": {"N": 5, "T": true}})");
  EXPECT_EQ(*GetStringMapString("OutputVariables", store_), (StringMap{{"N", "5"}, {"T", "true"}}));
  File(R"({"OutputVariables": [1, "a"]})");
  EXPECT_EQ(GetStringMapString("OutputVariables", store_).error().message(),
            "invalid type for getStringMapString variable OutputVariables: list{integer(1), "
            "text(\"a\")}");
  EXPECT_EQ(GetStringMapString("NoSuchKey", store_).error().message(),
            "invalid type for getStringMapString variable NoSuchKey: null");
}

}  // namespace
}  // namespace tovra::tovrautil
