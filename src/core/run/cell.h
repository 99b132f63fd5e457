#pragma once
// Grid cells.
//
// A Cell is one box of the variable-resolution grid: a polygon in the grid
// projection, one layer thick, with its meteorology, chemistry and
// deposition rates, population and mortality values, per-species
// concentrations and emission flux, and seven neighbour lists.
//
// Cells are referenced by pointer from neighbour lists, the cell lists and
// the spatial index. The domain's store (core/run/cellstore.h) owns every
// cell, interior and boundary; a cell moves only when the domain arranges
// its cells in pass order, which mends every reference.
//
// Cells have no lock of their own. A cell pass holds the domain's passMutex
// exclusively, and its workers each write only the cells of their own
// strips of the pass plan, reading the neighbours' start-of-step values;
// code that reads cells while a run may be in progress on another thread
// (output values, polygons, saving the grid) takes passMutex shared.
//
// The neighbour lists are in core/run/neighborlist.h, the cell lists in
// core/run/celllist.h, the field table in core/run/cellfields.h.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/run/neighborlist.h"
#include "core/run/specieslist.h"
#include "geom/geom.h"

namespace tovra {

class Mechanism;
struct Cell;

// Number of baseline concentrations every cell carries (one per baseline
// pollutant name).
inline constexpr int kNumBaselinePollutants = 9;

// A cell operator: updates one cell in place (as a rule its accumulated
// concentrations Cf) for a time step of dt seconds.
using CellManipulator = std::function<void(Cell& c, double dt)>;

struct alignas(64) Cell {
  // The fields are ordered for the cell passes, a record being aligned on a
  // cache line: the first line holds what the operators read of the cells
  // above and below (whose records a pass meets a layer apart), the second
  // what they read of the neighbours beside; then come the concentrations,
  // the neighbour lists and the rates of chemistry and deposition, and last
  // what no pass reads.

  // ---- first line ----
  int Layer = 0;          // vertical layer index, 0 at the ground
  bool boundary = false;  // a boundary cell standing for the outside
  double Dz = 0;          // m
  double WAvg = 0;        // m/s, vertical wind on the bottom face
  double M2d = 0;         // 1/s, ACM2 downward mixing
  SpeciesList Ci;         // μg/m³ per species, start of step
  double Volume = 0;      // m³, Dx·Dy·Dz
  // ---- second line ----
  double UAvg = 0;        // m/s, east-west wind on the west face
  double VAvg = 0;        // m/s, north-south wind on the south face
  double UDeviation = 0;  // m/s
  double VDeviation = 0;  // m/s
  double Dx = 0, Dy = 0;  // m
  double M2u = 0;         // 1/s, ACM2 upward mixing
  bool AboveDensityThreshold = false;
  // ---- read by the operators of the cell itself ----
  SpeciesList Cf;           // μg/m³ per species, being accumulated
  SpeciesList EmisFlux;     // μg/m³/s per species; empty until emissions are allocated
  double SO2oxidation = 0;  // 1/s
  double AOrgPartitioning = 0;
  NeighborList west, east, south, north, below, above, groundLevel;
  double NOPartitioning = 0, NHPartitioning = 0;
  double ParticleWetDep = 0, SO2WetDep = 0, OtherGasWetDep = 0;                           // 1/s
  double ParticleDryDep = 0, NH3DryDep = 0, SO2DryDep = 0, VOCDryDep = 0, NOxDryDep = 0;  // m/s

  // ---- read by no pass ----
  double BOrgPartitioning = 0, SPartitioning = 0;
  double Kxxyy = 0, Kzz = 0;  // m²/s
  double LayerHeight = 0;     // m, height of the layer bottom
  double Temperature = 0, WindSpeed = 0, WindSpeedInverse = 0, WindSpeedMinusThird = 0,
         WindSpeedMinusOnePointFour = 0, S1 = 0, SClass = 0;
  geom::Polygon Polygonal;  // the cell's polygon in the grid projection
  // The same polygon in spherical Web Mercator; empty when the domain
  // makes it from Polygonal on demand (WebMapDerived, Tovra::WebMapPolygon).
  geom::Polygon WebMapGeom;
  // Lists of zeros (above the ground, outside the census, boundary cells)
  // share one row of zeros; see SpeciesList.
  SpeciesList PopData;                     // population per census column
  SpeciesList MortData;                    // mortality rate per rate column
  SpeciesList CBaseline;                   // baseline concentrations, kNumBaselinePollutants
  std::vector<std::pair<int, int>> Index;  // nesting path in the variable grid

  Cell() = default;
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;
  // Moving a cell moves all its values, lists and its place in a store (the
  // store moves cells and mends every reference to them).
  Cell(Cell&&) noexcept = default;
  Cell& operator=(Cell&&) noexcept = default;

  // Fresh zero-filled Ci and Cf (Len of m values), CBaseline, and empty
  // neighbour lists; EmisFlux is left as it is.
  void make(const Mechanism& m);
  void make(int numSpecies);
  // "{min={X:0 Y:0}, max={X:1 Y:2}, layer=3, boundary=false}".
  std::string String() const;
  // A boundary cell standing for this cell outside the domain.
  std::unique_ptr<Cell> boundaryCopy(const Mechanism& m) const;
  std::unique_ptr<Cell> boundaryCopy(int numSpecies) const;
  // The same, made in o (a fresh cell).
  void boundaryCopyInto(Cell& o, int numSpecies) const;

  // Polygon operations, forwarded to the cell's polygon.
  geom::Bounds GetBounds() const { return Polygonal.GetBounds(); }
  double Area() const { return Polygonal.Area(); }
  // The polygon's centroid: the cached one once CacheCentroid was called
  // (cells whose polygon no longer changes: built, loaded and boundary
  // cells), else computed anew.
  geom::Point Centroid() const { return centroidCached_ ? centroid_ : Polygonal.Centroid(); }
  void CacheCentroid() {
    centroid_ = Polygonal.Centroid();
    centroidCached_ = true;
  }
  std::span<const geom::Polygon> Polygons() const { return Polygonal.Polygons(); }

  // Whether the cell's Web Mercator polygon is the transform of Polygonal
  // by its domain's Tovra::webMap, made when asked for instead of kept.
  bool WebMapDerived() const { return webMapDerived_; }
  // Drops WebMapGeom, which the domain's transform gives back.
  void DeriveWebMap() {
    geom::Polygon().swap(WebMapGeom);
    webMapDerived_ = true;
  }

  // Whether the plume of a stack ends in this cell, and its height (m).
  // Reads the column of cells below this one; the neighbour lists must be
  // set.
  struct PlumeIn {
    bool in = false;
    double height = 0;
  };
  Result<PlumeIn> IsPlumeIn(double stackHeight, double stackDiam, double stackTemp,
                            double stackVel) const;

 private:
  friend class CellStore;
  geom::Point centroid_;
  bool centroidCached_ = false;
  bool webMapDerived_ = false;
  uint32_t slot_ = 0;  // the cell's place in its domain's store
};

}  // namespace tovra
