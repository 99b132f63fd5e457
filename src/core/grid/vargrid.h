#pragma once
// The variable-resolution grid: the regular coarsest grid in every CTM layer,
// refinement by a splitting rule, and the building of new cells.
//
// A cell's nesting Index is a list of (x, y) positions: pair 0 the coarsest
// cell's column and row, pair d >= 1 the child's position inside its parent.
// Cells are built on one worker per processor and inserted into the domain
// by the calling thread alone, in the order in which they were listed, so
// the grid (cell list, spatial index, neighbours, every value) is the same
// whatever the number of workers and the order in which they finish.
//
// The steps keep references to the configuration, CTM data, population,
// mortality rates, emissions and mechanism they are given; those must
// outlive the steps. The configuration's CTM-grid fields must be set
// (LoadCTMData) before a step runs.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "core/grid/ctmdata.h"
#include "core/grid/emissions.h"
#include "core/grid/population.h"
#include "core/grid/vargridconfig.h"
#include "core/run/cell.h"
#include "core/run/domain.h"
#include "core/run/mechanism.h"

namespace tovra {

// Decides from a cell, the domain's total pollutant mass (μg) and total
// population whether the cell is split.
using GridMutator = std::function<bool(const Cell& c, double totalMass, double totalPopulation)>;

// A nesting index.
using CellIndex = std::vector<std::pair<int, int>>;

// The point transform from the grid projection to spherical Web Mercator,
// and whether cell sizes are measured on the Web Mercator copy (a grid whose
// units are not metres).
struct WebMapTransform {
  geom::Transformer trans;
  bool notMeters = false;
};
Result<WebMapTransform> webMapTrans(const VarGridConfig& config);

// The rectangle of a nesting index: one closed ring counter-clockwise from
// the lower-left corner.
geom::Polygon cellGeometry(const VarGridConfig& config, const CellIndex& index);

// The inputs new cells are built from, which travel together through the
// grid steps: the grid configuration, the CTM data, and the census population
// and mortality rates with the positions of their columns. The record refers
// to them; they must outlive it and the steps made with it.
struct GridInputs {
  GridInputs(const VarGridConfig& config, const CTMData& data, const Population& pop,
             const PopIndices& popIndices, const MortalityRates& mortRates,
             const MortIndices& mortIndices)
      : config(config),
        data(data),
        pop(pop),
        popIndices(popIndices),
        mortRates(mortRates),
        mortIndices(mortIndices) {}
  GridInputs(const VarGridConfig& config, const CTMData& data, const PopMort& popMort)
      : GridInputs(config, data, popMort.pop, popMort.popIndices, popMort.mortRates,
                   popMort.mortIndices) {}

  const VarGridConfig& config;
  const CTMData& data;
  const Population& pop;
  const PopIndices& popIndices;
  const MortalityRates& mortRates;
  const MortIndices& mortIndices;
};

// Builds one cell of the given index and layer into c, a fresh cell (on its
// own or in a store): polygon, population and mortality (layer 0), sizes,
// CTM data, volume and, when conc is given, the starting concentrations in
// Ci and Cf. Its Web Mercator polygon is the transform of its polygon by
// webMap, made when asked for (Tovra::webMap, which the grid steps set).
Status createCell(Cell& c, const GridInputs& in, const CellIndex& index, int layer,
                  const std::vector<double>* conc, const WebMapTransform& webMap,
                  const Mechanism& m);

// The cells addCells builds, in list order: the nesting index and layer of
// each and, for the children of split cells, their starting concentrations
// (conc is empty or holds one list per cell).
struct NewCells {
  std::vector<CellIndex> indices;
  std::vector<int> layers;
  std::vector<std::vector<double>> conc;
};

// Builds the listed cells on one worker per processor (the domain's
// builders), inserts them into the domain in list order and, when emissions
// are given, allocates them to every cell of the domain that has no emission
// flux yet. The census and
// mortality columns are placed by the domain's popIndices and mortIndices.
// The first error is returned once every worker has finished; the cells
// inserted until then stay in the domain.
Status addCells(Tovra& d, const GridInputs& in, const NewCells& cells, const Emissions* emis,
                const WebMapTransform& webMap, const Mechanism& m);

// Allocates the emissions to every cell of the domain (onlyEmpty: to those
// without an emission flux) on one worker per processor (the domain's
// builders); the first error in worker order.
Status allocateEmissions(Tovra& d, const Emissions& emis, const Mechanism& m, bool onlyEmpty);

// The step that builds the coarsest grid in every layer of the CTM data; it
// gives the domain the inputs' census and mortality column positions.
DomainManipulator RegularGrid(const GridInputs& in, const Emissions* emis, const Mechanism& m);

// The step that splits the cells the rule selects, pass after pass, until
// none is selected. The new cells take their census and mortality columns
// by the positions the domain holds (set when its grid was built or loaded).
// logChan may be null.
DomainManipulator MutateGrid(const GridInputs& in, GridMutator divideRule, const Emissions* emis,
                             const Mechanism& m, base::Chan<std::string>* logChan);

// The population rule: split a cell below HiResLayers whose ground-level
// cells hold more than PopThreshold people or touch a census polygon denser
// than PopDensityThreshold.
Result<GridMutator> PopulationMutator(const VarGridConfig& config, const PopIndices& popIndices);

// The population-and-concentration rule of a changing grid.
class PopConcMutator {
 public:
  PopConcMutator(const VarGridConfig& config, const PopIndices& popIndices);
  GridMutator Mutate() const;

 private:
  const VarGridConfig* config_;
  int popPos_ = -1;  // position of PopGridColumn, -1 when absent
};
PopConcMutator NewPopConcMutator(const VarGridConfig& config, const PopIndices& popIndices);

// Total mass over all cells (sum of Cf × Volume, μg) and total population in
// the named column over the layer-0 cells.
Result<std::pair<double, double>> totalMassPopulation(const Tovra& d,
                                                      const std::string& popGridColumn);

namespace internal {
// Time spent building cells (summed over the workers) and inserting them
// (on the calling thread: index, neighbours, sorted list), in nanoseconds,
// since the program started; for benchmarks.
struct GridBuildTiming {
  std::atomic<int64_t> buildNanos{0};
  std::atomic<int64_t> insertNanos{0};
  std::atomic<int64_t> cells{0};
};
GridBuildTiming& gridBuildTiming();
}  // namespace internal

}  // namespace tovra
