// Writes the seed corpora of the fuzz harnesses: small valid inputs made by
// the project's own writers (NetCDF, shapefiles, saved grid, the example
// inputs), definitions and texts as the tests and the README use them, and
// PBF files made by osmium-tool from OpenStreetMap XML as the tests make
// them. Run by scripts/fuzz.sh seeds; the output is kept in fuzz/*/corpus.
//
//   fuzz_seeds <fuzz directory>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "cdf/cdf.h"
#include "common.h"
#include "core/grid/ctmdata.h"
#include "core/grid/population.h"
#include "core/grid/savedgrid.h"
#include "core/grid/vargrid.h"
#include "core/testing/ctmoutput.h"
#include "core/testing/testdata.h"
#include "ctmreaders.h"
#include "geom/encoding/shp/shp.h"
#include "science/chem/simplechem/simplechem.h"
#include "sr/protocol.h"
#include "sr/testing/sr_test_util.h"

namespace fs = std::filesystem;
using namespace tovra;

namespace {

// Root of the corpora. main sets it before the first Seed call, which builds its paths from it.
std::string outDir;

// Accepts whatever result type offers ok() and error().message(). A failed step ends the program
// with status 1; seeds written before it stay in place.
template <class R>
void Check(const R& s, const std::string& what) {
  if (!s.ok()) {
    std::fprintf(stderr, "fuzz_seeds: %s: %s\n", what.c_str(), s.error().message().c_str());
    std::exit(1);
  }
}

// Reads the whole file in binary mode, so line ends and zero bytes survive. An empty file gives an
// empty string and is no error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "fuzz_seeds: cannot read %s\n", path.c_str());
    std::exit(1);
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes one seed of a harness.
void Seed(const std::string& harness, const std::string& name, std::string_view bytes) {
  // Seed("cdf", "ctmdata", ...) ends up in <outDir>/cdf/corpus/ctmdata. A second run replaces a
  // seed of the same name, but a seed that is no longer made, or was renamed, stays until it is
  // removed by hand.
  const fs::path dir = fs::path(outDir) / harness / "corpus";
  fs::create_directories(dir);
  fuzz::WriteFile((dir / name).string(), bytes);
}

// The four files of a shapefile as one input (missing ones empty).
std::string ShapefileInput(const std::string& base) {
  // Parts carry no names, only their position, so the order of extensions is part of the input
  // format. A missing file must still add an empty part: without its .shx, the .dbf would
  // otherwise move into second place.
  std::vector<std::string> parts;
  for (const char* ext : {".shp", ".shx", ".dbf", ".prj"}) {
    parts.push_back(fs::exists(base + ext) ? ReadFile(base + ext) : "");
  }
  return fuzz::Join(parts);
}

// A domain of one coarsest cell split once, two layers: every example file
// stays small.
ExampleDomain TinyDomain() {
  // Two cells of 8000 from -8000 reach from -8000 to 8000, and the CTM grid gets the same origin,
  // size and counts. mortSize, 16000, is the width of the whole domain. Change these numbers
  // together, or the example files no longer cover each other.
  ExampleDomain dom;
  dom.x0 = dom.y0 = -8000;
  dom.cellSize = 8000;
  dom.nx = dom.ny = 2;
  dom.levels = 2;
  dom.ctmX0 = dom.ctmY0 = -8000;
  dom.ctmSize = 8000;
  dom.ctmNx = dom.ctmNy = 2;
  dom.nz = 2;
  dom.censusSize = 8000;
  dom.mortSize = 16000;
  dom.cityX = dom.cityY = 0;
  dom.cityRadius = 5000;
  return dom;
}

// A header of every kind of variable and attribute; with `big`, a variable
// so large that the one after it needs a 64-bit offset (version 2).
cdf::Header SeedHeader(bool big) {
  // Length 0 marks t as the record dimension, the one that grows with the data; the variables "i"
  // and "f", which have t first, are therefore stored record by record.
  cdf::Header h = cdf::NewHeader({"t", "z", "y", "x", "s"}, {0, 2, 3, 4, 5});
  h.AddAttribute("", "title", std::string("fuzz seed"));
  h.AddAttribute("", "ints", std::vector<int32_t>{1, -2, 3});
  // The empty list only tells the element type of the variable. Values come later, through a
  // writer, and for the big header not at all.
  h.AddVariable("b", {"y", "x"}, std::vector<uint8_t>{});
  h.AddAttribute("b", "_FillValue", std::vector<uint8_t>{7});
  h.AddVariable("c", {"z", "s"}, std::string());
  h.AddVariable("sh", {"x"}, std::vector<int16_t>{});
  h.AddAttribute("sh", "scale", std::vector<double>{0.5});
  h.AddVariable("i", {"t", "x"}, std::vector<int32_t>{});
  h.AddVariable("f", {"t", "z", "y", "x"}, std::vector<float>{});
  h.AddAttribute("f", "units", std::string("K"));
  h.AddAttribute("f", "_FillValue", std::vector<float>{-1});
  h.AddVariable("d", {"z", "y"}, std::vector<double>{});
  // Thirteen dimensions of 5 give 5^13 = 1220703125 doubles, or 9765625000 bytes, past the
  // 4294967296 that 32 bits can address. With one "s" less it would be 1953125000 bytes, and the
  // offset of "after" would fit again.
  if (big) {
    h.AddVariable("big", {"s", "s", "s", "s", "s", "s", "s", "s", "s", "s", "s", "s", "s"},
                  std::vector<double>{});
    h.AddVariable("after", {"x"}, std::vector<float>{});
  }
  // Called once all variables and attributes are in; the callers create files from, or encode, the
  // defined header.
  h.Define();
  return h;
}

// Besides its seeds this leaves ctm.nc in the scratch directory, which SavedGridSeed opens later.
void CdfSeeds(const std::string& scratch) {
  {
    const cdf::Header h = SeedHeader(false);
    cdf::MemFile out;
    auto f = cdf::Create(out, h);
    Check(f, "cdf.Create");
    // Writes one variable from index zero up to `end`. The list must hold the product of the
    // entries of `end`: "b" gets {3, 4} and 12 values, "c" gets {2, 5} and 10 characters.
    auto write = [&](const std::string& v, const cdf::Value& values,
                     const std::vector<int64_t>& end) {
      auto w = f->Writer(v, std::vector<int64_t>(end.size(), 0), end);
      Check(w, "cdf.Writer " + v);
      // The visit hands the writer the list in its own element type, so one lambda serves all the
      // variable types.
      std::visit([&](const auto& list) { (void)w->Write(list); }, values);
    };
    write("b", std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {3, 4});
    write("c", std::string("abcdefghij"), {2, 5});
    write("sh", std::vector<int16_t>{-1, 2, -3, 4}, {4});
    // The leading 2 is the number of records, which the header leaves open: 2 records of 4 values
    // make 8.
    write("i", std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8}, {2, 4});
    // Two records of 2 * 3 * 4 values, 48 in all. Dividing by 3 gives mostly fractions that a
    // float has to round.
    std::vector<float> fv(2 * 2 * 3 * 4);
    for (size_t k = 0; k < fv.size(); ++k) fv[k] = static_cast<float>(k) / 3;
    write("f", fv, {2, 2, 3, 4});
    write("d", std::vector<double>{1e-300, 2.5, -3, 4, 5, 6e300}, {2, 3});
    // Must follow the last write and precede the copy of the bytes: how many records exist is
    // settled only by the data written.
    Check(cdf::UpdateNumRecs(out), "cdf.UpdateNumRecs");
    Seed("cdf", "types_records", std::string(out.Bytes().begin(), out.Bytes().end()));
  }
  {
    // Only the header: the big variable's data would take gigabytes.
    const cdf::Header h = SeedHeader(true);
    // Guards the purpose of this seed. If the dimensions above were cut, the header could fall
    // back to 32-bit offsets and the seed would silently repeat what the first one covers.
    if (h.version() != 2) {
      std::fprintf(stderr, "fuzz_seeds: the large header is of version %d\n", h.version());
      std::exit(1);
    }
    auto bytes = h.Encode();
    Seed("cdf", "version2_header", std::string(bytes.begin(), bytes.end()));
  }
  const std::string ctm = scratch + "/ctm.nc";
  Check(WriteExampleCTMData(TinyDomain(), ctm), "WriteExampleCTMData");
  // The same bytes serve two harnesses: one walks the variables of any NetCDF file, the other
  // loads the file as a CTM grid.
  Seed("cdf", "ctmdata", ReadFile(ctm));
  Seed("ctmdata", "tiny", ReadFile(ctm));
}

