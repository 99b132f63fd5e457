#include "core/preproc/stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/testing/matchers.h"
#include "core/preproc/series_test.h"

namespace tovra {
namespace {

using ::testing::Not;
using ::tovra::matchers::IsOk;

using preproctest::Arr;
using preproctest::Fill;
using preproctest::Steps;
using sparse::DenseArray;

// A series of one-element arrays.
Series Scalars(const std::string& name, std::vector<double> values) {
  std::vector<DenseArray> a;
  for (double v : values) a.push_back(Arr({1}, {v}));
  return {name, Steps(std::move(a))};
}

TEST(Statistics, AverageOfTwoSteps) {
  Result<DenseArray> m = average({"PBLH", Steps({Arr({1, 2}, {100, 7}), Arr({1, 2}, {300, 8})})});
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->Elements, (std::vector<double>{200, 7.5}));
  EXPECT_EQ(*m->Shape, (std::vector<int64_t>{1, 2}));
}

TEST(Statistics, MarginalPartitioning) {
  struct Case {
    std::vector<double> G, P;
    double partitioning, gas, particle;
  } cases[] = {
      {{1, 1}, {1, 3}, 0.75, 1, 2},       // 1/2 then 2/2
      {{1, 1}, {1, 1}, 0.25, 1, 1},       // 0/0 adds nothing, yet the step counts
      {{1, 3}, {1, 0.5}, 0.25, 2, 0.75},  // -0.5/1.5 clamps to 0
      {{0, 2}, {1, 0}, 0.5, 1, 0.5},      // 1/1, then -1/(2-1) clamps to 0
      {{0, -1}, {1, 2}, 1, -0.5, 1.5},    // 1/1, then 1/0 = +inf becomes 1
      {{0, 0}, {0, 0}, 0, 0, 0},          // 0/0 at every step
  };
  for (const Case& c : cases) {
    Result<Partitioning> r = marginalPartitioning(Scalars("G", c.G), Scalars("P", c.P));
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->partitioning.Elements[0], c.partitioning) << c.G[1] << " " << c.P[1];
    EXPECT_EQ(r->gasConc.Elements[0], c.gas);
    EXPECT_EQ(r->particleConc.Elements[0], c.particle);
  }
}

TEST(Statistics, WindSpeedFromFaces) {
  // One cell: x faces -2 and 2 m/s, no other wind: the speed is 2, not 0.
  auto u = Arr({1, 1, 2}, {-2, 2}), v = Arr({1, 2, 1}, {0, 0}), w = Arr({2, 1, 1}, {0, 0});
  Result<WindSpeed> r = calcWindSpeed({"U", Steps({u})}, {"V", Steps({v})}, {"W", Steps({w})});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->speed.Elements[0], 2);
  EXPECT_EQ(r->speedInverse.Elements[0], 0.5);
  EXPECT_EQ(r->speedMinusThird.Elements[0], std::pow(2.0, -0.3333333333333333));
  EXPECT_EQ(r->speedMinusOnePointFour.Elements[0], std::pow(2.0, -1.4));
  EXPECT_EQ(r->uAvg.Elements, (std::vector<double>{-2, 2}));
  // Two cells over two steps: 3-4-0 and 6-8-0 winds give speeds 5 and 10;
  // a step of calm gives infinite means of the inverse powers.
  auto U = [](double a) { return Fill({1, 1, 3}, a); };
  auto V = [](double b) { return Fill({1, 2, 2}, b); };
  auto W = [](double c) { return Fill({2, 1, 2}, c); };
  r = calcWindSpeed({"U", Steps({U(3), U(6)})}, {"V", Steps({V(4), V(-8)})},
                    {"W", Steps({W(0), W(0)})});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->speed.Elements, (std::vector<double>{7.5, 7.5}));
  EXPECT_EQ(*r->speed.Shape, (std::vector<int64_t>{1, 1, 2}));
  EXPECT_DOUBLE_EQ(r->speedInverse.Elements[1], 0.15);
  EXPECT_EQ(r->vAvg.Elements[0], -2);
  r = calcWindSpeed({"U", Steps({U(3), U(0)})}, {"V", Steps({V(4), V(0)})},
                    {"W", Steps({W(0), W(0)})});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->speed.Elements[0], 2.5);
  EXPECT_EQ(r->speedInverse.Elements[0], std::numeric_limits<double>::infinity());
  EXPECT_EQ(r->speedMinusThird.Elements[0], std::numeric_limits<double>::infinity());
  EXPECT_EQ(r->speedMinusOnePointFour.Elements[0], std::numeric_limits<double>::infinity());
  // Winds that are not staggered along x, y and z of one grid.
  r = calcWindSpeed({"U", Steps({Fill({1, 1, 2}, 1)})}, {"V", Steps({Fill({1, 1, 2}, 1)})},
                    {"W", Steps({Fill({2, 1, 2}, 1)})});
  EXPECT_EQ(r.error().message(),
            "tovra: preprocessor: the wind series U [1 1 2], V [1 1 2] and W [2 1 2] are not "
            "staggered along x, y and z of one grid");
}

