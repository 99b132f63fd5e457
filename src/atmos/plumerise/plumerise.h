#pragma once
// Plume rise of an elevated point source (a stack) by the ASME formulas,
// from per-layer meteorology given as plain lists, with the powers of the
// wind speed precomputed by the caller.

#include <cstdint>
#include <span>

#include "base/error.h"

namespace tovra::plumerise {

// The error returned when the stack top or the plume rises above the top of
// the highest layer. Callers recognise it with IsAboveModelTop (or by
// comparing with ErrAboveModelTop()), not by its text.
const Error& ErrAboveModelTop();
bool IsAboveModelTop(const Error& e);

// Outcome of ASMEPrecomputed: the layer index and height (m) where the
// plume ends, and the error (none on success). On ErrAboveModelTop the layer
// and height are still meaningful.
struct PlumeRise {
  int64_t plumeLayer = 0;
  double plumeHeight = 0;
  Status err;
};

// layerHeights has one entry more than the per-layer lists: the layer
// bottoms from the ground up, then the top of the highest layer.
PlumeRise ASMEPrecomputed(double stackHeight, double stackDiam, double stackTemp, double stackVel,
                          std::span<const double> layerHeights, std::span<const double> temperature,
                          std::span<const double> windSpeed, std::span<const double> sClass,
                          std::span<const double> s1,
                          std::span<const double> windSpeedMinusOnePointFour,
                          std::span<const double> windSpeedMinusThird,
                          std::span<const double> windSpeedInverse);

namespace internal {

struct LayerIndex {
  int64_t layer = 0;
  Status err;
};

// The layer that holds height h: a height on a boundary belongs to the layer
// below it, a height at or below the lowest boundary to layer 0, a height
// above the top to the highest layer together with ErrAboveModelTop.
LayerIndex findLayer(std::span<const double> layerHeights, double h);

// The plume rise (m) above a stack whose top is in layer `layer`.
Result<double> calcDeltaHPrecomputed(int64_t layer, std::span<const double> temperature,
                                     std::span<const double> windSpeed,
                                     std::span<const double> sClass, std::span<const double> s1,
                                     double stackHeight, double stackTemp, double stackVel,
                                     double stackDiam,
                                     std::span<const double> windSpeedMinusOnePointFour,
                                     std::span<const double> windSpeedMinusThird,
                                     std::span<const double> windSpeedInverse);

}  // namespace internal
}  // namespace tovra::plumerise
