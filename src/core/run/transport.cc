// Transport operators and the time step.
//
// Each operator visits, for every species, the neighbour lists in a fixed
// order and adds each term to the cell's Cf. The loops below run over the
// entries outside and the species inside: every Cf value still receives the
// same terms in the same order, so the results are those of the
// species-outer order bit for bit, while each neighbour is looked up once.
//
// A term with a boundary cell also changes that boundary cell's Cf by the
// opposite amount scaled by the volumes, so that the boundary cells record
// what crossed each side of the domain.

#include "core/run/transport.h"

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "base/fatal.h"
#include "base/text.h"

namespace tovra {

namespace {

// Species loops run two species at a time in vector registers, the odd one
// out alone. Each lane does exactly the scalar operations in the same
// order, so the results do not depend on the width.
typedef double v2d __attribute__((vector_size(16)));

template <class T>
inline T ld(const double* p) {
  if constexpr (std::is_same_v<T, double>) {
    return *p;
  } else {
    T v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
  }
}

template <class T>
inline void st(double* p, T v) {
  if constexpr (std::is_same_v<T, double>) {
    *p = v;
  } else {
    __builtin_memcpy(p, &v, sizeof v);
  }
}

// Calls f.template operator()<v2d>(i) for pairs and <double> for the rest.
template <class F>
inline void forSpecies(size_t ns, F&& f) {
  size_t i = 0;
  for (; i + 2 <= ns; i += 2) f.template operator()<v2d>(i);
  for (; i < ns; ++i) f.template operator()<double>(i);
}

// ---- UpwindAdvection ----

// Inflow side: west, south, below. kDzFactor applies neighbour Dz / own Dz
// (west and south only).
template <bool kDzFactor>
inline void advectIn(Cell& c, const CellRef& r, double wind, double len, double dt) {
  Cell& n = *r.cell;
  double* __restrict cf = c.Cf.data();
  const double* from = wind > 0 ? n.Ci.data() : c.Ci.data();
  const double cover = r.info.coverFrac;
  const double nDz = n.Dz, cDz = c.Dz;
  if (!n.boundary) {
    forSpecies(c.Cf.size(), [&]<class T>(size_t i) {
      const T f = wind * ld<T>(from + i) / len * cover * dt;
      if constexpr (kDzFactor) {
        st<T>(cf + i, ld<T>(cf + i) + f * nDz / cDz);
      } else {
        st<T>(cf + i, ld<T>(cf + i) + f);
      }
    });
  } else {
    double* __restrict bcf = n.Cf.data();
    const double cV = c.Volume, bV = n.Volume;
    forSpecies(c.Cf.size(), [&]<class T>(size_t i) {
      const T f = wind * ld<T>(from + i) / len * cover * dt;
      if constexpr (kDzFactor) {
        st<T>(cf + i, ld<T>(cf + i) + f * nDz / cDz);
      } else {
        st<T>(cf + i, ld<T>(cf + i) + f);
      }
      st<T>(bcf + i, ld<T>(bcf + i) - cV * f / bV);
    });
  }
}

// Outflow side: east, north, above; the face wind is the neighbour's.
inline void advectOut(Cell& c, const CellRef& r, double wind, double len, double dt) {
  Cell& n = *r.cell;
  double* __restrict cf = c.Cf.data();
  const double* from = wind > 0 ? c.Ci.data() : n.Ci.data();
  const double cover = r.info.coverFrac;
  if (!n.boundary) {
    forSpecies(c.Cf.size(), [&]<class T>(size_t i) {
      st<T>(cf + i, ld<T>(cf + i) - wind * ld<T>(from + i) / len * cover * dt);
    });
  } else {
    double* __restrict bcf = n.Cf.data();
    const double cV = c.Volume, bV = n.Volume;
    forSpecies(c.Cf.size(), [&]<class T>(size_t i) {
      const T f = wind * ld<T>(from + i) / len * cover * dt;
      st<T>(cf + i, ld<T>(cf + i) - f);
      st<T>(bcf + i, ld<T>(bcf + i) + cV * f / bV);
    });
  }
}

void upwindAdvection(Cell& c, double dt) {
  for (const CellRef& r : c.west) advectIn<true>(c, r, c.UAvg, c.Dx, dt);
  for (const CellRef& r : c.east) advectOut(c, r, r.cell->UAvg, c.Dx, dt);
  for (const CellRef& r : c.south) advectIn<true>(c, r, c.VAvg, c.Dy, dt);
  for (const CellRef& r : c.north) advectOut(c, r, r.cell->VAvg, c.Dy, dt);
  if (c.Layer > 0) {
    for (const CellRef& r : c.below) advectIn<false>(c, r, c.WAvg, c.Dz, dt);
  }
  for (const CellRef& r : c.above) advectOut(c, r, r.cell->WAvg, c.Dz, dt);
}

// ---- Mixing and MeanderMixing ----

// Adds coef·(n.Ci − c.Ci)/cd/len·dt·cf (meander mixing has no distance
// term) for every species, times n.Dz/c.Dz when kDzFactor; a boundary
// neighbour records the opposite (unless kTouchBoundary is false).
template <bool kDiff, bool kDzFactor, bool kTouchBoundary>
inline void exchange(Cell& c, const CellRef& r, double coef, double len, double dt) {
  Cell& n = *r.cell;
  double* __restrict cf = c.Cf.data();
  const double* ci = c.Ci.data();
  const double* nci = n.Ci.data();
  const double cover = r.info.coverFrac;
  const double cd = r.info.centerDistance;
  const double nDz = n.Dz, cDz = c.Dz;
  auto term = [&]<class T>(size_t i) -> T {
    if constexpr (kDiff) {
      return coef * (ld<T>(nci + i) - ld<T>(ci + i)) / cd / len * dt * cover;
    } else {
      return coef * (ld<T>(nci + i) - ld<T>(ci + i)) / len * dt * cover;
    }
  };
  auto add = [&]<class T>(size_t i, T t) {
    if constexpr (kDzFactor) {
      st<T>(cf + i, ld<T>(cf + i) + t * nDz / cDz);
    } else {
      st<T>(cf + i, ld<T>(cf + i) + t);
    }
  };
  if (!kTouchBoundary || !n.boundary) {
    forSpecies(c.Cf.size(), [&]<class T>(size_t i) {
      add.template operator()<T>(i, term.template operator()<T>(i));
    });
  } else {
    double* __restrict bcf = n.Cf.data();
    const double cV = c.Volume, bV = n.Volume;
    forSpecies(c.Cf.size(), [&]<class T>(size_t i) {
      const T t = term.template operator()<T>(i);
      add.template operator()<T>(i, t);
      st<T>(bcf + i, ld<T>(bcf + i) - cV * t / bV);
    });
  }
}

void mixing(Cell& c, double dt) {
  double* __restrict cf = c.Cf.data();
  const double* ci = c.Ci.data();
  const size_t ns = c.Cf.size();
  // ACM2 upward mixing from the ground-level cells.
  for (const CellRef& g : c.groundLevel) {
    const double* gci = g.cell->Ci.data();
    const double cover = g.info.coverFrac;
    const double m2u = c.M2u;
    forSpecies(ns, [&]<class T>(size_t i) {
      st<T>(cf + i, ld<T>(cf + i) + m2u * ld<T>(gci + i) * dt * cover);
    });
  }
  // ACM2 downward mixing with the cells above, then diffusion with them.
  for (const CellRef& a : c.above) {
    const Cell& n = *a.cell;
    const double* aci = n.Ci.data();
    const double cover = a.info.coverFrac;
    const double aM2d = n.M2d, aDz = n.Dz, cDz = c.Dz, cM2d = c.M2d;
    forSpecies(ns, [&]<class T>(size_t i) {
      st<T>(cf + i, ld<T>(cf + i) +
                        (aM2d * ld<T>(aci + i) * aDz / cDz - cM2d * ld<T>(ci + i)) * dt * cover);
    });
    exchange<true, false, false>(c, a, a.info.diff, c.Dz, dt);
  }
  for (const CellRef& b : c.below) exchange<true, false, false>(c, b, b.info.diff, c.Dz, dt);
  for (const CellRef& w : c.west) exchange<true, true, true>(c, w, w.info.diff, c.Dx, dt);
  for (const CellRef& e : c.east) exchange<true, false, true>(c, e, e.info.diff, c.Dx, dt);
  for (const CellRef& s : c.south) exchange<true, true, true>(c, s, s.info.diff, c.Dy, dt);
  for (const CellRef& n : c.north) exchange<true, false, true>(c, n, n.info.diff, c.Dy, dt);
}

void meanderMixing(Cell& c, double dt) {
  for (const CellRef& w : c.west) exchange<false, true, true>(c, w, c.UDeviation, c.Dx, dt);
  for (const CellRef& e : c.east) {
    exchange<false, false, true>(c, e, e.cell->UDeviation, c.Dx, dt);
  }
  for (const CellRef& s : c.south) exchange<false, true, true>(c, s, c.VDeviation, c.Dy, dt);
  for (const CellRef& n : c.north) {
    exchange<false, false, true>(c, n, n.cell->VDeviation, c.Dy, dt);
  }
}

}  // namespace

CellManipulator UpwindAdvection() { return upwindAdvection; }
CellManipulator Mixing() { return mixing; }
CellManipulator MeanderMixing() { return meanderMixing; }

double max(std::span<const double> vals) {
  double m = vals[0];
  for (size_t i = 1; i < vals.size(); ++i) {
    if (vals[i] > m) m = vals[i];
  }
  return m;
}

double amin(std::span<const double> vals) {
  double m = vals[0];
  for (size_t i = 1; i < vals.size(); ++i) {
    if (vals[i] < m) m = vals[i];
  }
  return m;
}

DomainManipulator SetTimestepCFL() {
  const double sqrt3 = std::pow(3.0, 0.5);
  return [sqrt3](Tovra& d) -> Status {
    static constexpr const char* kNames[] = {
        "Courant",        "SO2oxidation", "ParticleWetDep", "SO2WetDep", "OtherGasWetDep",
        "ParticleDryDep", "NH3DryDep",    "SO2DryDep",      "VOCDryDep", "NOxDryDep"};
    const double inf = std::numeric_limits<double>::infinity();
    double dt = inf;
    int cause = -1;
    const Cell* causeCell = nullptr;
    for (size_t k = 0; k < d.cells.len(); ++k) {
      const Cell& c = *d.cells[k];
      const double xs = 2 * c.Kxxyy / (c.Dx * c.Dx) + (std::abs(c.UAvg) + 2 * c.UDeviation) / c.Dx;
      const double ys = 2 * c.Kxxyy / (c.Dy * c.Dy) + (std::abs(c.VAvg) + 2 * c.VDeviation) / c.Dy;
      const double zs = 2 * c.Kzz / (c.Dz * c.Dz) + std::abs(c.WAvg) / c.Dz + c.M2d + c.M2u;
      const double speeds[] = {xs, ys, zs};
      const auto wet = [inf](double rate) { return rate > 0 ? (1.0 / 3.0) / rate : inf; };
      const double limits[] = {
          0.75 / sqrt3 / max(speeds), (1.0 / 3.0) / c.SO2oxidation, wet(c.ParticleWetDep),
          wet(c.SO2WetDep),           wet(c.OtherGasWetDep),        (c.Dy / 3.0) / c.ParticleDryDep,
          (c.Dy / 3.0) / c.NH3DryDep, (c.Dy / 3.0) / c.SO2DryDep,   (c.Dy / 3.0) / c.VOCDryDep,
          (c.Dy / 3.0) / c.NOxDryDep,
      };
      // amin of the running value and the limits, remembering the winner.
      for (int j = 0; j < 10; ++j) {
        if (limits[j] < dt) {
          dt = limits[j];
          cause = j;
          causeCell = &c;
        }
      }
    }
    if (std::isinf(dt) && dt > 0) {
      return base::InvalidArgumentError(
          d.cells.empty()
              ? std::string("tovra.SetTimestepCFL: there are no grid cells to limit the "
                            "time step")
              : std::string("tovra.SetTimestepCFL: no cell limits the time step (every "
                            "wind, mixing and deposition rate is zero)"));
    }
    if (!(dt > 0)) {
      return base::InvalidArgumentError("tovra.SetTimestepCFL: time step " + base::FormatG(dt) +
                                        " s from the " + kNames[cause] + " limit of cell " +
                                        causeCell->String() + " is not positive");
    }
    d.Dt = dt;
    return Status();
  };
}

CellManipulator AddEmissionsFlux() {
  return [](Cell& c, double dt) {
    const size_t n = c.Cf.size();
    // Read only: a list of zeros shared between cells stays shared.
    const SpeciesList& flux = c.EmisFlux;
    double* cf = c.Cf.data();
    if (flux.size() == n) {
      const double* e = flux.data();
      for (size_t i = 0; i < n; ++i) cf[i] += e[i] * dt;
    } else if (!flux.empty()) {
      base::Fatal("tovra: AddEmissionsFlux: cell " + c.String() + " has " +
                  std::to_string(flux.size()) + " emission fluxes for " + std::to_string(n) +
                  " species");
    }
    double* ci = c.Ci.data();
    for (size_t i = 0; i < n && i < c.Ci.size(); ++i) ci[i] = cf[i];
  };
}

}  // namespace tovra