TEST(Statistics, WindDeviation) {
  Result<DenseArray> d =
      windDeviation(Arr({2}, {4.5, 0}), {"U", Steps({Arr({2}, {3, 1}), Arr({2}, {6, -3})})});
  ASSERT_THAT(d, IsOk());
  EXPECT_EQ(d->Elements, (std::vector<double>{1.5, 2}));
  d = windDeviation(Arr({3}, {0, 0, 0}), {"U", Steps({Arr({2}, {3, 1})})});
  EXPECT_EQ(d.error().message(),
            "tovra: preprocessor: the series U has shape [2] but its mean has shape [3]");
}

TEST(Statistics, WetDepositionAndLayerThickness) {
  Result<DenseArray> dz = layerThickness(Arr({3, 1, 1}, {0, 50, 150}));
  ASSERT_THAT(dz, IsOk());
  EXPECT_EQ(dz->Elements, (std::vector<double>{50, 100}));
  EXPECT_EQ(*dz->Shape, (std::vector<int64_t>{2, 1, 1}));
  EXPECT_EQ(layerThickness(Arr({1, 1, 1}, {0})).error().message(),
            "tovra: preprocessor: the layer-edge heights need shape [nz+1 ny nx] with at least two "
            "levels, not [1 1 1]");
  // qrain 0 gives 0; cloud fraction 0 gives the bare rates; alt 0.5: rho 2.
  const std::vector<int64_t> s{2, 1, 1};
  Result<WetDeposition> w =
      wetDeposition(*dz, {"QRain", Steps({Arr(s, {0, 1e-4})})},
                    {"CloudFrac", Steps({Arr(s, {0.5, 0})})}, {"ALT", Steps({Fill(s, 0.5)})});
  ASSERT_THAT(w, IsOk());
  EXPECT_EQ(w->wdParticle.Elements, (std::vector<double>{0, 0.52 * 2 * 1e-4}));
  EXPECT_EQ(w->wdSO2.Elements, (std::vector<double>{0, 0.00075 * 1e-4 * 2 / 100}));
  EXPECT_EQ(w->wdOtherGas.Elements, (std::vector<double>{0, 0.0025 * 1e-4 * 2 / 100}));
  // With cloud.
  w = wetDeposition(*dz, {"QRain", Steps({Fill(s, 1e-4)})}, {"CloudFrac", Steps({Fill(s, 0.5)})},
                    {"ALT", Steps({Fill(s, 0.5)})});
  ASSERT_THAT(w, IsOk());
  EXPECT_DOUBLE_EQ(w->wdParticle.Elements[0], (0.52 + 0.005 / 50 * 0.5) * 2e-4);
  EXPECT_DOUBLE_EQ(w->wdSO2.Elements[0], 0.00075 * 1.5 * 1e-4 * 2 / 50);
  // Inputs that do not fit the layer thicknesses.
  w = wetDeposition(*dz, {"QRain", Steps({Fill({2, 1, 2}, 0)})}, {"CloudFrac", Steps({Fill(s, 0)})},
                    {"ALT", Steps({Fill(s, 1)})});
  EXPECT_EQ(w.error().message(),
            "tovra: preprocessor: the series QRain has shape [2 1 2] but the layer thickness Dz "
            "has shape [2 1 1]");
}

TEST(Statistics, EndsShapesAndEmptySeries) {
  // A further series that ends one step before the driving one.
  Result<WetDeposition> w = wetDeposition(Fill({1}, 1), Scalars("QRain", {1, 2, 3}),
                                          Scalars("CloudFrac", {0, 0, 0}), Scalars("ALT", {1, 1}));
  EXPECT_EQ(w.error().message(),
            "tovra: preprocessor: the series ALT ended after 2 steps, before the series QRain");
  EXPECT_FALSE(IsEndOfSeries(w.error()));
  // A driving series without any step.
  EXPECT_EQ(average(Scalars("PBLH", {})).error().message(),
            "tovra: preprocessor: the series PBLH has no time step");
  // A series whose shape changes.
  EXPECT_EQ(average({"T", Steps({Fill({2}, 1), Fill({3}, 1)})}).error().message(),
            "tovra: preprocessor: the series T has shape [3] at one step but [2] at its first");
  EXPECT_EQ(marginalPartitioning({"NOx", Steps({Fill({2}, 1)})}, {"PNO", Steps({Fill({1}, 1)})})
                .error()
                .message(),
            "tovra: preprocessor: the series NOx has shape [2] but the series PNO has shape [1]");
  // Other errors pass unchanged; so does the driving series' own.
  auto failing = [](int okSteps) -> NextData {
    auto n = std::make_shared<int>(0);
    return [n, okSteps]() -> Result<DenseArray> {
      if ((*n)++ < okSteps) return Fill({1}, 1);
      return Error("disk on fire");
    };
  };
  EXPECT_EQ(average({"T", failing(2)}).error().message(), "disk on fire");
  EXPECT_EQ(marginalPartitioning(Scalars("G", {1, 1}), {"P", failing(1)}).error().message(),
            "disk on fire");
  // A cancelled statistic stops between steps.
  CancelFlag cancel{true};
  EXPECT_THAT(average(Scalars("T", {1}), &cancel), Not(IsOk()));
}

}  // namespace
}  // namespace tovra
