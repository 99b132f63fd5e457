/*
 * Prepares inputs for grid tests and turns finished grids into text that can be compared.
 * Example::Make writes the input files into a ScratchDir directory, then loads them back through
 * the configuration built from the same paths, so the writes have to come first. Default keeps one
 * such set for the whole program, and tests share that mutable object. RecordingMechanism stands
 * in for real chemistry when allocated emissions are checked. describeGrid calls describeCell for
 * each cell, so two grids can be compared string by string.
 */
#pragma once
// Shared test inputs: the example files written once per test program into
// a scratch directory, a grid configuration with the CTM data loaded, and a
// mechanism that records emission rates without conversion.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing/matchers.h"
#include "base/text.h"
#include "cdf/cdf.h"
#include "core/grid/ctmdata.h"
#include "core/grid/emissions.h"
#include "core/grid/population.h"
#include "core/grid/vargridconfig.h"
#include "core/run/cellfields.h"
#include "core/run/domain.h"
#include "core/run/mechanism.h"
#include "core/testing/testdata.h"

namespace tovra::testing {

// Five species, one per emission column; AddEmisFlux adds rate / Volume, so
// sum(EmisFlux × Volume) over the cells is the allocated rate.
class RecordingMechanism final : public Mechanism {
 public:
  // The name must match exactly; an unknown one returns an error and leaves the cell untouched. A
  // rate of 6 in a cell of Volume 3 adds 2, and multiplying by Volume gives the 6 back.
  Status AddEmisFlux(Cell& c, std::string_view name, double rate) const override {
    // The position here is the index in EmisFlux, so "NH3" goes to slot 2. Example::emisTotals
    // uses the same order.
    static const char* names[] = {"VOC", "NOx", "NH3", "SOx", "PM2_5"};
    for (size_t i = 0; i < 5; ++i) {
      if (name == names[i]) {
        // Sized on first use, so a cell that never receives emissions through here is not given
        // the five slots by this class.
        if (c.EmisFlux.empty()) c.EmisFlux.assign(5, 0.0);
        c.EmisFlux[i] += rate / c.Volume;
        return Status();
      }
    }
    return Error("no species " + std::string(name));
  }
  CellManipulator Chemistry() const override {
    // Does nothing, so a chemistry step leaves the recorded fluxes as they were.
    return [](Cell&, double) {};
  }
  Result<CellManipulator> DryDep(std::string_view) const override { return Error("none"); }
  int Len() const override { return 5; }
  std::vector<std::string> Species() const override { return {"VOC", "NOx", "NH3", "SOx", "PM25"}; }
  Result<std::string> Units(std::string_view) const override { return std::string("ug/m3"); }
  Result<double> Value(const Cell&, std::string_view) const override { return 0.0; }
  Result<CellManipulator> WetDep(std::string_view) const override { return Error("none"); }
};

// A scratch directory of this test process, removed with everything in it
// when the process ends normally.
inline std::string ScratchDir(const std::string& name) {
  struct Remover {
    std::vector<std::filesystem::path> dirs;
    ~Remover() {
      std::error_code ec;
      // The error_code overload reports a failed removal through ec instead of throwing out of a
      // destructor during exit.
      for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
    }
  };
  static Remover remover;
  const char* tmp = std::getenv("TEST_TMPDIR");
  // The process id keeps test programs running at the same time apart. Within one process the same
  // name gives the same directory, so a second call sees the files of the first.
  std::filesystem::path p = std::filesystem::path(tmp ? tmp : "/tmp") /
                            ("tovra_core_" + name + "_" + std::to_string(::getpid()));
  std::filesystem::create_directories(p);
  // A repeated name is registered for removal only once.
  if (std::find(remover.dirs.begin(), remover.dirs.end(), p) == remover.dirs.end())
    remover.dirs.push_back(p);
  return p.string();
}

// The example inputs of one domain, written into their own directory.
struct Example {
  ExampleDomain dom;
  std::string dir, ctmPath, censusPath, mortPath;
  std::vector<std::string> emisPaths;
  std::vector<double> emisTotals;  // VOC, NOx, NH3, SOx, PM2_5 (file units)
  VarGridConfig config;
  CTMData data;
  PopMort popmort;
  std::unique_ptr<proj::SR> gridSR;