// Makes shapefiles with the example writers and then two by hand for shapes and columns of other
// kinds. census.shp and mortality.shp remain in the scratch directory for SavedGridSeed.
void ShpSeeds(const std::string& scratch) {
  const ExampleDomain dom = TinyDomain();
  Check(WriteExampleCensus(dom, scratch + "/census.shp"), "WriteExampleCensus");
  Check(WriteExampleMortality(dom, scratch + "/mortality.shp"), "WriteExampleMortality");
  auto emis = WriteExampleEmissions(dom, scratch);
  Check(emis, "WriteExampleEmissions");
  Seed("shp", "census", ShapefileInput(scratch + "/census"));
  Seed("shp", "mortality", ShapefileInput(scratch + "/mortality"));
  for (const std::string& p : *emis) {
    // Cuts the four characters of ".shp", so "dir/a.shp" becomes "dir/a" and its sibling files can
    // be found. Paths with an extension of another length would be cut wrongly.
    const std::string base = p.substr(0, p.size() - 4);
    Seed("shp", "emissions_" + fs::path(base).filename().string(), ShapefileInput(base));
  }
  // Z and M shapes, integer and text columns, a null shape, WKT .prj.
  auto e = shp::NewEncoderFromFields(
      scratch + "/zm.shp", shp::kPolyLineZ,
      {shp::IntColumn("N"), shp::TextColumn("Name", 12), shp::FloatColumn("VOC", 12, 3)});
  Check(e, "NewEncoderFromFields");
  // Two lines of unequal length, 3 and 2 points, so the part offsets of the record are not evenly
  // spaced.
  geom::MultiLineString ml{{{0, 0}, {1, 1}, {2, 0}}, {{5, 5}, {6, 7}}};
  Check(e->EncodeFields(
            ml, {shp::Value(int64_t{7}), shp::Value(std::string("road")), shp::Value(1.25)}),
        "EncodeFields");
  // A record without geometry and with one value for three columns: "Name" and "VOC" get none.
  Check(e->EncodeFields(std::nullopt, {shp::Value(int64_t{-3})}), "EncodeFields");
  // The files are read back below, so the encoder has to finish them first.
  Check(e->Close(), "Close");
  Check(WriteTextFile(scratch + "/zm.prj",
                      "GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\","
                      "6378137,298.257223563]],PRIMEM[\"Greenwich\",0],"
                      "UNIT[\"Degree\",0.017453292519943295]]"),
        "prj");
  Seed("shp", "polylinez_text_int_null", ShapefileInput(scratch + "/zm"));
  // No columns are declared and no values are passed, so the record consists of its geometry
  // alone.
  auto mp = shp::NewEncoderFromFields(scratch + "/mp.shp", shp::kMultiPointM, {});
  Check(mp, "NewEncoderFromFields");
  Check(mp->EncodeFields(geom::MultiPoint{{1, 2}, {3, 4}, {-5, 6}}, std::span<const double>()),
        "EncodeFields");
  Check(mp->Close(), "Close");
  Seed("shp", "multipointm_fid", ShapefileInput(scratch + "/mp"));
}

