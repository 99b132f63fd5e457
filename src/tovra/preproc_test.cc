// `tovra preproc` as a user runs it: on the sample WRF-Chem and GEOS-Chem
// output that the example generator writes (the README's command), the
// result checked with ncdump and run in `tovra run steady` on the example's
// small census; and bad inputs, each refused with an error that names the
// file or option, leaving an earlier CTM data file as it was and no partial
// file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/testing/ctmoutput.h"
#include "tovra/exec_test_util.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using tovra::testing::Exec;
using tovra::testing::Outcome;
using tovra::testing::ReadFile;

std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class PreprocTest : public ::testing::Test {
 protected:
  // The example's input set in <dir>/testdata, its preprocessor samples in
  // testdata/preproc.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/tovra_preproc_test_XXXXXX";
    dir_ = new std::string(mkdtemp(tmpl));
    Outcome r = Exec(TOVRA_MAKEEXAMPLE, {"--small", "testdata"}, *dir_);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override {
    out_ = *dir_ + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(out_);
  }
  static std::string data() { return *dir_ + "/testdata"; }
  Outcome Tovra(std::vector<std::string> args) {
    return Exec(TOVRA_PROGRAM, std::move(args), out_,
                tovra::testing::ExecOptions().Env({"TOVRA_SRC=" + *dir_}));
  }
  std::string Config() const { return "--config=" + data() + "/example.toml"; }

  static std::string* dir_;
  std::string out_;
};
std::string* PreprocTest::dir_ = nullptr;

