// makeexample: writes a small but plausible input set for `tovra run
// steady` into a directory, under the names the program's path defaults
// use, and a configuration file that runs on it:
//
//   testTovraInputData.ncf   CTM data over an 80 km × 80 km domain (3 layers,
//                            the preprocessor's relations between fields)
//   testPopulation.shp       census squares: a city of about 0.9 million
//                            people in thinly settled farmland (the total
//                            is printed at the end)
//   testMortalityRate.shp    baseline mortality rates
//   testEmis.shp             point sources: ground-level and elevated stacks
//   testEmisArea.shp         area sources (city, farmland)
//   testEmisRoads.shp        line sources (highways)
//   example.toml             the configuration (absolute paths)
//   preproc/                 a small WRF-Chem-like day (wrfout_d01_[DATE])
//                            and GEOS-Chem-like set (GEOSFP.[DATE].*.nc,
//                            gc_output.[DATE].nc, vegtype.global.txt) of
//                            2005-01-01 under the names of the preproc
//                            option defaults; `tovra preproc` with the
//                            configuration turns either into CTM data on
//                            the same domain
//
// Every shapefile's .prj holds the grid projection as WKT, and so does the
// configuration's GridProj.
//
// Usage: makeexample [--small] <directory>
// --small writes a 40 km × 40 km domain with two nesting levels for tests.

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "core/results/output.h"
#include "core/testing/ctmoutput.h"
#include "core/testing/testdata.h"
#include "geom/encoding/shp/shp.h"
#include "geom/geom.h"
#include "geom/proj/proj.h"