// Builds a grid the way a run does and saves it. It reads ctm.nc from CdfSeeds and the census and
// mortality shapefiles from ShpSeeds, so both must have run before it.
void SavedGridSeed(const std::string& scratch) {
  const ExampleDomain dom = TinyDomain();
  VarGridConfig config =
      ExampleVarGridConfig(dom, scratch + "/census.shp", scratch + "/mortality.shp");
  // The harness loads with the default example's columns.
  const VarGridConfig harness = ExampleVarGridConfig(ExampleDomain(), "", "");
  // Only the column settings are compared; domain and file paths differ on purpose. Stopping here
  // beats writing a seed that the configuration in savedgrid_fuzz.cc does not match.
  if (harness.CensusPopColumns != config.CensusPopColumns ||
      harness.MortalityRateColumns != config.MortalityRateColumns) {
    std::fprintf(stderr, "fuzz_seeds: the saved grid harness loads other columns\n");
    std::exit(1);
  }
  auto f = cdf::PosixFile::Open(scratch + "/ctm.nc");
  Check(f, "open ctm.nc");
  auto data = LoadCTMData(config, **f);
  Check(data, "LoadCTMData");
  auto pm = LoadPopMort(config);
  Check(pm, "LoadPopMort");
  const simplechem::Mechanism m;
  Tovra d;
  const GridInputs in(config, *data, *pm);
  // The grid builder is queued first because Init is what runs the queued functions; Save then has
  // a finished domain to write.
  d.InitFuncs.push_back(RegularGrid(in, nullptr, m));
  Check(d.Init(), "Init");
  std::ostringstream out;
  Check(Save(out)(d), "Save");
  Seed("savedgrid", "tiny", out.str());
}

