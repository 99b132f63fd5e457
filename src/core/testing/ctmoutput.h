#pragma once
// Small, plausible chemical-transport-model output written with the
// project's NetCDF writer, for the preprocessor's tests, its benchmark and
// the example generator: a WRF-Chem-like set (daily files of 24 hourly
// records) and a GEOS-Chem-like set (the five daily GEOS meteorology
// collections, the three-hourly diagnostic output, an Ap/Bp file and a
// vegtype.global land-type file). Dimension, variable and attribute names
// are those of the real models' output, so ncdump of a file reads
// naturally.
//
// Every field is an analytic function of time (hours since the start of
// the period) and position; the functions are public so that tests can
// compute what a reader should derive from them.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cdf/cdf.h"
#include "core/preproc/dates.h"

namespace tovra {

// One variable of a sample file.
struct SampleVar {
  std::string name;
  // Dimension names, outermost first; a variable whose first dimension is
  // the file's record dimension has one value list per record.
  std::vector<std::string> dims;
  // The value at (hours since the period start, then the indexes of the
  // non-record dimensions, missing ones 0: (k, j, i) for three, (0, j, i)
  // for two, (k, 0, 0) for one).
  std::function<double(double t, int64_t k, int64_t j, int64_t i)> value;
  std::string units;
  std::string description;
  // A CHAR variable holding this text per record (value is then unused).
  std::function<std::string(double t)> text;
};

struct SampleFile {
  // Dimension names and lengths; length 0 marks the record dimension.
  std::vector<std::pair<std::string, int64_t>> dims;
  // Global attributes.
  std::vector<std::pair<std::string, cdf::Value>> globals;
  std::vector<SampleVar> vars;

