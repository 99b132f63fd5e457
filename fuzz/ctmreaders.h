#pragma once
// Shared by the CTM output reader harnesses and their seeds: the small
// sample sets the inputs come from, and the first record of every quantity
// a reader delivers, as the preprocessor's first step asks for them.

#include "core/preproc/preproc.h"
#include "core/testing/ctmoutput.h"

namespace tovra::fuzz {

// Grids of a few columns (the period is the sample's first day).
inline WRFSample WRFFuzzSample() {
  WRFSample s;
  s.nx = 3;
  s.ny = 2;
  s.nz = 3;
  return s;
}
inline GEOSSample GEOSFuzzSample() {
  GEOSSample s;
  s.nx = 3;
  s.ny = 2;
  return s;
}
// The grid of the land-type harness.
inline constexpr int kVegTypeRows = 5, kVegTypeColumns = 6;

// Asks the reader for its grid size and the first record of each quantity;
// errors are the expected answer to most inputs and are dropped.
inline void DrawFirstRecords(const Preprocessor& r) {
  (void)r.Nx();
  (void)r.Ny();
  (void)r.Nz();
  using Quantity = NextData (Preprocessor::*)() const;
  static constexpr Quantity kQuantities[] = {
      &Preprocessor::ALT,
      &Preprocessor::ASOA,
      &Preprocessor::AVOC,
      &Preprocessor::BSOA,
      &Preprocessor::BVOC,
      &Preprocessor::CloudFrac,
      &Preprocessor::H2O2,
      &Preprocessor::HO,
      &Preprocessor::Height,
      &Preprocessor::NH3,
      &Preprocessor::NOx,
      &Preprocessor::P,
      &Preprocessor::PBLH,
      &Preprocessor::PNH,
      &Preprocessor::PNO,
      &Preprocessor::PS,
      &Preprocessor::QCloud,
      &Preprocessor::QRain,
      &Preprocessor::RadiationDown,
      &Preprocessor::SOx,
      &Preprocessor::SeinfeldLandUse,
      &Preprocessor::SurfaceHeatFlux,
      &Preprocessor::T,
      &Preprocessor::TotalPM25,
      &Preprocessor::U,
      &Preprocessor::UStar,
      &Preprocessor::V,
      &Preprocessor::W,
      &Preprocessor::WeselyLandUse,
      &Preprocessor::Z0,
  };
  for (Quantity q : kQuantities) {
    NextData next = (r.*q)();
    (void)next();
  }
}

}  // namespace tovra::fuzz