// Covers "+proj=" strings, an EPSG name and WKT. Adjacent literals join into one definition, so a
// comma lost between two entries would merge them without a compile error.
void ProjSeeds() {
  const char* defs[] = {
      "+proj=lcc +lat_1=33.000000 +lat_2=45.000000 +lat_0=40.000000 +lon_0=-97.000000 +x_0=0 "
      "+y_0=0 +a=6370997.000000 +b=6370997.000000 +to_meter=1",
      "+proj=longlat +datum=WGS84 +no_defs",
      "+proj=utm +zone=33 +south +ellps=intl +towgs84=-87,-98,-121 +units=m",
      "+proj=merc +lon_0=10 +lat_ts=30 +x_0=100 +y_0=-5 +ellps=WGS84 +units=km",
      "+proj=tmerc +lat_0=49 +lon_0=-2 +k=0.9996012717 +x_0=400000 +y_0=-100000 +ellps=airy "
      "+towgs84=446.448,-125.157,542.06,0.15,0.247,0.842,-20.489 +units=m",
      "+proj=aea +lat_1=29.5 +lat_2=45.5 +lat_0=23 +lon_0=-96 +x_0=0 +y_0=0 +datum=NAD83",
      "+proj=eqdc +lat_1=20 +lat_2=60 +lat_0=40 +lon_0=-96 +x_0=100 +y_0=-100 +ellps=WGS84",
      "+proj=krovak +lat_0=49.5 +lon_0=24.83333333333333 +alpha=30.28813972222222 +k=0.9999 "
      "+x_0=0 +y_0=0 +ellps=bessel +pm=ferro +axis=swu",
      "+proj=longlat +a=6378137 +rf=298.257223563 +pm=2.337229167 +nadgrids=@null +wktext",
      "EPSG:3857",
      "GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\",6378137,298.257223563]],"
      "PRIMEM[\"Greenwich\",0],UNIT[\"Degree\",0.017453292519943295]]",
      "PROJCS[\"Lambert_Conformal_Conic\",GEOGCS[\"GCS_unknown\",DATUM[\"D_unknown\","
      "SPHEROID[\"Unknown\",6370997,0]],PRIMEM[\"Greenwich\",0],"
      "UNIT[\"Degree\",0.017453292519943295]],PROJECTION[\"Lambert_Conformal_Conic\"],"
      "PARAMETER[\"standard_parallel_1\",33],PARAMETER[\"standard_parallel_2\",45],"
      "PARAMETER[\"latitude_of_origin\",40],PARAMETER[\"central_meridian\",-97],"
      "PARAMETER[\"false_easting\",0],PARAMETER[\"false_northing\",0],UNIT[\"Meter\",1]]",
      "PROJCS[\"NAD83 / UTM zone 15N\",GEOGCS[\"NAD83\",DATUM[\"North_American_Datum_1983\","
      "SPHEROID[\"GRS 1980\",6378137,298.257222101,AUTHORITY[\"EPSG\",\"7019\"]],"
      "TOWGS84[0,0,0,0,0,0,0],AUTHORITY[\"EPSG\",\"6269\"]],PRIMEM[\"Greenwich\",0],"
      "UNIT[\"degree\",0.0174532925199433]],PROJECTION[\"Transverse_Mercator\"],"
      "PARAMETER[\"latitude_of_origin\",0],PARAMETER[\"central_meridian\",-93],"
      "PARAMETER[\"scale_factor\",0.9996],PARAMETER[\"false_easting\",500000],"
      "PARAMETER[\"false_northing\",0],UNIT[\"metre\",1],AXIS[\"Easting\",EAST],"
      "AXIS[\"Northing\",NORTH],AUTHORITY[\"EPSG\",\"26915\"]]",
      "PROJCS[\"World_Mercator\",GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\","
      "SPHEROID[\"WGS_1984\",6378137.0,298.257223563]],PRIMEM[\"Greenwich\",0.0],"
      "UNIT[\"Degree\",0.0174532925199433]],PROJECTION[\"Mercator\"],"
      "PARAMETER[\"False_Easting\",0.0],PARAMETER[\"False_Northing\",0.0],"
      "PARAMETER[\"Central_Meridian\",0.0],PARAMETER[\"Standard_Parallel_1\",0.0],"
      "UNIT[\"Meter\",1.0]]",
  };
  int i = 0;
  // Seeds are named by position, "EPSG:3857" being def9. An entry inserted in the middle shifts
  // the names of all that follow, so append new ones at the end.
  for (const char* d : defs) Seed("proj", "def" + std::to_string(i++), d);
}