  // The variable of that name (null if none), and its removal.
  SampleVar* Find(const std::string& name);
  void Remove(const std::string& name);
  // Replaces the value function of a variable.
  void Set(const std::string& name,
           std::function<double(double t, int64_t k, int64_t j, int64_t i)> value);
};

// Writes f to path with nrec records, record r at time t0 + r * dt hours.
Status WriteSampleFile(const std::string& path, const SampleFile& f, int64_t nrec, double t0,
                       double dt);

// ---------------------------------------------------------------- WRF-Chem

// Fields of the WRF-Chem-like set: t hours since the start, k a layer, e a
// layer edge, j a row, i a column.
namespace wrfsample {
double EdgeHeight(int64_t e);  // layer-edge height above the ground, m
double Terrain(int64_t j, int64_t i);
double PHB(int64_t e, int64_t j, int64_t i);              // base geopotential, m²/s²
double PH(double t, int64_t e, int64_t j, int64_t i);     // perturbation geopotential
double PB(int64_t k, int64_t j, int64_t i);               // base pressure, Pa
double P(double t, int64_t k, int64_t j, int64_t i);      // perturbation pressure, Pa
double Theta(double t, int64_t k, int64_t j, int64_t i);  // potential temperature, K
double LUIndex(int64_t j, int64_t i);                     // USGS category, as a float
double SWDown(double t, int64_t j, int64_t i);
double GLW(double t, int64_t j, int64_t i);
double PBLH(double t, int64_t j, int64_t i);
double ALT(double t, int64_t k, int64_t j, int64_t i);
// Gas-phase species in ppmv, aerosols in μg/kg of dry air: a profile that
// falls with height times a species' own scale; OH ("ho") instead about
// 2e5 molecules/cm³ at night and 3.9e6 at noon at every height.
double Species(const std::string& name, double t, int64_t k, int64_t j, int64_t i);
// Clouds: in layers 4 to 6 of every third column ((i + j) % 3 == 0) from
// 12:00 to 18:00; rain below them from 15:00 to 18:00.
bool Cloudy(double t, int64_t k, int64_t j, int64_t i);
double QCloud(double t, int64_t k, int64_t j, int64_t i);         // kg/kg
double CloudFraction(double t, int64_t k, int64_t j, int64_t i);  // 0 to 1
double QRain(double t, int64_t k, int64_t j, int64_t i);          // kg/kg
// Vertical wind on the nz + 1 layer edges, m/s: a daily cycle and a
// steady sinking (i % 3 == 0) or rising (i % 3 == 2) of a few mm/s.
double W(double t, int64_t e, int64_t j, int64_t i, int nz);
}  // namespace wrfsample

struct WRFSample {
  int nx = 8, ny = 6, nz = 10;
  Date start = std::chrono::sys_days(std::chrono::year(2005) / 1 / 1);
  int days = 1;
};

// The contents of every day's file (dimensions Time, DateStrLen,
// west_east, south_north, bottom_top, *_stag; global MMINLU "USGS").
SampleFile WRFSampleFile(const WRFSample& s);
// The gas and aerosol species of the set.
const std::vector<std::string>& WRFSampleSpecies();
// Writes one file per day from the template ("[DATE]" in the WRF layout).
Status WriteWRFSample(const WRFSample& s, const std::string& fileTemplate, const SampleFile& f);

// ---------------------------------------------------------------- GEOS-Chem

namespace geossample {
// The published hybrid coefficients of the GEOS 72-level grid, on its 73
// edges: edge pressure Ap + Bp × surface pressure, hPa.
double Ap(int64_t e);
double Bp(int64_t e);
// Pressure in the middle of GEOS layer g under a surface pressure of
// 1000 hPa, hPa: the temperature and vertical-wind profiles follow it.
double RefPressure(int64_t g);
double PS(double t, int64_t j, int64_t i);  // hPa
// K, 72 layers: 290 K × (RefPressure / 1000)^0.19 (a lapse rate of about
// 6.5 K/km), at least 216 K, with a daily cycle near the ground.
double T(double t, int64_t g, int64_t j, int64_t i);
// Pa/s: a daily cycle and a steady sinking (i % 3 == 0, positive) or
// rising (i % 3 == 2), largest at 500 hPa and 0 at the ground and top.
double Omega(double t, int64_t g, int64_t j, int64_t i);
double U(double t, int64_t g, int64_t j, int64_t i);
double V(double t, int64_t g, int64_t j, int64_t i);
double PFLCU(double t, int64_t e, int64_t j, int64_t i);  // kg/m²/s, 73 edges
double PFLLSAN(double t, int64_t e, int64_t j, int64_t i);
double PBLH(double t, int64_t j, int64_t i);  // hourly
double FRSNO(double t, int64_t j, int64_t i);
double AirDensity(double t, int64_t k, int64_t j, int64_t i, int layers);  // molecules/cm³
// molecules/cm³: 2e5 at night, 4e6 at noon, falling above layer 24.
double OH(double t, int64_t k, int64_t j, int64_t i);
// Clouds: in GEOS layers 8 to 14 (about 1 to 2.5 km) of every third column
// ((i + j) % 3 == 0) from 12:00 to 18:00.
bool Cloudy(double t, int64_t g, int64_t j, int64_t i);
double QL(double t, int64_t g, int64_t j, int64_t i);     // kg/kg
double Cloud(double t, int64_t g, int64_t j, int64_t i);  // cloud fraction
// Species in ppbv ("S__SO2", ...).
double Species(const std::string& literal, double t, int64_t k, int64_t j, int64_t i);
// The dominant land type of a column in the vegtype.global of the set.
int LandType(int64_t j, int64_t i);
}  // namespace geossample

struct GEOSSample {
  int nx = 6, ny = 5;
  int chemLayers = 47;  // 47 or 72: the layers of the GEOS-Chem run
  Date start = std::chrono::sys_days(std::chrono::year(2005) / 1 / 1);
  int days = 1;
  bool dash = false;  // species named IJ-AVG-S__xxx instead of IJ_AVG_S__xxx
};

struct GEOSSampleSet {
  SampleFile a1, a3cld, a3dyn, a3mste, i3;  // one file per day
  SampleFile chem;                          // one file per three hours
  SampleFile apbp;                          // "ap" and "bp" on the 73 GEOS edges
  std::string vegtype;                      // the land-type file's text
};

struct GEOSSamplePaths {
  std::string a1, a3cld, a3dyn, a3mste, i3, chem;  // templates
  std::string apbp, vegtype;                       // paths; apbp empty: not written
  // The paths of the option defaults in a directory.
  static GEOSSamplePaths In(const std::string& dir);
};

// The species literals of the set ("S__SO2", ...).
const std::vector<std::string>& GEOSSampleSpecies();
GEOSSampleSet MakeGEOSSample(const GEOSSample& s);
Status WriteGEOSSample(const GEOSSample& s, const GEOSSamplePaths& paths, const GEOSSampleSet& set);

// The samples that the example generator writes (testdata/preproc): one
// day on 8 × 8 columns, WRF-Chem on 10 layers, GEOS-Chem on 47.
WRFSample ExampleWRFSample();
GEOSSample ExampleGEOSSample();

}  // namespace tovra
