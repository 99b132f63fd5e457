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

// Species loops run several species at a time in vector registers (two, or
// four where the processor has the wider registers), the rest alone. Each
// lane does exactly the scalar operations in the same order, and no
// multiply is fused with an add, so the results do not depend on the
// width.
typedef double v2d __attribute__((vector_size(16)));

namespace sse2 {

template <class T>
[[gnu::always_inline]] inline T ld(const double* p) {
  if constexpr (std::is_same_v<T, double>) {
    return *p;
  } else {
    T v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
  }
}

template <class T>
[[gnu::always_inline]] inline void st(double* p, T v) {
  if constexpr (std::is_same_v<T, double>) {
    *p = v;
  } else {
    __builtin_memcpy(p, &v, sizeof v);
  }
}

// Calls f.template operator()<v2d>(i) for pairs and <double> for the rest.
template <class F>
[[gnu::always_inline]] inline void forSpecies(size_t ns, F&& f) {
  size_t i = 0;
  for (; i + 2 <= ns; i += 2) f.template operator()<v2d>(i);
  for (; i < ns; ++i) f.template operator()<double>(i);
}

#include "core/run/transportops.inc"

}  // namespace sse2

// (The target pragmas are GCC's; other compilers, such as the one behind
// the static analysis, see portable vector code.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2 {

typedef double v4d __attribute__((vector_size(32)));

template <class T>
[[gnu::always_inline]] inline T ld(const double* p) {
  if constexpr (std::is_same_v<T, double>) {
    return *p;
  } else {
    T v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
  }
}

template <class T>
[[gnu::always_inline]] inline void st(double* p, T v) {
  if constexpr (std::is_same_v<T, double>) {
    *p = v;
  } else {
    __builtin_memcpy(p, &v, sizeof v);
  }
}

// Calls f.template operator()<v4d>(i) for fours, <v2d> for a pair left and
// <double> for the rest.
template <class F>
[[gnu::always_inline]] inline void forSpecies(size_t ns, F&& f) {
  size_t i = 0;
  for (; i + 4 <= ns; i += 4) f.template operator()<v4d>(i);
  for (; i + 2 <= ns; i += 2) f.template operator()<v2d>(i);
  for (; i < ns; ++i) f.template operator()<double>(i);
}

#include "core/run/transportops.inc"

}  // namespace avx2
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

// Whether the processor has the wider registers.
bool wide() {
  static const bool w = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return w;
}

}  // namespace

CellManipulator UpwindAdvection() { return wide() ? avx2::upwindAdvection : sse2::upwindAdvection; }
CellManipulator Mixing() { return wide() ? avx2::mixing : sse2::mixing; }
CellManipulator MeanderMixing() { return wide() ? avx2::meanderMixing : sse2::meanderMixing; }

std::array<CellManipulator, 3> internal::NarrowTransportOperators() {
  return {sse2::upwindAdvection, sse2::mixing, sse2::meanderMixing};
}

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