// One corpus directory per format, as each format has a harness of its own. Next to an example
// with real option names, several formats get a seed for syntax the example does not use.
void ConfigSeeds() {
  Seed("config_toml", "example",
       "# Configuration of the example run.\n"
       "TovraData = \"${TOVRA_SRC}/testdata/ctm.ncf\"\n"
       "VariableGridData = \"grid.gob\"\n"
       "EmissionsShapefiles = [\"a.shp\", \"$HOME/b.shp\"]\n"
       "EmissionUnits = \"tons/year\"\n"
       "OutputFile = \"out.shp\"\n"
       "NumIterations = 0\n"
       "static = false\n\n"
       "[VarGrid]\n"
       "VariableGridXo = -4000.5\nVariableGridYo = -4e3\n"
       "VariableGridDx = 4000\nVariableGridDy = 4000\n"
       "Xnests = [2, 2]\nYnests = [2, 2]\nHiResLayers = 1\n"
       "PopDensityThreshold = 0.0055\nPopThreshold = 40000\nPopConcThreshold = 1e-9\n"
       "CensusFile = 'census.shp'\nCensusPopColumns = [\"TotalPop\", \"WhiteNoLat\"]\n"
       "PopGridColumn = \"TotalPop\"\nMortalityRateFile = \"mort.shp\"\n"
       "GridProj = \"+proj=lcc +lat_1=33 +lat_2=45 +lat_0=40 +lon_0=-97 +a=6370997 "
       "+b=6370997\"\n\n"
       "[VarGrid.MortalityRateColumns]\nAllCause = \"TotalPop\"\n\n"
       "[OutputVariables]\n"
       "TotalPM25 = \"PrimaryPM25 + pNH4 + pSO4 + pNO3 + SOA\"\n"
       "TotalPopD = \"coxHazard(loglogRR(TotalPM25), TotalPop, AllCause)\"\n"
       "Share = \"TotalPopD / {sum(TotalPopD)}\"\n");
  // TOML forms absent from the example: inline tables, a multi-line string, an array of tables, a
  // date-time, infinity and a hexadecimal integer.
  Seed(
      "config_toml", "inline_tables",
      "VarGrid = { Xnests = [1, 2, 3], Ynests = [1, 2, 3], GridProj = \"\"\"+proj=longlat\"\"\" }\n"
      "[[x]]\na = 1979-05-27T07:32:00Z\nb = inf\nc = 0x1F\n");
  Seed("config_json", "example",
       "{\"TovraData\": \"ctm.ncf\", \"EmissionsShapefiles\": [\"a.shp\", \"b.shp\"],\n"
       " \"EmissionUnits\": \"kg/year\", \"OutputFile\": \"out.shp\", \"NumIterations\": 10,\n"
       " \"static\": true, \"creategrid\": true,\n"
       " \"VarGrid\": {\"VariableGridDx\": 4000, \"VariableGridDy\": 4000.0,\n"
       "   \"Xnests\": [5, 2], \"Ynests\": [5, 2], \"HiResLayers\": 2,\n"
       "   \"CensusPopColumns\": [\"TotalPop\"], \"PopGridColumn\": \"TotalPop\",\n"
       "   \"MortalityRateColumns\": {\"AllCause\": \"TotalPop\"},\n"
       "   \"GridProj\": \"+proj=longlat +datum=WGS84\"},\n"
       " \"OutputVariables\": {\"TotalPM25\": \"PrimaryPM25 + 1e-3 * pNO3\",\n"
       "   \"D\": \"coxHazard(loglogRR(TotalPM25), TotalPop, AllCause)\"}}\n");
  Seed("config_json", "escapes", "{\"OutputFile\": \"o\\u00fc\\t\\\"x\\\".shp\", \"a\": null}");
  Seed("config_yaml", "example",
       "TovraData: ctm.ncf\n"
       "EmissionsShapefiles:\n  - a.shp\n  - \"b c.shp\"\n"
       "EmissionUnits: ug/s\nOutputFile: out.shp\nNumIterations: 3\n"
       "VarGrid:\n  VariableGridDx: 4000\n  VariableGridDy: 4000\n"
       "  Xnests: [5, 2]\n  Ynests: [5, 2]\n  CensusPopColumns: [TotalPop]\n"
       "  PopGridColumn: TotalPop\n  MortalityRateColumns:\n    AllCause: TotalPop\n"
       "  GridProj: +proj=lcc +lat_1=33 +lat_2=45 +lat_0=40 +lon_0=-97 +a=6370997 +b=6370997\n"
       "OutputVariables:\n  TotalPM25: PrimaryPM25 + pNH4\n  Share: \"TotalPM25 / "
       "{sum(TotalPM25)}\"\n");
  // An anchor merged into another map through its alias, an explicit !!seq tag, and a literal
  // block, which keeps its final line feed: OutputFile reads as "out.shp" plus a newline.
  Seed("config_yaml", "anchors",
       "base: &b {Xnests: [1, 2]}\nVarGrid:\n  <<: *b\n  Ynests: !!seq [1, 2]\n"
       "OutputFile: |\n  out.shp\n");
  // Uses the three ways to part key and value (equals sign, colon, plain space), a value continued
  // after a backslash, and both comment signs. Dots in the keys stand for nesting.
  Seed("config_properties", "example",
       "# example\nTovraData = ctm.ncf\nEmissionsShapefiles = a.shp b.shp\n"
       "EmissionUnits: tons/year\nOutputFile out.shp\nNumIterations=7\n"
       "VarGrid.VariableGridDx = 4000\nVarGrid.Xnests = 5, 2\nVarGrid.Ynests = 5, 2\n"
       "VarGrid.GridProj = +proj=lcc +lat_1=33 +lat_2=45 \\\n  +lat_0=40 +lon_0=-97\n"
       "VarGrid.MortalityRateColumns.AllCause = TotalPop\n"
       "OutputVariables.TotalPM25 = PrimaryPM25 + pNH4\n"
       "! comment\nx = \\u00e9\\t\\n\n");
  // Brings in a trailing comma, a hexadecimal number (0x10 is 16), nested and labelled blocks, a
  // here-document, a dotted key and the three comment styles.
  Seed("config_hcl", "example",
       "# example\nTovraData = \"ctm.ncf\"\n"
       "EmissionsShapefiles = [\"a.shp\", \"b.shp\",]\n"
       "EmissionUnits = \"tons/year\"\nOutputFile = \"out.shp\"\nNumIterations = 0x10\n"
       "static = false\n"
       "VarGrid {\n  VariableGridDx = 4000\n  Xnests = [5, 2]\n  Ynests = [5, 2]\n"
       "  MortalityRateColumns { AllCause = \"TotalPop\" }\n"
       "  GridProj = <<EOF\n+proj=longlat +datum=WGS84\nEOF\n}\n"
       "/* block */ OutputVariables \"x\" { TotalPM25 = \"PrimaryPM25 + pNH4\" }\n"
       "// line\nVarGrid.HiResLayers = 1.5e0\n");
}