namespace tovra {
namespace {

// Census groups as shares of the total population, and the mortality-rate
// columns with the group each is weighted by.
struct Group {
  const char* name;
  double share;
};
const std::vector<Group> kGroups = {{"TotalPop", 1.0}, {"WhiteNoLat", 0.58}, {"Black", 0.13},
                                    {"Native", 0.02},  {"Asian", 0.07},      {"Latino", 0.18}};
struct Rate {
  const char* name;
  double factor;  // times the all-cause rate
};
// The limit of the population-and-concentration rule of the changing grid.
constexpr double kPopConcThreshold = 1e-4;

const std::vector<Rate> kRates = {{"AllCause", 1.0},   {"WhNoLMort", 1.05}, {"BlackMort", 1.15},
                                  {"NativeMort", 1.1}, {"AsianMort", 0.6},  {"LatinoMort", 0.7}};

geom::Polygon Rect(double x, double y, double w, double h) {
  geom::Polygon p;
  p.push_back(geom::Path{{{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}, {x, y}}});
  return p;
}

// Census squares: the city's squares (centre within cityRadius) hold
// cityPop people, fewer towards the edge; the others ruralPop[0] or
// ruralPop[1] people, alternately. Adds the people written to *total.
Status WriteCensus(const ExampleDomain& dom, const std::string& path, double* total) {
  std::vector<shp::Column> cols;
  for (const Group& g : kGroups) cols.push_back(shp::FloatColumn(g.name));
  TOVRA_ASSIGN_OR_RETURN(shp::Encoder e, shp::NewEncoderFromFields(path, shp::kPolygon, cols));
  const int nx = static_cast<int>(std::lround(dom.nx * dom.cellSize / dom.censusSize));
  const int ny = static_cast<int>(std::lround(dom.ny * dom.cellSize / dom.censusSize));
  for (int j = 0; j < ny; ++j) {
    for (int i = 0; i < nx; ++i) {
      const double x = dom.x0 + i * dom.censusSize, y = dom.y0 + j * dom.censusSize;
      const double r =
          std::hypot(x + dom.censusSize / 2 - dom.cityX, y + dom.censusSize / 2 - dom.cityY);
      const double people = r <= dom.cityRadius ? dom.cityPop * (1 - 0.5 * r / dom.cityRadius)
                                                : dom.ruralPop[(i + j) % 2];
      std::vector<double> vals;
      for (const Group& g : kGroups) vals.push_back(std::round(people * g.share));
      *total += vals[0];
      TOVRA_RETURN_IF_ERROR(e.EncodeFields(Rect(x, y, dom.censusSize, dom.censusSize),
                                           std::span<const double>(vals)));
    }
  }
  return e.Close();
}

// Mortality-rate squares (deaths per year per 100,000 people).
Status WriteMortality(const ExampleDomain& dom, const std::string& path) {
  std::vector<shp::Column> cols;
  for (const Rate& r : kRates) cols.push_back(shp::FloatColumn(r.name));
  TOVRA_ASSIGN_OR_RETURN(shp::Encoder e, shp::NewEncoderFromFields(path, shp::kPolygon, cols));
  const int nx = static_cast<int>(std::ceil(dom.nx * dom.cellSize / dom.mortSize));
  const int ny = static_cast<int>(std::ceil(dom.ny * dom.cellSize / dom.mortSize));
  for (int j = 0; j < ny; ++j) {
    for (int i = 0; i < nx; ++i) {
      const double base = dom.mortRate[(i + j) % 2];
      std::vector<double> vals;
      for (const Rate& r : kRates) vals.push_back(base * r.factor);
      TOVRA_RETURN_IF_ERROR(e.EncodeFields(
          Rect(dom.x0 + i * dom.mortSize, dom.y0 + j * dom.mortSize, dom.mortSize, dom.mortSize),
          std::span<const double>(vals)));
    }
  }
  return e.Close();
}

const std::vector<shp::Column>& EmisColumns() {
  static const std::vector<shp::Column> cols = {
      shp::FloatColumn("VOC"),  shp::FloatColumn("NOx"),   shp::FloatColumn("NH3"),
      shp::FloatColumn("SOx"),  shp::FloatColumn("PM2_5"), shp::FloatColumn("Height"),
      shp::FloatColumn("Diam"), shp::FloatColumn("Temp"),  shp::FloatColumn("Velocity")};
  return cols;
}

// One source: rates in tons/year (VOC, NOx, NH3, SOx, PM2_5), then the stack.
struct Source {
  geom::Geom shape;
  std::vector<double> values;
};

Status WriteSources(const std::string& path, shp::ShapeType type,
                    const std::vector<Source>& sources) {
  TOVRA_ASSIGN_OR_RETURN(shp::Encoder e, shp::NewEncoderFromFields(path, type, EmisColumns()));
  for (const Source& s : sources) {
    const std::span<const double> vals(s.values);
    TOVRA_RETURN_IF_ERROR(
        std::visit([&](const auto& g) { return e.EncodeFields(g, vals); }, s.shape));
  }
  return e.Close();
}

Status WriteEmissions(const ExampleDomain& dom, const std::string& dir) {
  const double cx = dom.cityX, cy = dom.cityY, w = dom.nx * dom.cellSize, h = dom.ny * dom.cellSize;
  auto at = [&](double fx, double fy) { return geom::Point{dom.x0 + fx * w, dom.y0 + fy * h}; };
  // Points: workshops and boilers at ground level inside the city, and three
  // elevated stacks (a power plant, a refinery, a cement kiln) outside it.
  std::vector<Source> points;
  const double ground[][2] = {{-3100, 1700},  {2500, -2300}, {4200, 3900},
                              {-1800, -4200}, {700, 600},    {3300, -900}};
  for (int i = 0; i < 6; ++i) {
    points.push_back({geom::Point{cx + ground[i][0], cy + ground[i][1]},
                      {40.0 + 5 * i, 25.0 + 3 * i, 1, 4, 6.0 + i, 0, 0, 0, 0}});
  }
  points.push_back({at(0.23, 0.71), {30, 2600, 15, 3800, 180, 120, 6, 420, 18}});
  points.push_back({at(0.74, 0.32), {900, 1100, 40, 1500, 120, 75, 3.5, 450, 12}});
  points.push_back({at(0.61, 0.82), {20, 900, 5, 450, 260, 60, 2.5, 480, 10}});
  // Areas: the city (traffic, homes, commerce) and farmland (ammonia).
  std::vector<Source> areas;
  areas.push_back(
      {Rect(cx - 8000, cy - 8000, 16000, 16000), {5200, 3100, 240, 150, 620, 0, 0, 0, 0}});
  geom::Polygon farm;
  farm.push_back(
      geom::Path{{at(0.05, 0.05), at(0.45, 0.08), at(0.38, 0.3), at(0.06, 0.36), at(0.05, 0.05)}});
  areas.push_back({farm, {300, 120, 2400, 10, 90, 0, 0, 0, 0}});
  // Lines: two highways through the city.
  std::vector<Source> roads;
  roads.push_back(
      {geom::LineString{
           {at(0.02, 0.47), {cx - 2000, cy + 500}, {cx + 3000, cy - 400}, at(0.98, 0.58)}},
       {350, 1900, 25, 8, 70, 0, 0, 0, 0}});
  roads.push_back({geom::LineString{{at(0.44, 0.02), {cx + 300, cy - 1500}, at(0.57, 0.97)}},
                   {260, 1400, 18, 6, 55, 0, 0, 0, 0}});
  TOVRA_RETURN_IF_ERROR(WriteSources(dir + "/testEmis.shp", shp::kPoint, points));
  TOVRA_RETURN_IF_ERROR(WriteSources(dir + "/testEmisArea.shp", shp::kPolygon, areas));
  return WriteSources(dir + "/testEmisRoads.shp", shp::kPolyLine, roads);
}

Status WritePreprocSamples(const std::string& dir) {
  const std::string out = dir + "/preproc";
  ::mkdir(out.c_str(), 0755);
  const WRFSample wrf = ExampleWRFSample();
  TOVRA_RETURN_IF_ERROR(WriteWRFSample(wrf, out + "/wrfout_d01_[DATE]", WRFSampleFile(wrf)));
  const GEOSSample geos = ExampleGEOSSample();
  return WriteGEOSSample(geos, GEOSSamplePaths::In(out), MakeGEOSSample(geos));
}

std::string List(const std::vector<int>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

Status WriteConfig(const ExampleDomain& dom, const std::string& dir, const std::string& prj) {
  VarGridConfig c =
      ExampleVarGridConfig(dom, dir + "/testPopulation.shp", dir + "/testMortalityRate.shp");
  // The changing grid splits cells where population and concentration
  // differ most between neighbours: around the city and its sources, and
  // where the plume leaves the domain, while the countryside keeps its
  // coarse cells.
  c.PopConcThreshold = kPopConcThreshold;
  std::string t;
  t += "# Configuration of the example run (written by makeexample).\n";
  t += "TovraData = " + Quoted(dir + "/testTovraInputData.ncf") + "\n";
  t += "VariableGridData = " + Quoted(dir + "/tovraVarGrid.gob") + "\n";
  t += "EmissionsShapefiles = [" + Quoted(dir + "/testEmis.shp") + ", " +
       Quoted(dir + "/testEmisArea.shp") + ", " + Quoted(dir + "/testEmisRoads.shp") + "]\n";
  t += "EmissionUnits = \"tons/year\"\n";
  t += "OutputFile = " + Quoted(dir + "/tovra_output.shp") + "\n\n";
  // `tovra preproc` on the sample CTM output: its grid spans the domain.
  const double width = dom.nx * dom.cellSize, height = dom.ny * dom.cellSize;
  t += "[Preproc]\n";
  t += "CtmGridXo = " + base::FormatG(dom.x0) + "\n";
  t += "CtmGridYo = " + base::FormatG(dom.y0) + "\n";
  t += "CtmGridDx = " + base::FormatG(width / ExampleWRFSample().nx) + "\n";
  t += "CtmGridDy = " + base::FormatG(height / ExampleWRFSample().ny) + "\n\n";
  t += "[VarGrid]\n";
  t += "VariableGridXo = " + base::FormatG(c.VariableGridXo) + "\n";
  t += "VariableGridYo = " + base::FormatG(c.VariableGridYo) + "\n";
  t += "VariableGridDx = " + base::FormatG(c.VariableGridDx) + "\n";
  t += "VariableGridDy = " + base::FormatG(c.VariableGridDy) + "\n";
  t += "Xnests = " + List(c.Xnests) + "\n";
  t += "Ynests = " + List(c.Ynests) + "\n";
  t += "HiResLayers = " + std::to_string(c.HiResLayers) + "\n";
  t += "PopDensityThreshold = " + base::FormatG(c.PopDensityThreshold) + "\n";
  t += "PopThreshold = " + base::FormatG(c.PopThreshold) + "\n";
  t += "PopConcThreshold = " + base::FormatG(c.PopConcThreshold) + "\n";
  t += "CensusFile = " + Quoted(c.CensusFile) + "\n";
  t += "MortalityRateFile = " + Quoted(c.MortalityRateFile) + "\n";
  // The grid projection as the shapefiles' .prj files hold it (a TOML
  // literal string: WKT is full of double quotes).
  t += "GridProj = '" + prj + "'\n";
  return WriteTextFile(dir + "/example.toml", t);
}

// The .prj text of the example's shapefiles: the grid projection as WKT, as
// GDAL and QGIS read it (written by the program's own result .prj writer).
Result<std::string> PrjWKT(const ExampleDomain& dom) {
  TOVRA_ASSIGN_OR_RETURN(std::shared_ptr<const proj::SR> sr, proj::Parse(dom.gridProj));
  return PrjText(*sr);
}

// Writes everything; *people is the census total.
Status Make(const std::string& dir, bool small, double* people) {
  ExampleDomain dom;
  dom.cityPop = 80000;
  // Farmland: 200 people in every 4 km square.
  dom.ruralPop[0] = dom.ruralPop[1] = 200;
  if (small) {
    dom.x0 = dom.y0 = dom.ctmX0 = dom.ctmY0 = -20000;
    dom.nx = dom.ny = 5;
    dom.ctmNx = dom.ctmNy = 10;
    dom.levels = 2;
  }
  TOVRA_RETURN_IF_ERROR(WriteExampleCTMData(dom, dir + "/testTovraInputData.ncf"));
  TOVRA_RETURN_IF_ERROR(WriteCensus(dom, dir + "/testPopulation.shp", people));
  TOVRA_RETURN_IF_ERROR(WriteMortality(dom, dir + "/testMortalityRate.shp"));
  TOVRA_RETURN_IF_ERROR(WriteEmissions(dom, dir));
  TOVRA_ASSIGN_OR_RETURN(const std::string prj, PrjWKT(dom));
  for (const char* name :
       {"testPopulation", "testMortalityRate", "testEmis", "testEmisArea", "testEmisRoads"}) {
    TOVRA_RETURN_IF_ERROR(WriteTextFile(dir + "/" + name + ".prj", prj));
  }
  TOVRA_RETURN_IF_ERROR(WritePreprocSamples(dir));
  return WriteConfig(dom, dir, prj);
}

}  // namespace
}  // namespace tovra

// An exception out of main ends the tool with the runtime's message, as it
// should for a failed allocation.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  bool small = false;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--small") {
      small = true;
    } else if (dir.empty() && !a.empty() && a[0] != '-') {
      dir = a;
    } else {
      dir.clear();
      break;
    }
  }
  if (dir.empty()) {
    std::fputs("usage: makeexample [--small] <directory>\n", stderr);
    return 2;
  }
  ::mkdir(dir.c_str(), 0755);
  char* abs = ::realpath(dir.c_str(), nullptr);
  if (abs == nullptr) {
    std::fprintf(stderr, "makeexample: cannot use directory %s\n", dir.c_str());
    return 1;
  }
  std::string absDir = abs;
  std::free(abs);
  double people = 0;
  tovra::Status st = tovra::Make(absDir, small, &people);
  if (!st.ok()) {
    std::fprintf(stderr, "makeexample: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf(
      "makeexample: wrote the example inputs (a census of %.0f people) and %s/example.toml\n",
      people, absDir.c_str());
  return 0;
}