TEST_F(PreprocTest, SampleOutputOfBothModelsRunsInTheModel) {
  for (const char* type : {"WRF-Chem", "GEOS-Chem"}) {
    SCOPED_TRACE(type);
    const std::string ctm = out_ + "/" + type + ".ncf";
    // The README's command, with the model and the output file added.
    Outcome p =
        Tovra({"preproc", Config(), "--Preproc.StartDate=20050101", "--Preproc.EndDate=20050102",
               std::string("--Preproc.CTMType=") + type, "--TovraData=" + ctm});
    ASSERT_EQ(p.status, 0) << p.out << p.err;
    EXPECT_THAT(p.out, HasSubstr("Preprocessing " + std::string(type) +
                                 " output from 20050101 up to 20050102"));
    EXPECT_THAT(p.out, HasSubstr("Read 24 records of PBLH from " + data() + "/preproc/"));
    EXPECT_THAT(p.out, HasSubstr("Wrote the CTM data file " + ctm + "\n"));

    // ncdump reads the file: the CTM grid of the configuration, 45
    // variables on the sample's 8 × 8 columns.
    Outcome d = Exec("ncdump", {"-h", ctm}, out_, tovra::testing::ExecOptions().Search());
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_THAT(d.out, HasSubstr("\tx = 8 ;\n\ty = 8 ;\n\tz = " +
                                 std::string(type[0] == 'W' ? "10" : "47") + " ;\n"));
    EXPECT_THAT(d.out, HasSubstr(":x0 = -20000. ;"));
    EXPECT_THAT(d.out, HasSubstr(":dx = 5000. ;"));
    EXPECT_THAT(d.out, HasSubstr(":data_version = \"1.2.0\" ;"));
    size_t vars = 0;
    for (size_t p0 = 0; (p0 = d.out.find("\tfloat ", p0)) != std::string::npos; ++p0) ++vars;
    EXPECT_EQ(vars, 45u);
    Outcome nan = Exec("sh", {"-c", "ncdump " + ctm + " | grep -ci 'nan\\|inf'"}, out_,
                       tovra::testing::ExecOptions().Search());
    EXPECT_EQ(nan.out, "0\n") << "values that are not numbers";

    Outcome run = Tovra({"run", "steady", Config(), "--TovraData=" + ctm,
                         "--OutputFile=" + out_ + "/" + type + ".shp", "--NumIterations=20"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("wrote "));
    EXPECT_TRUE(fs::exists(out_ + "/" + type + ".shp"));
  }
  EXPECT_EQ(Files(out_),
            (std::vector<std::string>{
                "GEOS-Chem.cpg", "GEOS-Chem.dbf", "GEOS-Chem.log", "GEOS-Chem.ncf", "GEOS-Chem.prj",
                "GEOS-Chem.shp", "GEOS-Chem.shx", "WRF-Chem.cpg", "WRF-Chem.dbf", "WRF-Chem.log",
                "WRF-Chem.ncf", "WRF-Chem.prj", "WRF-Chem.shp", "WRF-Chem.shx"}));
}

TEST_F(PreprocTest, BadInputsLeaveNoPartialFile) {
  using namespace tovra;
  const std::string samples = data() + "/preproc";
  // Inputs made bad, each in a directory of its own.
  auto wrf = [&](const std::string& name, const std::function<void(SampleFile&)>& change) {
    fs::create_directories(out_ + "/" + name);
    WRFSample s;
    s.nx = s.ny = 8;
    SampleFile f = WRFSampleFile(s);
    change(f);
    EXPECT_TRUE(WriteWRFSample(s, out_ + "/" + name + "/wrfout_d01_[DATE]", f).ok());
    return "--Preproc.WRFChem.WRFOut=" + out_ + "/" + name + "/wrfout_d01_[DATE]";
  };
  const std::string wrf0 = "wrfout_d01_2005-01-01_00_00_00";
  const std::string modis = wrf("modis", [](SampleFile& f) {
    for (auto& [name, value] : f.globals)
      if (name == "MMINLU") value = std::string("MODIFIED_IGBP_MODIS_NOAH");
  });
  const std::string lu = wrf("lu", [](SampleFile& f) {
    f.Set("LU_INDEX", [](double t, int64_t, int64_t j, int64_t i) {
      return t == 3 && j == 5 && i == 6 ? 31.0 : 2.0;
    });
  });
  fs::create_directories(out_ + "/cut");
  {
    const std::string whole = ReadFile(samples + "/" + wrf0);
    std::ofstream(out_ + "/cut/" + wrf0) << whole.substr(0, whole.size() / 2);
  }
  std::ofstream(out_ + "/veg.txt") << "   1   1   1   5 100\n   2   1   1  80 100\n";
  fs::create_directories(out_ + "/geos");
  for (const auto& e : fs::directory_iterator(samples)) {
    if (e.path().filename().string().rfind("gc_output", 0) == 0) {
      fs::copy_file(e.path(), out_ + "/geos/" + e.path().filename().string());
    }
  }
  fs::remove(out_ + "/geos/gc_output.20050101.060000.nc");
  {
    GEOSSample g;
    g.nx = g.ny = 8;
    EXPECT_TRUE(WriteSampleFile(out_ + "/apbp73.nc", MakeGEOSSample(g).apbp, 0, 0, 0).ok());
  }

  const std::string geos = "--Preproc.CTMType=GEOS-Chem";
  const std::string start = "--Preproc.StartDate=20050101", end = "--Preproc.EndDate=20050102";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> want;  // in the message
  } cases[] = {
      {"model named in lower case",
       {"--Preproc.CTMType=wrf-chem", start, end},
       {"tovra preprocessor: the CTMType you specified, 'wrf-chem', is invalid. Valid options "
        "are WRF-Chem and GEOS-Chem"}},
      {"dates left at their defaults",
       {},
       {"tovra preprocessor: Preproc.StartDate is not set (YYYYMMDD)"}},
      {"end date left at its default",
       {geos, start},
       {"tovra preprocessor: Preproc.EndDate is not set (YYYYMMDD)"}},
      {"no start date",
       {"--Preproc.StartDate=", end},
       {"tovra preprocessor: configuration variable StartDate is not specified"}},
      {"no land-type file",
       {geos, start, end, "--Preproc.GEOSChem.VegTypeGlobal="},
       {"tovra preprocessor: configuration variable VegTypeGlobal is not specified"}},
      {"seven-digit date", {"--Preproc.StartDate=2005011", end}, {"start time", "2005011"}},
      {"no such day", {start, "--Preproc.EndDate=20050230"}, {"end time", "20050230"}},
      {"empty period",
       {start, "--Preproc.EndDate=20050101"},
       {"the end date 20050101 is not after the start date 20050101"}},
      {"a day without output",
       {start, "--Preproc.EndDate=20050103"},
       {samples + "/wrfout_d01_2005-01-02_00_00_00"}},
      {"another land-use scheme",
       {modis, start, end},
       {out_ + "/modis/" + wrf0, "MMINLU = \"MODIFIED_IGBP_MODIS_NOAH\""}},
      {"land-use category 31",
       {lu, start, end},
       {"LU_INDEX at record 3 of " + out_ + "/lu/" + wrf0 + ", row 5, column 6 is 31"}},
      {"cut file",
       {"--Preproc.WRFChem.WRFOut=" + out_ + "/cut/wrfout_d01_[DATE]", start, end},
       {out_ + "/cut/" + wrf0}},
      {"bad land-type line",
       {geos, start, end, "--Preproc.GEOSChem.VegTypeGlobal=" + out_ + "/veg.txt"},
       {out_ + "/veg.txt", "vegtype file line 1: land type 80"}},
      {"diagnostic output missing at 06:00",
       {geos, start, end, "--Preproc.GEOSChem.GEOSChem=" + out_ + "/geos/gc_output.[DATE].nc"},
       {out_ + "/geos/gc_output.20050101.060000.nc"}},
      {"73 Ap/Bp edges for 47 layers",
       {geos, start, end, "--Preproc.GEOSChem.GEOSApBp=" + out_ + "/apbp73.nc"},
       {"the pressure on layer edges ", "has shape [73 8 8] but ",
        "has shape [47 8 8]; the edges must number the layers + 1"}},
      {"no output directory",
       {start, end, "--TovraData=" + out_ + "/none/ctm.ncf"},
       {"tovra: preprocessor writing output file: " + out_ + "/none/ctm.ncf"}},
      {"cell length 0",
       {start, end, "--Preproc.CtmGridDx=0"},
       {"tovra preprocessor: Preproc.CtmGridDx is 0"}},
  };
  const std::string ctm = out_ + "/ctm.ncf";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(ctm) << "an earlier CTM data file";
    std::vector<std::string> args{"preproc", Config(), "--TovraData=" + ctm};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::vector<std::string> before = Files(out_);
    Outcome r = Tovra(args);
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    for (const std::string& w : c.want) EXPECT_THAT(r.out, HasSubstr(w));
    EXPECT_EQ(ReadFile(ctm), "an earlier CTM data file");
    EXPECT_EQ(Files(out_), before);  // nothing left beside it
  }

  // A good run replaces the earlier file and leaves nothing else.
  const std::vector<std::string> before = Files(out_);
  Outcome r = Tovra({"preproc", Config(), "--TovraData=" + ctm, start, end});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReadFile(ctm).substr(0, 3), "CDF");
  EXPECT_EQ(Files(out_), before);
}

}  // namespace