// The last two expressions are there for the grammar: signs and powers in a chain, a number that
// starts with its point (.5e-3) and one that ends with it (1.).
void ExprSeeds() {
  const char* exprs[] = {
      "PrimaryPM25 + pNH4 + pSO4 + pNO3 + SOA",
      "coxHazard(loglogRR(TotalPM25), TotalPop, AllCause)",
      "-2^-2^3 * (a - .5e-3) / b_1",
      "exp(x) / sum(y) + 1.",
  };
  int i = 0;
  for (const char* e : exprs) Seed("expr", "e" + std::to_string(i++), e);
  // No blanks around the first "=": outputs_fuzz.cc cuts each line there and keeps what stands
  // before it, blanks included, as the name.
  Seed("outputs", "defaults",
       "TotalPM25=PrimaryPM25 + pNH4 + pSO4 + pNO3 + SOA\n"
       "TotalPopD=coxHazard(loglogRR(TotalPM25), TotalPop, AllCause)\n");
  // Share uses TotalPopD before the line that defines it; the harness collects the lines in a map,
  // so their order does not matter. In Exp the sum is multiplied by 0, so exp gets 0 and yields 1
  // however large the cells are.
  Seed("outputs", "braces",
       "Pop=TotalPop\nShare=TotalPopD / {sum(TotalPopD)}\n"
       "TotalPopD=coxHazard(loglogRR(PrimaryPM25), Pop, AllCause)\n"
       "Exp=exp({sum(Dx)} * 0) * WindSpeed ^ 2\n");
}

// The map is small but has awkward references. Node 1 is tagged itself and is also the first and
// last corner of way 10; way 11 names node 9, which does not exist; relations 20 and 21 are
// members of each other, so following members without a stop would never end.
void OsmSeeds(const std::string& scratch) {
  const std::string xml = scratch + "/seed.osm", pbf = scratch + "/seed.osm.pbf";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before osmium reads it.
  std::ofstream(xml)
      << "<?xml version='1.0' encoding='UTF-8'?>\n<osm version=\"0.6\" generator=\"seed\">\n"
         "<node id=\"1\" lat=\"40.0\" lon=\"-97.0\"><tag k=\"building\" v=\"yes\"/></node>\n"
         "<node id=\"2\" lat=\"40.001\" lon=\"-97.0\"/>\n"
         "<node id=\"3\" lat=\"40.001\" lon=\"-97.001\"/>\n"
         "<node id=\"4\" lat=\"40.0\" lon=\"-97.001\"/>\n"
         "<node id=\"5\" lat=\"40.002\" lon=\"-97.002\"/>\n"
         "<way id=\"10\"><nd ref=\"1\"/><nd ref=\"2\"/><nd ref=\"3\"/><nd ref=\"4\"/>"
         "<nd ref=\"1\"/><tag k=\"building\" v=\"house\"/></way>\n"
         "<way id=\"11\"><nd ref=\"3\"/><nd ref=\"5\"/><nd ref=\"9\"/></way>\n"
         "<relation id=\"20\"><member type=\"way\" ref=\"10\" role=\"outer\"/>"
         "<member type=\"node\" ref=\"5\" role=\"\"/><member type=\"relation\" ref=\"21\" "
         "role=\"\"/><tag k=\"building\" v=\"yes\"/></relation>\n"
         "<relation id=\"21\"><member type=\"way\" ref=\"11\" role=\"\"/>"
         "<member type=\"relation\" ref=\"20\" role=\"\"/></relation>\n"
         "</osm>\n";
  // The same map in three block compressions, each of which takes another decoding path. All go to
  // one output path, which -O allows to be overwritten, so each is stored as a seed before the
  // next is made.
  for (const char* compression : {"zlib", "none", "lz4"}) {
    const std::string cmd = std::string("osmium cat --no-progress -O -o '") + pbf + "' -f pbf," +
                            "pbf_compression=" + compression + " '" + xml + "'";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "fuzz_seeds: %s failed (osmium-tool, installed by setup.sh)\n",
                   cmd.c_str());
      std::exit(1);
    }
    Seed("osm", std::string("tagged_") + compression, ReadFile(pbf));
  }
}

