#pragma once
// Transport operators (advection, mixing, meander mixing), the emission
// operator and the time-step step.

#include <array>
#include <span>

#include "core/run/cell.h"
#include "core/run/domain.h"

namespace tovra {

// First-order upwind advection by the staggered mean winds.
CellManipulator UpwindAdvection();
// ACM2 convective mixing plus eddy diffusion in all directions.
CellManipulator Mixing();
// Horizontal mixing by the wind's fluctuations.
CellManipulator MeanderMixing();
// The emission operator: Cf += EmisFlux·dt, then Ci = Cf, also for a cell without an emission-flux
// list. Runs in a pass of its own, before the pass of the operators that read neighbours.
CellManipulator AddEmissionsFlux();

// Sets Dt to the smallest per-cell limit (Courant condition, oxidation, wet
// and dry deposition). Fails, naming the cause, when the result is not a
// positive finite number: no cell limits it, or a cell's rates give a zero,
// negative limit.
DomainManipulator SetTimestepCFL();

// The largest and smallest of a non-empty list: a later value replaces the
// running one only when strictly larger (smaller), so a NaN is skipped
// unless it stands first.
double max(std::span<const double> vals);
double amin(std::span<const double> vals);

namespace internal {
// The three operators above as a processor without the wider vector
// registers runs them (species two at a time), whatever this one has, so
// that tests can hold both forms to the same results.
std::array<CellManipulator, 3> NarrowTransportOperators();
}  // namespace internal

}  // namespace tovra