  // Uses EXPECT_THAT because the ASSERT macros return without a value, which does not compile in a
  // function that returns a pointer. After a failed load the matching member therefore keeps its
  // default, and gridSR stays null.
  static std::unique_ptr<Example> Make(const std::string& name, const ExampleDomain& dom) {
    auto e = std::make_unique<Example>();
    e->dom = dom;
    e->dir = ScratchDir(name);
    e->ctmPath = e->dir + "/ctm.nc";
    e->censusPath = e->dir + "/census.shp";
    e->mortPath = e->dir + "/mortality.shp";
    EXPECT_THAT(WriteExampleCTMData(dom, e->ctmPath), ::tovra::matchers::IsOk());
    EXPECT_THAT(WriteExampleCensus(dom, e->censusPath), ::tovra::matchers::IsOk());
    EXPECT_THAT(WriteExampleMortality(dom, e->mortPath), ::tovra::matchers::IsOk());
    auto paths = WriteExampleEmissions(dom, e->dir, &e->emisTotals);
    EXPECT_THAT(paths, ::tovra::matchers::IsOk());
    if (paths.ok()) e->emisPaths = *paths;
    e->config = ExampleVarGridConfig(dom, e->censusPath, e->mortPath);
    auto f = cdf::PosixFile::Open(e->ctmPath);
    EXPECT_THAT(f, ::tovra::matchers::IsOk());
    auto data = LoadCTMData(e->config, **f);
    EXPECT_THAT(data, ::tovra::matchers::IsOk());
    if (data.ok()) e->data = std::move(*data);
    auto pm = LoadPopMort(e->config);
    EXPECT_THAT(pm, ::tovra::matchers::IsOk());
    if (pm.ok()) e->popmort = std::move(*pm);
    auto sr = proj::Parse(dom.gridProj);
    EXPECT_THAT(sr, ::tovra::matchers::IsOk());
    if (sr.ok()) e->gridSR = std::make_unique<proj::SR>(**sr);
    return e;
  }

  // The example domain written once per program.
  static Example& Default() {
    // Built on the first call. The remover inside ScratchDir is completed during this
    // initialisation, so at exit the Example is destroyed before its directory is deleted.
    static std::unique_ptr<Example> e = Make("default", ExampleDomain());
    return *e;
  }
};

}  // namespace tovra::testing

namespace tovra::testing {

// Every saved value of a cell and the weights of its neighbour links, as
// text, for comparing grids.
inline std::string describeCell(const Cell& c) {
  // Each saved field becomes its name, "=", its values each followed by a comma, then ";". Values
  // are compared only as finely as FormatG prints them.
  std::string s;
  auto num = [&](double v) { s += base::FormatG(v) + ","; };
  for (const CellField& f : CellFields()) {
    if (!f.saved) continue;
    s += std::string(f.name) + "=";
    std::visit(
        [&](auto mp) {
          using M = decltype(mp);
          // A field without a member pointer adds just its name, as in "name=;".
          if constexpr (std::is_same_v<M, std::monostate>) {
          } else if constexpr (std::is_same_v<M, double Cell::*>) {
            num(c.*mp);
          } else if constexpr (std::is_same_v<M, int Cell::*> || std::is_same_v<M, bool Cell::*>) {
            // Widened to double to share num; true is written as the number 1.
            num(static_cast<double>(c.*mp));
          } else if constexpr (std::is_same_v<M, std::vector<double> Cell::*> ||
                               std::is_same_v<M, SpeciesList Cell::*>) {
            for (double v : c.*mp) num(v);
          } else if constexpr (std::is_same_v<M, geom::Polygon Cell::*>) {
            for (const geom::Path& r : c.*mp) {
              for (const geom::Point& p : r) {
                num(p.X);
                num(p.Y);
              }
            }
          } else {
            // What remains is a container of pairs; the pair 3, 7 is written as "3:7,".
            for (const auto& [x, y] : c.*mp) s += std::to_string(x) + ":" + std::to_string(y) + ",";
          }
        },
        f.member);
    s += ";";
  }
  const NeighborList* lists[] = {&c.west,  &c.east,  &c.south,      &c.north,
                                 &c.below, &c.above, &c.groundLevel};
  // An empty list still writes its "|", so links cannot appear to move from one side to another.
  // Neighbours are named by String() rather than described in full, which keeps the text from
  // following links through the grid. The order of links within a list counts as a difference.
  for (const NeighborList* l : lists) {
    s += "|";
    for (const CellRef& r : *l) {
      s += r.cell->String() + " ";
      num(r.info.coverFrac);
      num(r.info.centerDistance);
      num(r.info.diff);
    }
  }
  return s;
}

// Cells come first, in the order of Cells(), so equal grids visited in a different order compare
// as different. Boundary cells are listed by String() alone, after a line with their count; their
// field values are not included.
inline std::vector<std::string> describeGrid(const Tovra& d) {
  std::vector<std::string> out;
  for (const Cell* c : d.Cells()) out.push_back(describeCell(*c));
  for (const CellList* b :
       {&d.westBoundary, &d.eastBoundary, &d.northBoundary, &d.southBoundary, &d.topBoundary}) {
    out.push_back("boundary " + std::to_string(b->len()));
    for (size_t i = 0; i < b->len(); ++i) out.push_back((*b)[i]->String());
  }
  return out;
}

}  // namespace tovra::testing