void WebSeeds() {
  // Ends after a header line, not after the blank line that closes the headers, so each request
  // can add headers of its own and must supply the final "\r\n" itself.
  const std::string head = "Host: @HOST@\r\nX-Cmdweb-Token: @TOKEN@\r\n";
  Seed("web", "page", "GET /?token=@TOKEN@ HTTP/1.1\r\nHost: @HOST@\r\n\r\n");
  // Percent escapes in a query: a%20b.shp is "a b.shp", and %22x%2Cy%22,z is "x,y",z, a quoted
  // item with a comma inside followed by a second item.
  Seed("web", "command_query",
       "GET /tovra/run/steady?OutputFile=a%20b.shp&NumIterations=5&static=true&"
       "EmissionsShapefiles=%22x%2Cy%22,z&VarGrid.Xnests=1,2 HTTP/1.1\r\n" +
           head + "Origin: http://@HOST@\r\n\r\n");
  // The first value decodes to {"A":"B"}, a map given as JSON. The length header below is computed
  // from this string, so the body can be edited freely.
  const std::string body =
      "OutputVariables=%7B%22A%22%3A%22B%22%7D&VarGrid.VariableGridDx=1e3&static=+1";
  Seed("web", "command_body",
       "POST /tovra/run/steady HTTP/1.1\r\n" + head +
           "Content-Type: text/plain;charset=UTF-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
  Seed("web", "fail", "POST /tovra/fail?x=1 HTTP/1.1\r\n" + head + "Content-Length: 0\r\n\r\n");
  for (const char* file : {"a.json", "b.toml", "c.yaml", "d.properties", "e.hcl", "f.json"}) {
    Seed("web", std::string("setconfig_") + file,
         std::string("GET /setConfig?config=") + file + " HTTP/1.1\r\n" + head + "\r\n");
  }
  // Leaves out the shared headers: no token, and a Host and Origin from elsewhere.
  Seed("web", "refused",
       "GET /tovra/run/steady HTTP/1.1\r\nHost: evil.example\r\nOrigin: http://x\r\n\r\n");
  Seed("web", "not_found", "GET /nothing HTTP/1.1\r\n" + head + "\r\n");
}

// Encodes one record twice, first as a request with emissions, then as a reply with results. The
// emissions have three kinds of geometry, and only the first sets the stack fields and a source
// file, so set and unset fields both occur.
void SrSeeds() {
  IOData d;
  EmisRecord a;
  a.Geom = geom::Point{1.5, -2.25};
  a.VOC = 1;
  a.PM25 = 5;
  a.Height = 75.5;
  a.Diam = 0.5;
  a.Temp = 400;
  a.Velocity = 12;
  a.File = std::make_shared<const std::string>("stacks.shp");
  a.Record = 17;
  d.Emis.push_back(a);
  EmisRecord b;
  b.Geom = geom::Polygon{{{0, 0}, {1, 0}, {1, 1}, {0, 0}}};
  // Extreme values here and in the output (1e-300, 1e300, negative zero) would show an encoding
  // that loses exponent range or the sign of zero.
  b.NH3 = 1e-300;
  d.Emis.push_back(b);
  EmisRecord c;
  c.Geom = geom::MultiLineString{{{0, 0}, {2, 1}}, {{3, 3}, {4, 5}, {6, 5}}};
  c.NOx = 2;
  d.Emis.push_back(c);
  d.Row = 123456;
  d.Layer = 3;
  Seed("iodata", "request", EncodeIOData(d));
  // Row and Layer keep their request values; only the emissions are dropped before the results go
  // in.
  d.Emis.clear();
  d.Output["SOA"] = {0.5, -0.0, 1e300};
  // A name with an empty list is not the same as a missing name, and the encoding has to carry it.
  d.Output["pNH4"] = {};
  Seed("iodata", "reply", sr::OkReply(EncodeIOData(d)));
  Seed("iodata", "error_reply", sr::ErrorReply("tovra: the worker failed"));
  const std::string token(32, 'a');
  // Two parts in the order nodes_fuzz.cc splits them: node file, then handshake line. The file
  // repeats node1 and has a comma list and a blank line.
  Seed("nodes", "pbs",
       fuzz::Join(
           {"node1\nnode2,extra\n\nnode1\nn-3.example_x\n", sr::HandshakeLine(token, "node2")}));
  // A CRLF line end and a comma inside quotes, followed by a handshake line that holds the token
  // but no node.
  Seed("nodes", "no_node", fuzz::Join({"a\r\n\"q,uoted\",b\n", token + "\n"}));
}

// CTM output: the WRF-Chem day file and each GEOS-Chem file as the sample
// writer makes them, cut to the records of the first step (the harnesses
// read only those), and vegtype.global texts.
void CtmSeeds(const std::string& scratch) {
  const std::string wrf = scratch + "/wrfout";
  const WRFSample ws = fuzz::WRFFuzzSample();
  const SampleFile wf = WRFSampleFile(ws);
  Check(WriteSampleFile(wrf, wf, 1, 0, 1), "WriteSampleFile wrf");
  Seed("wrfchem", "one_record", ReadFile(wrf));
  // Overwrites the file of the previous seed, whose bytes are already stored.
  Check(WriteSampleFile(wrf, wf, 2, 0, 1), "WriteSampleFile wrf");
  Seed("wrfchem", "two_records", ReadFile(wrf));

  const GEOSSampleSet set = MakeGEOSSample(fuzz::GEOSFuzzSample());
  // Choice byte (see geoschem_fuzz.cc), name, file, records written.
  struct File {
    // The low three bits pick the file to replace, and the 8 makes the reader take Ap and Bp from
    // their own file. For apbp, 8 + 6 = 14: 14 % 8 is slot 6 and bit 3 is set. Without that bit
    // the reader would get no apbp path and the seed would go unread. The order must match the
    // slots in geoschem_fuzz.cc.
    char choice;
    const char* name;
    // Points into `set`, which has to outlive the table.
    const SampleFile* file;
    int nrec;
  };
  const File files[] = {{8 + 0, "a1", &set.a1, 3},       {8 + 1, "a3cld", &set.a3cld, 1},
                        {8 + 2, "a3dyn", &set.a3dyn, 1}, {8 + 3, "a3mste", &set.a3mste, 1},
                        {8 + 4, "i3", &set.i3, 1},       {8 + 5, "chem", &set.chem, 1},
                        {8 + 6, "apbp", &set.apbp, 0}};
  const std::string nc = scratch + "/geos.nc";
  for (const File& f : files) {
    Check(WriteSampleFile(nc, *f.file, f.nrec, 0, f.nrec == 3 ? 1 : 3), "WriteSampleFile geos");
    Seed("geoschem", f.name, std::string(1, f.choice) + ReadFile(nc));
  }
  // This file is plain text kept in the set, so it needs no NetCDF writer, only its choice byte,
  // 15.
  Seed("geoschem", "vegtype", std::string(1, 8 + 7) + set.vegtype);

  // Taken from the default sample, not from the reduced grid used above.
  Seed("vegtype", "sample", MakeGEOSSample(GEOSSample{}).vegtype);
  // A line of two types without its line feed, and CRLF lines.
  Seed("vegtype", "crlf_last_line", "   1   1   1  20 1000\r\n   6   5   2   0  73 250 750");
}

// SR matrix files as the builder writes them, of a grid of two coarse
// columns (one split in four) and two layers, with a stub calculator's rows.
void SrMatrixSeeds(const std::string& scratch) {
  const simplechem::Mechanism m;
  // The split column counts as four and the other as one: 4 + 1 = 5 ground cells, the number the
  // stub calculator is given.
  const int ground = 5;
  // One matrix for the lowest layer alone and one for both. Files and seeds are named by the
  // number of layers, so a further list needs a length not yet used.
  for (const std::vector<int>& layers : {std::vector<int>{0}, std::vector<int>{0, 1}}) {
    const std::string path = scratch + "/sr" + std::to_string(layers.size()) + ".ncf";
    sr::SR s(sr::testing::SmallGrid(m, 2, 1000, 2, 1), m);
    // The stub runs in this process, so no cluster is needed; the runner has to be set before Run
    // asks for rows.
    s.SetRunner(sr::LocalRunner(std::make_unique<sr::testing::StubCalculator>(ground)));
    Check(s.Run(path, layers, 0, -1), "sr.Run");
    Seed("srmatrix", "layers" + std::to_string(layers.size()), ReadFile(path));
  }
}

}  // namespace

// Returns 2 for wrong usage; a failed step exits with 1 from wherever it occurs. CdfSeeds and
// ShpSeeds must come before SavedGridSeed, which reads the files they leave behind. The other
// steps depend on none of these files.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <fuzz directory>\n");
    return 2;
  }
  outDir = argv[1];
  // Intermediate files go here and vanish at exit, also when a step ends the program through
  // std::exit; only the corpora under outDir remain.
  const std::string scratch = fuzz::ScratchDir();
  CdfSeeds(scratch);
  ShpSeeds(scratch);
  SavedGridSeed(scratch);
  ProjSeeds();
  ConfigSeeds();
  ExprSeeds();
  OsmSeeds(scratch);
  WebSeeds();
  SrSeeds();
  CtmSeeds(scratch);
  SrMatrixSeeds(scratch);
  return 0;
}
