#pragma once
// A test with the example inputs of a small domain in a scratch directory of
// its own: CTM data "ctm.ncf", census "census.shp" and mortality rates
// "mort.shp" (core/testing/testdata.h), and the grid configuration for
// them. Test-only.

#include <gtest/gtest.h>

#include <string>

#include "base/testing/files.h"
#include "base/testing/matchers.h"
#include "core/grid/vargridconfig.h"
#include "core/testing/testdata.h"

namespace tovra::testing {

class ExampleInputsTest : public ScratchDirTest {
 protected:
  // Four by four coarse cells nested once, on eight by eight CTM cells.
  static ExampleDomain SmallDomain() {
    ExampleDomain dom;
    dom.x0 = dom.y0 = dom.ctmX0 = dom.ctmY0 = -16000;
    dom.nx = dom.ny = 4;
    dom.ctmNx = dom.ctmNy = 8;
    dom.levels = 2;
    return dom;
  }

  void SetUp() override {
    ASSERT_THAT(WriteExampleCTMData(dom_, CTMDataFile()), matchers::IsOk());
    ASSERT_THAT(WriteExampleCensus(dom_, Path("census.shp")), matchers::IsOk());
    ASSERT_THAT(WriteExampleMortality(dom_, Path("mort.shp")), matchers::IsOk());
    config_ = ExampleVarGridConfig(dom_, Path("census.shp"), Path("mort.shp"));
  }

  std::string CTMDataFile() const { return Path("ctm.ncf"); }

  ExampleDomain dom_ = SmallDomain();
  // CTM-grid fields zero until the CTM data are loaded.
  VarGridConfig config_;
};

}  // namespace tovra::testing
