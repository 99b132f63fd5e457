/*
 * Tests the path from named output formulas to a finished shapefile: which names can be requested
 * and in what units, how one value is read from a cell, how formulas are expanded and evaluated,
 * and what is written. A test that needs a grid builds its own Fixture, so edits to its cells do
 * not reach other tests. NewOutputter turns a table of formulas into an Outputter; CheckOutputVars
 * and Output return functions that are then applied to the domain, while Results takes the domain
 * directly. Results can rewrite the formulas held in the Outputter, so assertions on the original
 * text come before it. The file tests read the output back through GDAL command-line tools or the
 * shapefile decoder and compare it with the cells in memory.
 */
#include "core/results/output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "aqhealth/aqhealth.h"
#include "base/fatal.h"
#include "base/log.h"
#include "base/testing/matchers.h"
#include "core/run/cellfields.h"
#include "core/testing/griddata.h"
#include "core/testing/testgrid.h"
#include "geom/encoding/shp/shp.h"
#include "science/chem/simplechem/simplechem.h"

using ::tovra::matchers::IsOk;

namespace tovra {
namespace {

using ::testing::HasSubstr;

// A 3 x 3 grid of 1 km cells in 2 layers whose south-west ground cell is
// split in four (12 ground cells), with concentrations, population,
// mortality, baseline and meteorology that differ from cell to cell.
struct Fixture {
  simplechem::Mechanism m;
  Tovra d;
  Fixture(int nz = 2) {
    // These positions have to match the order in which the fill function below sets PopData and
    // MortData: White is PopData[1] and MortWhite is MortData[1].
    d.popIndices = {{"TotalPop", 0}, {"White", 1}};
    d.mortIndices = {{"allcause", 0}, {"MortWhite", 1}};
    testgrid::Layout s;
    s.nx = 3;
    s.ny = 3;
    s.nz = nz;
    s.x0 = -1500;
    s.y0 = 200;
    // The end indices are exclusive, so 0 to 1 picks a single column and a single row. With refine
    // = 2 that cell becomes 2 x 2, giving 8 + 4 = 12 ground cells, and refineLayers = 1 leaves
    // layer 1 at 9.
    s.ri0 = 0, s.ri1 = 1, s.rj0 = 0, s.rj1 = 1, s.refine = 2, s.refineLayers = 1;
    // Values follow from the centroid, so a result taken from the wrong cell shows up as a wrong
    // number. For a centroid at (0, 1700) on the ground, Cf[0] is 1 + 1.19 = 2.19 and PopData is
    // {1170, 485}; one layer up Cf[0] is 12.19 and the first population 1247.
    s.fill = [](Cell& c) {
      const geom::Point p = c.Centroid();
      const double k = c.Layer;
      for (size_t i = 0; i < c.Cf.size(); ++i)
        c.Cf[i] = 1 + 0.001 * p.X + 0.0007 * p.Y + 10 * k + i;
      c.PopData = {1000 + p.X * 0.3 + p.Y * 0.1 + 77 * k, 400 + p.Y * 0.05};
      c.MortData = {800 + 0.01 * p.X, 700 - 0.02 * p.Y};
      for (int i = 0; i < kNumBaselinePollutants; ++i) c.CBaseline[i] = 0.5 + i + 0.0001 * p.X;
      c.Temperature = 280 + 0.001 * p.Y + k;
    };
    testgrid::Build(d, s, m.Len());
  }
  // Counts the cells of layer 0 from the grid itself, so the expected output sizes follow the
  // layout rather than a fixed 12.
  size_t Ground() const {
    size_t n = 0;
    for (Cell* c : d.Cells()) n += c->Layer == 0;
    return n;
  }
};

// A failed build is recorded as a test failure and gives nullptr, so callers assert on the pointer
// before using it. EXPECT is used because the ASSERT macros cannot return from a function that has
// a result.
std::shared_ptr<Outputter> MustOutputter(expr::OutputTable t, const Mechanism& m,
                                         bool allLayers = false, std::string file = "out",
                                         const expr::FunctionTable& fns = {}) {
  auto o = NewOutputter(std::move(file), allLayers, std::move(t), fns, m);
  EXPECT_THAT(o, IsOk());
  return o.ok() ? *o : nullptr;
}

// On failure the map is empty, so a following at() throws instead of comparing against made-up
// values. The Outputter is taken by non-const reference because Results may change its formulas.
std::map<std::string, std::vector<double>> MustResults(const Tovra& d, Outputter& o) {
  auto r = Results(d, o);
  EXPECT_THAT(r, IsOk());
  return r.ok() ? *r : std::map<std::string, std::vector<double>>{};
}

// Names are sorted within the population and mortality groups by byte value, which is why
// MortWhite comes before allcause although its index is higher. The equal sizes asserted first let
// names, descriptions and units be read with one index.
TEST(OutputOptions, ListsEveryGroupInOrderAndAgreesWithTheFieldTable) {
  Fixture f;
  const OutputOptionList o = OutputOptions(f.d, f.m);
  ASSERT_EQ(o.names.size(), o.descriptions.size());
  ASSERT_EQ(o.names.size(), o.units.size());
  // Mechanism species first, then baselines (ascending), population,
  // mortality, cell fields.
  std::vector<std::string> head(o.names.begin(), o.names.begin() + 9 + 9 + 2 + 2);
  EXPECT_EQ(head, (std::vector<std::string>{"VOC",
                                            "SOA",
                                            "PrimaryPM25",
                                            "NH3",
                                            "pNH4",
                                            "SOx",
                                            "pSO4",
                                            "NOx",
                                            "pNO3",
                                            "BaselineNH3",
                                            "BaselineNOx",
                                            "BaselinePNH4",
                                            "BaselinePNO3",
                                            "BaselinePSO4",
                                            "BaselineSOA",
                                            "BaselineSOx",
                                            "BaselineTotalPM25",
                                            "BaselineVOC",
                                            "TotalPop",
                                            "White",
                                            "MortWhite",
                                            "allcause"}));
  // Finds the position of a name so that its description and units can be looked up. A missing
  // name is recorded as a failure and yields 0, which keeps the loop going over the remaining
  // rows.
  auto at = [&](const std::string& n) {
    for (size_t i = 0; i < o.names.size(); ++i)
      if (o.names[i] == n) return i;
    ADD_FAILURE() << n << " not listed";
    return size_t{0};
  };
  struct Row {
    const char* name;
    const char* description;
    const char* units;
  };
  // One or two samples from each group. The description of MortWhite drops the Mort prefix, while
  // allcause, which has no such prefix, is used whole.
  for (const Row& r : std::initializer_list<Row>{
           {"pSO4", "pSO4 Concentration", "μg/m³"},
           {"BaselineVOC", "BaselineVOCConcentration", "μg/m³"},
           {"TotalPop", "TotalPopPopulation", "people/grid cell"},
           {"MortWhite", "WhiteMortalityRate", "deaths/100,000"},
           {"allcause", "allcauseMortalityRate", "deaths/100,000"},
           {"Temperature", "Average temperature", "K"},
           {"Layer", "Vertical layer index", "-"},
       }) {
    const size_t i = at(r.name);
    EXPECT_EQ(o.descriptions[i], r.description) << r.name;
    EXPECT_EQ(o.units[i], r.units) << r.name;
  }
  // The cell fields offered are exactly the described fields, in table
  // order: the numeric scalars other than BOrgPartitioning.
  std::vector<std::string> fields(o.names.begin() + 22, o.names.end());
  std::vector<std::string> described;
  for (const CellField& cf : CellFields()) {
    // An empty description is what keeps a field out of the offered list, so describing a new
    // field in the table also changes the count checked below.
    if (cf.description.empty()) continue;
    described.emplace_back(cf.name);
    EXPECT_TRUE(cf.kind == FieldKind::kFloat || cf.kind == FieldKind::kInt) << cf.name;
  }
  EXPECT_EQ(fields, described);
  EXPECT_EQ(described.size(), 35u);
  EXPECT_EQ(std::count(fields.begin(), fields.end(), "BOrgPartitioning"), 0);
  // Every listed name reads over the whole domain.
  for (const std::string& n : o.names) {
    auto v = toArray(f.d, n, -1, f.m);
    ASSERT_THAT(v, IsOk()) << n;
    EXPECT_EQ(v->size(), f.d.cells.len()) << n;
  }
  // Emission fluxes and TotalPM25 are known to the mechanism but not offered.
  EXPECT_EQ(std::count(o.names.begin(), o.names.end(), "TotalPM25"), 0);
  EXPECT_EQ(std::count(o.names.begin(), o.names.end(), "VOCEmissions"), 0);
  // A population name followed by " deaths" has units of its own, deaths per grid cell instead of
  // people per grid cell.
  EXPECT_EQ(getUnits(f.d, "TotalPop deaths", f.m), "deaths/grid cell");
  // An unknown name is a fatal error in getUnits, unlike getValue, which returns an error. While
  // this object is in scope the fatal error is thrown as an exception, so the test can catch it.
  base::ScopedFatalThrows fatal;
  EXPECT_THROW(getUnits(f.d, "nothing", f.m), base::FatalError);
}

TEST(GetValue, EachSource) {
  Fixture f;
  const Cell& c = *f.d.cells[3];
  auto value = [&](std::string_view v) {
    return getValue(c, v, f.d.popIndices, f.d.mortIndices, f.m);
  };
  // pSO4 is stored in another form than it is reported, so the stored number is multiplied by a
  // factor; the baseline uses the same factor as the concentration below. Exact equality holds
  // because both sides do the same single multiplication.
  EXPECT_EQ(*value("BaselinePSO4"), c.CBaseline[6] * 0.3337958760482682);
  EXPECT_EQ(*value("BaselineTotalPM25"), c.CBaseline[2]);
  EXPECT_EQ(*value("Temperature"), c.Temperature);
  EXPECT_EQ(*value("Layer"), 0.0);
  EXPECT_EQ(*value("White"), c.PopData[1]);
  EXPECT_EQ(*value("allcause"), c.MortData[0]);
  EXPECT_EQ(*value("pSO4"), c.Cf[6] * 0.3337958760482682);
  // PopData is a real field of the cell but holds a list, so it gets a different error from a name
  // that is not found at all.
  EXPECT_EQ(value("PopData").error().message(), "unsupported field type slice");
  EXPECT_EQ(value("nothing").error().message(), "tovra: missing variable nothing");

  // toArray: one layer in sorted order, stopping above it; -1 all cells.
  auto l1 = toArray(f.d, "Layer", 1, f.m);
  ASSERT_THAT(l1, IsOk());
  EXPECT_EQ(l1->size(), 9u);
  for (double v : *l1) EXPECT_EQ(v, 1);
  auto t0 = toArray(f.d, "Temperature", 0, f.m);
  ASSERT_THAT(t0, IsOk());
  // Comparing with cells[i] from index 0 relies on the ground cells coming first in the domain's
  // cell order.
  ASSERT_EQ(t0->size(), f.Ground());
  for (size_t i = 0; i < t0->size(); ++i) EXPECT_EQ((*t0)[i], f.d.cells[i]->Temperature);
  EXPECT_EQ(toArray(f.d, "Index", 0, f.m).error().message(), "unsupported field type slice");
  // A layer above the top of the grid gives an empty array, not an error.
  EXPECT_TRUE(toArray(f.d, "Layer", 5, f.m)->empty());
}

// Outputs may use other outputs: Twice needs TotalPopD, which needs TotalPM25, so expansion has to
// go through several levels. TotalPop is defined as itself and must be taken as the model
// variable, not as a cycle.
TEST(Outputter, DerivedOutputsEqualTheirInlinedFormsAndTheHandFormula) {
  Fixture f;
  auto o = MustOutputter(
      {{"TotalPM25", "PrimaryPM25 + pNH4 + pSO4 + pNO3 + SOA"},
       {"TotalPopD", "coxHazard(loglogRR(TotalPM25), TotalPop, allcause)"},
       {"Inlined",
        "coxHazard(loglogRR(PrimaryPM25 + pNH4 + pSO4 + pNO3 + SOA), TotalPop, allcause)"},
       {"Twice", "TotalPopD * 2 + TotalPM25"},
       {"TotalPop", "TotalPop"}},
      f.m);
  ASSERT_NE(o, nullptr);
  // The substituted formula is wrapped in parentheses, hence the doubled pair here. Without them,
  // an output B = "1 + 2" used in "B * 2" would become 1 + 2 * 2 = 5 instead of 6.
  EXPECT_EQ(o->outputVariables.at("TotalPopD"),
            "coxHazard(loglogRR((PrimaryPM25 + pNH4 + pSO4 + pNO3 + SOA)), TotalPop, allcause)");
  EXPECT_EQ(std::set<std::string>(o->modelVariables.begin(), o->modelVariables.end()),
            (std::set<std::string>{"PrimaryPM25", "pNH4", "pSO4", "pNO3", "SOA", "TotalPop",
                                   "allcause"}));
  // The set comparison above hides repeats, so the size shows that each variable is listed once
  // even though several formulas use it.
  EXPECT_EQ(o->modelVariables.size(), 7u);
  Status check = o->CheckOutputVars(f.m)(f.d);
  EXPECT_THAT(check, IsOk());

  auto r = MustResults(f.d, *o);
  ASSERT_EQ(r.size(), 5u);
  const size_t n = f.Ground();
  ASSERT_EQ(r.at("TotalPopD").size(), n);
  for (size_t i = 0; i < n; ++i) {
    const Cell& c = *f.d.cells[i];
    const double pm = c.Cf[2] + c.Cf[4] * 1.2878486724210556 + c.Cf[6] * 0.3337958760482682 +
                      c.Cf[8] * 4.426810740574154 + c.Cf[1];
    // After expansion both formulas are the same calculation, so the results must match to the
    // last bit. The checks against the hand formula allow for rounding, as they may add and
    // multiply in another order.
    EXPECT_EQ(r.at("TotalPopD")[i], r.at("Inlined")[i]);
    EXPECT_NEAR(r.at("TotalPM25")[i], pm, 1e-12 * pm);
    // Mortality is a rate per 100,000 people, hence the division by 1e5: 1000 people at a rate of
    // 800 give 8 deaths, which are then scaled by the relative risk minus 1.
    const double deaths =
        (std::exp(aqhealth::PM25linearCoefficient * pm) - 1) * c.PopData[0] * c.MortData[0] / 1e5;
    EXPECT_NEAR(r.at("TotalPopD")[i], deaths, 1e-12 * deaths);
    EXPECT_EQ(r.at("Twice")[i], r.at("TotalPopD")[i] * 2 + r.at("TotalPM25")[i]);
    EXPECT_EQ(r.at("TotalPop")[i], c.PopData[0]);
  }
}

TEST(Outputter, BracePartsAreEvaluatedOverTheOutputCells) {
  Fixture f;
  // A new Outputter is built for each pass because Results replaces the brace parts with numbers,
  // and the totals for ground cells differ from those for all layers.
  for (bool all : {false, true}) {
    auto o = MustOutputter({{"Share", "TotalPop / {sum(TotalPop)}"},
                            {"Centered", "Temperature - {sum(Temperature)} / {sum(Layer + 1)}"}},
                           f.m, all);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->outputVariables.at("Share"), "TotalPop / {sum(TotalPop)}");
    auto r = MustResults(f.d, *o);
    // The braces sum over the same cells that are output, 12 on the ground or 21 in all. For
    // Centered, sum(Layer + 1) is 12 in the first case, which makes the quotient the mean
    // temperature, and 12 * 1 + 9 * 2 = 30 in the second.
    const size_t n = all ? f.d.cells.len() : f.Ground();
    ASSERT_EQ(r.at("Share").size(), n);
    double total = 0, tsum = 0, lsum = 0;
    for (size_t i = 0; i < n; ++i) {
      total += f.d.cells[i]->PopData[0];
      tsum += f.d.cells[i]->Temperature;
      lsum += f.d.cells[i]->Layer + 1;
    }
    double shareSum = 0;
    for (size_t i = 0; i < n; ++i) {
      EXPECT_DOUBLE_EQ(r.at("Share")[i], f.d.cells[i]->PopData[0] / total);
      EXPECT_NEAR(r.at("Centered")[i], f.d.cells[i]->Temperature - tsum / lsum, 1e-9);
      shareSum += r.at("Share")[i];
    }
    EXPECT_NEAR(shareSum, 1, 1e-12);
    // The total is now part of the definition, in plain decimal notation.
    const std::string& def = o->outputVariables.at("Share");
    EXPECT_EQ(def.find('{'), std::string::npos) << def;
    // "TotalPop / " is 11 characters long, so substr(11) is the number alone. Parsing it and
    // formatting it again must give the same text, which shows that no digits were lost.
    EXPECT_EQ(def, "TotalPop / " + expr::FormatPlain(std::stod(def.substr(11))));
    EXPECT_DOUBLE_EQ(std::stod(def.substr(11)), total);
  }
}

TEST(Outputter, FunctionsAndErrors) {
  Fixture f;
  // The caller's functions replace built-ins of the same name.
  expr::FunctionTable mine = {
      {"exp",
       [](std::span<const expr::Value>) -> Result<expr::Value> { return expr::Value(42.0); }},
      {"twice", [](std::span<const expr::Value> a) -> Result<expr::Value> {
         return expr::Value(a[0].number() * 2);
       }}};
  auto o =
      MustOutputter({{"A", "exp(1) + twice(Layer)"}, {"B", "sum(1, 2)"}}, f.m, false, "x", mine);
  ASSERT_NE(o, nullptr);
  // B passes construction but is taken out before Results runs, which leaves A as the single
  // formula in the table.
  o->outputVariables.erase("B");
  auto r = MustResults(f.d, *o);
  for (double v : r.at("A")) EXPECT_EQ(v, 42);

  struct Case {
    expr::OutputTable t;
    std::string err;
  };
  // These formulas are well formed, so construction succeeds and the error comes from Results:
  // wrong argument counts, a number where a list is needed, a list added to a number, and a name
  // no cell can supply.
  for (const Case& c : std::vector<Case>{
           {{{"A", "exp(1, 2) + Layer"}}, "tovra: got 2 arguments for function 'exp', but needs 1"},
           {{{"A", "coxHazard(1, Layer)"}},
            "tovra: got 2 arguments for function 'coxHazard', but needs 3"},
           {{{"A", "sum(Layer)"}}, "tovra: function 'sum' needs a list, not a number"},
           {{{"A", "Layer + {TotalPop}"}}, "list"},
           {{{"A", "Layer + nothing"}}, "tovra: missing variable nothing"},
       }) {
    auto o2 = MustOutputter(c.t, f.m);
    ASSERT_NE(o2, nullptr);
    auto res = Results(f.d, *o2);
    ASSERT_FALSE(res.ok()) << c.t.begin()->second;
    EXPECT_THAT(res.error().message(), HasSubstr(c.err));
  }
  // Building fails on syntax errors and cycles, naming the outputs.
  auto bad = NewOutputter("x", false, {{"A", "1 +* Layer"}}, {}, f.m);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), HasSubstr("tovra o.outputVariables: syntax error"));
  auto cyc = NewOutputter("x", false, {{"A", "B + 1"}, {"B", "A * 2"}}, {}, f.m);
  ASSERT_FALSE(cyc.ok());
  EXPECT_THAT(cyc.error().message(), HasSubstr("A -> B -> A"));

  // The check step: unknown model variables, then names.
  struct Check {
    expr::OutputTable t;
    std::string err;
  };
  // An empty err marks a table that must pass. Names may have up to 10 characters, the limit for
  // column names in a shapefile's dBASE table: PM25_total has exactly 10, PM25_totals has 11.
  // TotalPM25 is refused as a variable here because no output defines it.
  for (const Check& c : std::vector<Check>{
           {{{"A", "Temperature + foo"}}, "tovra: undefined variable name 'foo'"},
           {{{"A", "TotalPM25"}}, "tovra: undefined variable name 'TotalPM25'"},
           {{{"PM25_totals", "pSO4"}},
            "tovra: output variable name 'PM25_totals' exceeds 10 characters"},
           {{{"PM25_total", "pSO4"}}, ""},
       }) {
    auto o3 = MustOutputter(c.t, f.m);
    ASSERT_NE(o3, nullptr);
    Status st = o3->CheckOutputVars(f.m)(f.d);
    if (c.err.empty()) {
      EXPECT_THAT(st, IsOk());
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
}

// ---- the result shapefile, read back by GDAL ----

struct Shell {
  std::string text;
  int status = -1;
};
// Captures standard output; error output is included only if the command redirects it. Reading to
// the end comes before pclose, which waits for the command and returns the status that WEXITSTATUS
// unpacks.
Shell RunShell(const std::string& cmd) {
  Shell out;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.text.append(buf, n);
  const int st = ::pclose(p);
  out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}
// A missing tool counts as a failure, not a skip. The function is void because ASSERT_EQ returns
// without a value.
void RequireTool(const std::string& tool) {
  ASSERT_EQ(RunShell("command -v " + tool + " >/dev/null 2>&1").status, 0)
      << tool << " is not on PATH; run scripts/setup.sh";
}
// Gives an empty string when the file cannot be opened, so a missing file shows up as a mismatch
// in the comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Tests call this again to name the files they wrote earlier, so the scratch directory has to stay
// the same during a test.
std::string TempPath(const std::string& name) {
  return (std::filesystem::path(testing::ScratchDir("output")) / name).string();
}

TEST(OutputStep, ShapefileReadBackByOgrinfo) {
  RequireTool("ogrinfo");
  RequireTool("gdalsrsinfo");
  Fixture f;
  // Values that a narrow fixed-point column would cut or round away.
  f.d.cells[0]->PopData[0] = 123456789.125;
  f.d.cells[1]->Temperature = 1.25e-12;
  const std::string path = TempPath("result.dat");
  // The names are given out of order, and two differ only in case, to show that columns are sorted
  // by byte value and that A and a remain separate.
  auto o = MustOutputter({{"b", "TotalPop"}, {"A", "Temperature"}, {"a", "Layer + 0.5"}}, f.m,
                         false, path);
  ASSERT_NE(o, nullptr);
  auto sr = proj::Parse(
      "+proj=lcc +lat_1=33 +lat_2=45 +lat_0=40 +lon_0=-97 +x_0=0 +y_0=0 +a=6370997 +b=6370997");
  ASSERT_THAT(sr, IsOk());
  Status st = o->Output(*sr)(f.d);
  ASSERT_THAT(st, IsOk());
  const std::string shp = TempPath("result.shp");
  // The .dat extension was replaced by .shp, and the Outputter keeps the new name.
  EXPECT_EQ(o->fileName, shp);
  // Equal a and b describe a sphere, which this format writes as an inverse flattening of 0 after
  // the radius.
  EXPECT_EQ(
      ReadFile(TempPath("result.prj")),
      "PROJCS[\"Lambert_Conformal_Conic\",GEOGCS[\"GCS_unnamed "
      "ellipse\",DATUM[\"D_unknown\",SPHEROID["
      "\"Unknown\",6370997.000000,0]],PRIMEM[\"Greenwich\",0],UNIT[\"Degree\",0.017453292519943295]"
      "],"
      "PROJECTION[\"Lambert_Conformal_Conic\"],PARAMETER[\"standard_parallel_1\",33],PARAMETER["
      "\"standard_parallel_2\",45],PARAMETER[\"latitude_of_origin\",40],PARAMETER[\"central_"
      "meridian\",-97],"
      "PARAMETER[\"false_easting\",0],PARAMETER[\"false_northing\",0],UNIT[\"Meter\",1]]");

  const Shell info = RunShell("ogrinfo -ro -al '" + shp + "'");
  ASSERT_EQ(info.status, 0) << info.text;
  EXPECT_THAT(info.text, HasSubstr("Geometry: Polygon"));
  EXPECT_THAT(info.text, HasSubstr("Feature Count: " + std::to_string(f.Ground())));
  // Columns in ascending byte order: A, a, b.
  const size_t pA = info.text.find("\nA: Real"), pa = info.text.find("\na: Real"),
               pb = info.text.find("\nb: Real");
  ASSERT_NE(pA, std::string::npos) << info.text;
  ASSERT_NE(pa, std::string::npos);
  ASSERT_NE(pb, std::string::npos);
  EXPECT_LT(pA, pa);
  EXPECT_LT(pa, pb);
  EXPECT_THAT(info.text, HasSubstr("Lambert"));

  // Values and shapes as GDAL reads them (GeoJSON prints every digit).
  const Shell json = RunShell("ogr2ogr -f GeoJSON /vsistdout/ '" + shp + "'");
  ASSERT_EQ(json.status, 0) << json.text;
  std::istringstream lines(json.text);
  std::string line;
  size_t i = 0;
  // The optional exponent is needed for values such as 1.25e-12; without it the match would stop
  // at 1.25.
  const std::regex prop(R"re("(\w+)": (-?[0-9.]+(?:e[-+]?[0-9]+)?))re");
  const std::regex coord(R"(\[ (-?[0-9.]+), (-?[0-9.]+) \])");
  // The tolerance is relative, so it is about 1.2e-6 for 123456789.125 and 1.25e-26 for 1.25e-12.
  // A fixed tolerance suited to the first would accept zero for the second.
  auto near = [](double got, double want) {
    return std::abs(got - want) <= 1e-14 * std::abs(want);
  };
  while (std::getline(lines, line)) {
    // Relies on one feature per line. The closing quote in the search keeps the
    // "FeatureCollection" header line from being taken for a feature.
    if (line.find("\"Feature\"") == std::string::npos) continue;
    // The i-th feature is compared with the i-th cell, so records have to be written in cell
    // order. This assertion catches surplus records before the index is used, and the check after
    // the loop catches missing ones.
    ASSERT_LT(i, f.Ground());
    const Cell& c = *f.d.cells[i];
    std::map<std::string, double> props;
    const std::string pr =
        line.substr(line.find("properties"), line.find("geometry") - line.find("properties"));
    for (std::sregex_iterator it(pr.begin(), pr.end(), prop), end; it != end; ++it) {
      props[(*it)[1]] = std::stod((*it)[2]);
    }
    EXPECT_TRUE(near(props.at("b"), c.PopData[0])) << line;
    EXPECT_TRUE(near(props.at("A"), c.Temperature)) << line;
    EXPECT_EQ(props.at("a"), 0.5);
    const std::string ge = line.substr(line.find("geometry"));
    std::vector<geom::Point> ring;
    for (std::sregex_iterator it(ge.begin(), ge.end(), coord), end; it != end; ++it) {
      ring.push_back({std::stod((*it)[1]), std::stod((*it)[2])});
    }
    // A rectangular cell has four corners, and the ring repeats the first point to close itself.
    ASSERT_EQ(ring.size(), 5u) << line;
    // Comparing bounds makes the check independent of the starting corner and the direction of the
    // ring. The equality is exact, since the coordinates must survive the file unrounded.
    const geom::Bounds b = c.GetBounds();
    const geom::Bounds rb = geom::Polygon{geom::Path(ring.begin(), ring.end())}.GetBounds();
    EXPECT_EQ(rb.Min.X, b.Min.X);
    EXPECT_EQ(rb.Min.Y, b.Min.Y);
    EXPECT_EQ(rb.Max.X, b.Max.X);
    EXPECT_EQ(rb.Max.Y, b.Max.Y);
    ++i;
  }
  EXPECT_EQ(i, f.Ground());
  // Writing must leave the domain's own data unchanged.
  EXPECT_EQ(f.d.cells[0]->PopData[0], 123456789.125);

  // GDAL reads the projection back as the grid's.
  const Shell proj4 = RunShell("gdalsrsinfo -o proj4 '" + TempPath("result.prj") + "'");
  ASSERT_EQ(proj4.status, 0);
  for (const char* p : {"+proj=lcc", "+lat_0=40", "+lon_0=-97", "+lat_1=33", "+lat_2=45", "+x_0=0",
                        "+y_0=0", "+units=m"}) {
    EXPECT_THAT(proj4.text, HasSubstr(p));
  }
}

TEST(OutputStep, PrjKeepsFalseEastingNorthingAndUnits) {
  RequireTool("gdaltransform");
  // PROJ reads x_0 and y_0 in metres even with feet as the unit, while the .prj states them in the
  // projection's unit. The false easting of 500000 m therefore corresponds to 500000 * 3937 /
  // 1200, about 1640416.67 US survey feet.
  const std::string def =
      "+proj=lcc +lat_1=33 +lat_2=45 +lat_0=40 +lon_0=-97 +x_0=500000 +y_0=-120000 +ellps=GRS80 "
      "+units=us-ft";
  auto sr = proj::Parse(def);
  ASSERT_THAT(sr, IsOk());
  auto prj = PrjText(**sr);
  ASSERT_THAT(prj, IsOk());
  const std::string path = TempPath("offset.prj");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before gdaltransform opens it.
  std::ofstream(path) << *prj;
  // Points of the grid, read through the .prj and written in the grid's own
  // reference, stay where they are (a lost false easting moves them 500 km).
  const Shell t = RunShell("printf '10 20\\n-300 450\\n' | gdaltransform -s_srs '" + path +
                           "' -t_srs '" + def + "' -output_xy");
  ASSERT_EQ(t.status, 0) << t.text;
  std::istringstream in(t.text);
  double x, y;
  in >> x >> y;
  EXPECT_NEAR(x, 10, 1e-6);
  EXPECT_NEAR(y, 20, 1e-6);
  in >> x >> y;
  EXPECT_NEAR(x, -300, 1e-6);
  EXPECT_NEAR(y, 450, 1e-6);

  // And GDAL places them on the globe where our own transform does.
  auto geo = proj::Parse("+proj=longlat +ellps=GRS80");
  ASSERT_THAT(geo, IsOk());
  auto toGeo = proj::NewTransform(**sr, **geo);
  ASSERT_THAT(toGeo, IsOk());
  const Shell g = RunShell("printf '10 20\\n-300000 450000\\n' | gdaltransform -s_srs '" + path +
                           "' -t_srs '+proj=longlat +ellps=GRS80' -output_xy");
  ASSERT_EQ(g.status, 0) << g.text;
  std::istringstream gin(g.text);
  // These have to be the points piped to gdaltransform above, in the same order. They are in feet,
  // so the second lies roughly 91 km west and 137 km north of the origin; 1e-9 degrees is about
  // 0.1 mm on the ground.
  for (geom::Point p : {geom::Point{10, 20}, geom::Point{-300000, 450000}}) {
    double lon, lat;
    gin >> lon >> lat;
    auto want = (*toGeo)(p.X, p.Y);
    ASSERT_THAT(want, IsOk());
    EXPECT_NEAR(lon, want->X, 1e-9);
    EXPECT_NEAR(lat, want->Y, 1e-9);
  }

  auto ll = proj::Parse("+proj=longlat");
  ASSERT_THAT(ll, IsOk());
  // With no ellipsoid given, longlat is written as WGS 84, and the text is a bare GEOGCS without a
  // surrounding PROJCS.
  EXPECT_EQ(*PrjText(**ll),
            "GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\",6378137,298."
            "257223563]],PRIMEM["
            "\"Greenwich\",0],UNIT[\"Degree\",0.017453292519943295]]");
}

TEST(OutputStep, AllLayersUnsupportedProjectionAndNoModelVariables) {
  Fixture f;
  auto sr = proj::Parse("+proj=lcc +lat_1=33 +lat_2=45 +lat_0=40 +lon_0=-97 +a=6370997 +b=6370997");
  ASSERT_THAT(sr, IsOk());

  // All layers: one record per cell, layer by layer.
  {
    // The name has no extension here, and the file is still found as all.shp.
    auto o = MustOutputter({{"L", "Layer"}}, f.m, true, TempPath("all"));
    ASSERT_THAT(o->Output(*sr)(f.d), IsOk());
    auto dec = shp::NewDecoder(TempPath("all.shp"));
    ASSERT_THAT(dec, IsOk());
    std::vector<double> layers;
    for (;;) {
      auto r = dec->DecodeRowFields({"L"});
      if (!r.more) break;
      layers.push_back(std::stod(r.fields.at("L")));
    }
    dec->Close();
    // The 21 records should be twelve zeros followed by nine ones, which the sort check and the
    // last value confirm together.
    ASSERT_EQ(layers.size(), f.d.cells.len());
    EXPECT_TRUE(std::is_sorted(layers.begin(), layers.end()));
    EXPECT_EQ(layers.back(), 1);
  }
  // A Mercator grid fails before anything is written.
  {
    auto merc = proj::Parse("+proj=merc +lon_0=0");
    ASSERT_THAT(merc, IsOk());
    auto o = MustOutputter({{"L", "Layer"}}, f.m, false, TempPath("merc.shp"));
    Status st = o->Output(*merc)(f.d);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "only `lcc` and `longlat` projections are supported, not merc");
    // Both files are checked because a late failure could leave one of them behind.
    EXPECT_FALSE(std::filesystem::exists(TempPath("merc.shp")));
    EXPECT_FALSE(std::filesystem::exists(TempPath("merc.prj")));
  }
  // Outputs of numbers only: a file with the columns and no records, and a
  // warning in the log.
  {
    auto o = MustOutputter({{"One", "1"}, {"Two", "1 + 1"}}, f.m, false, TempPath("none.shp"));
    EXPECT_TRUE(o->modelVariables.empty());
    // With no model variable there is nothing to give the number of cells, so even constant
    // formulas produce no results rather than one value per cell.
    EXPECT_TRUE(MustResults(f.d, *o).empty());
    std::FILE* log = std::tmpfile();
    // The log goes to a temporary file just for this call. The outputs are reset before the
    // assertion, which could leave the test early, and before the file is closed.
    base::SetLogOutputs({log});
    Status st = o->Output(*sr)(f.d);
    base::SetLogOutputs({});
    ASSERT_THAT(st, IsOk());
    // A stream that was written to has to be repositioned before it is read. The read stops one
    // byte short of the buffer, so the warning must appear in the first 511 bytes.
    std::rewind(log);
    char buf[512] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, log);
    std::fclose(log);
    EXPECT_THAT(std::string(buf, n), HasSubstr("use no model variable"));
    auto dec = shp::NewDecoder(TempPath("none.shp"));
    ASSERT_THAT(dec, IsOk());
    auto r = dec->DecodeRowFields({"One", "Two"});
    EXPECT_FALSE(r.more);
    // DecodeRowFields reports no more rows both at the end and on an error, so this separates an
    // empty file from one that could not be read.
    EXPECT_THAT(dec->Error(), IsOk());
    dec->Close();
  }
  // A directory that does not exist: the creation error.
  {
    auto o = MustOutputter({{"L", "Layer"}}, f.m, false, TempPath("no/such/dir/x.shp"));
    Status st = o->Output(*sr)(f.d);
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message(), HasSubstr("error creating output shapefile: "));
  }
}

}  // namespace
}  // namespace tovra
