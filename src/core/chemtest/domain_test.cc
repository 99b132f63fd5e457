#include "core/run/domain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "base/testing/collector.h"
#include "base/testing/matchers.h"
#include "core/testing/testgrid.h"
#include "science/chem/simplechem/simplechem.h"

using ::tovra::matchers::IsOk;

namespace tovra {
namespace {

constexpr int kNs = 9;

DomainManipulator Count(int* n) {
  return [n](Tovra&) -> Status {
    ++*n;
    return Status();
  };
}

TEST(Run, PhasesStopAtTheFirstError) {
  Tovra d;
  int a = 0, b = 0, c = 0;
  d.InitFuncs = {Count(&a), [](Tovra&) -> Status { return Error("init failed"); }, Count(&b)};
  Status st = d.Init();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "init failed");
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  ASSERT_NE(d.index, nullptr);  // the containers were made first

  // A failing run step: no further step and no further pass.
  int passes = 0;
  d.RunFuncs = {Count(&passes),
                [&](Tovra&) -> Status { return passes == 2 ? Error("boom") : Status(); },
                Count(&c)};
  st = d.Run();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "boom");
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(c, 1);
  EXPECT_FALSE(d.Done);

  d.CleanupFuncs = {Count(&a), Count(&a)};
  EXPECT_THAT(d.Cleanup(), IsOk());
  EXPECT_EQ(a, 3);
}

TEST(Run, InitReplacesTheContainers) {
  Tovra d;
  d.InitFuncs = {[](Tovra& t) -> Status {
    testgrid::Layout s;
    s.nx = 2;
    s.ny = 1;
    testgrid::Build(t, s, kNs);
    return Status();
  }};
  d.Dt = 7;
  ASSERT_THAT(d.Init(), IsOk());
  ASSERT_THAT(d.Init(), IsOk());
  EXPECT_EQ(d.cells.len(), 2u);
  EXPECT_EQ(d.index->Size(), 2);
  EXPECT_EQ(d.westBoundary.len(), 1u);
  EXPECT_EQ(d.Dt, 7);
  EXPECT_EQ(testgrid::CheckNeighbors(d), "");
  EXPECT_EQ(d.Cells()[0], d.cells[0]);
}

TEST(Run, OneIterationAndDoneStaysSet) {
  simplechem::Mechanism m;
  Tovra d;
  d.Dt = 60;
  int passes = 0;
  d.RunFuncs = {Count(&passes), SteadyStateConvergenceCheck(1, "TotalPop", m, nullptr)};
  ASSERT_THAT(d.Init(), IsOk());
  ASSERT_THAT(d.Run(), IsOk());
  EXPECT_EQ(passes, 1);
  EXPECT_TRUE(d.Done);
  ASSERT_THAT(d.Run(), IsOk());
  EXPECT_EQ(passes, 1);
}

TEST(RunPeriodically, FiresWhenThePeriodIsReached) {
  Tovra d;
  d.Dt = 3600;
  int n = 0;
  DomainManipulator step = RunPeriodically(10800, Count(&n));
  for (int i = 0; i < 7; ++i) ASSERT_THAT(step(d), IsOk());
  EXPECT_EQ(n, 2);
  DomainManipulator failing = RunPeriodically(100, [](Tovra&) -> Status { return Error("inner"); });
  d.Dt = 150;
  EXPECT_EQ(failing(d).error().message(), "inner");
  struct Case {
    double dt;
    const char* want;
  } bad[] = {{0, "timestep is zero"},
             {std::nan(""), "timestep is NaN; it must be a positive, finite number of seconds"},
             {-5, "timestep is -5; it must be a positive, finite number of seconds"}};
  for (const Case& k : bad) {
    d.Dt = k.dt;
    Status st = RunPeriodically(1e9, Count(&n))(d);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), k.want);
  }
}

// A small domain with population data and one emitting cell.
void Fill(Tovra& d, double emis) {
  d.popIndices = {{"TotalPop", 0}};
  testgrid::Layout s;
  s.fill = [emis](Cell& c) {
    c.PopData = {100};
    c.EmisFlux.assign(kNs, c.Index[0] == std::pair(1, 1) ? emis : 0.0);
  };
  testgrid::Build(d, s, kNs);
}

TEST(SteadyStateConvergenceCheck, TestsEveryThreeHoursAndSendsStatus) {
  simplechem::Mechanism m;
  Tovra d;
  Fill(d, 0);
  d.Dt = 3600;
  testing::QueueCollector<ConvergenceStatus> ch;
  DomainManipulator step = SteadyStateConvergenceCheck(0, "TotalPop", m, &ch.queue());
  ASSERT_THAT(step(d), IsOk());
  ASSERT_THAT(step(d), IsOk());
  EXPECT_FALSE(d.Done);
  ASSERT_THAT(step(d), IsOk());  // 10800 s: all sums 0, every change NaN: converged
  EXPECT_TRUE(d.Done);
  const std::vector<ConvergenceStatus>& got = ch.Stop();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data.size(), 18u);
  EXPECT_TRUE(std::isnan(got[0].data[0]));
}

TEST(SteadyStateConvergenceCheck, PositiveSumsNeverStopAtTheFirstTest) {
  simplechem::Mechanism m;
  Tovra d;
  Fill(d, 1);
  d.Dt = 10800;
  d.cells[4]->Cf.assign(kNs, 2);
  DomainManipulator step = SteadyStateConvergenceCheck(-1, "TotalPop", m, nullptr);
  ASSERT_THAT(step(d), IsOk());
  EXPECT_FALSE(d.Done);  // infinite change
  ASSERT_THAT(step(d), IsOk());
  EXPECT_TRUE(d.Done);  // no change
  // Missing census column: position 0.
  Tovra d2;
  Fill(d2, 1);
  d2.Dt = 10800;
  EXPECT_THAT(SteadyStateConvergenceCheck(-1, "Nope", m, nullptr)(d2), IsOk());
}

// The status holds, per species, the relative change of the total mass
// (Cf·Volume) and then of the population-weighted total (Cf·PopData[p]).
TEST(SteadyStateConvergenceCheck, StatusHoldsMassThenPopulationChanges) {
  simplechem::Mechanism m;
  Tovra d;
  Fill(d, 0);
  d.popIndices = {{"Other", 0}, {"TotalPop", 1}};
  for (Cell* c : d.Cells()) c->PopData = {1, 0};
  d.cells[2]->PopData[1] = 30;
  d.cells[7]->PopData[1] = 10;
  d.Dt = 10800;
  testing::QueueCollector<ConvergenceStatus> ch;
  DomainManipulator step = SteadyStateConvergenceCheck(-1, "TotalPop", m, &ch.queue());
  d.cells[2]->Cf[3] = 2;
  d.cells[7]->Cf[3] = 4;
  ASSERT_THAT(step(d), IsOk());
  d.cells[2]->Cf[3] = 2.002;  // mass +0.0333%, population-weighted +0.06%
  ASSERT_THAT(step(d), IsOk());
  EXPECT_TRUE(d.Done);
  d.cells[7]->Cf[3] = 5;  // mass +16.66%, population-weighted +10%
  ASSERT_THAT(step(d), IsOk());
  const std::vector<ConvergenceStatus>& got = ch.Stop();
  ASSERT_EQ(got.size(), 3u);
  const double v = 1e8;  // every cell's volume
  EXPECT_EQ(got[0].data[6], std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(got[0].data[0]));
  EXPECT_EQ(got[1].data[6], (2.002 * v + 4 * v - (2 * v + 4 * v)) / (2 * v + 4 * v));
  EXPECT_EQ(got[1].data[7], (2.002 * 30 + 4.0 * 10 - (2 * 30 + 4 * 10)) / (2 * 30 + 4 * 10));
  EXPECT_EQ(got[2].data[6], (2.002 * v + 5 * v - (2.002 * v + 4 * v)) / (2.002 * v + 4 * v));
  EXPECT_EQ(got[2].data[7],
            (2.002 * 30 + 5.0 * 10 - (2.002 * 30 + 4.0 * 10)) / (2.002 * 30 + 4.0 * 10));
}

TEST(SteadyStateConvergenceCheck, NaNTotalsAndBadTimeStepsAreErrors) {
  simplechem::Mechanism m;
  Tovra d;
  Fill(d, 1);
  d.Dt = 10800;
  d.cells[3]->Cf[5] = std::nan("");
  DomainManipulator step = SteadyStateConvergenceCheck(0, "TotalPop", m, nullptr);
  for (int i = 0; i < 3; ++i) {
    Status st = step(d);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "tovra: convergence check: the total of SOx is NaN (mass)");
    EXPECT_FALSE(d.Done);
  }
  d.Dt = 0;
  EXPECT_EQ(step(d).error().message(), "tovra: timestep is zero");
  d.Dt = std::numeric_limits<double>::infinity();
  EXPECT_EQ(step(d).error().message(),
            "tovra: timestep is +Inf; it must be a positive, finite number of seconds");
}

TEST(ConvergenceStatus, TextIsTabAligned) {
  simplechem::Mechanism m;
  ConvergenceStatus s{std::vector<double>(18, 0.0), &m};
  s.data[0] = 0.0123;
  s.data[1] = -0.5;
  s.data[16] = std::numeric_limits<double>::infinity();
  s.data[17] = std::nan("");
  const std::string text = s.String();
  // Widest label "PrimaryPM25 pop-wtd:" is 20 wide; column at 24.
  EXPECT_EQ(text.substr(0, text.find("\nSOA:")),
            "Percent change since last convergence check:\n"
            "VOC:\t\t\t1.2%\n"
            "VOC pop-wtd:\t\t-50%");
  EXPECT_NE(text.find("\nPrimaryPM25 pop-wtd:\t0%"), std::string::npos);
  EXPECT_NE(text.find("\npNO3:\t\t\t+Inf%\npNO3 pop-wtd:\t\tNaN%"), std::string::npos);
  EXPECT_EQ(text.back(), '%');
}

TEST(Log, SendsNumberedStatus) {
  Tovra d;
  d.Dt = 43200;
  testing::QueueCollector<std::shared_ptr<SimulationStatus>> ch;
  DomainManipulator step = Log(&ch.queue());
  ASSERT_THAT(step(d), IsOk());
  ASSERT_THAT(step(d), IsOk());
  const std::vector<std::shared_ptr<SimulationStatus>>& got = ch.Stop();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->Iteration, 1);
  EXPECT_EQ(got[0]->SimulationDays, 0.5);
  EXPECT_EQ(got[1]->Iteration, 2);
  EXPECT_EQ(got[1]->SimulationDays, 1);
  EXPECT_LE(got[0]->Walltime, got[1]->Walltime);
  EXPECT_THAT(Log(nullptr)(d), IsOk());  // no queue: nothing sent, no wait

  SimulationStatus s;
  s.Iteration = 7;
  s.Walltime = std::chrono::seconds(5400);
  s.StepWalltime = std::chrono::milliseconds(1234);
  s.Dt = 43.3;
  s.SimulationDays = 0.01234;
  EXPECT_EQ(s.String(),
            "iteration 7     walltime=   1.5h  Δwalltime= 1.2s  timestep=43s  day=0.0123");
}

TEST(Calculations, PassesEveryCellOnceUnderThePassLock) {
  Tovra d;
  testgrid::Layout s;
  s.nx = 7;
  s.ny = 5;
  s.nz = 2;
  testgrid::Build(d, s, kNs);
  d.Dt = 2;
  for (int workers : {1, 3, 16, 100}) {
    for (Cell* c : d.Cells()) c->Cf[0] = 0;
    std::atomic<bool> probed{false};
    DomainManipulator pass = Calculations({[&](Cell& c, double dt) {
                                            // A reader on another thread
                                            // is kept out while the pass runs.
                                            if (!probed.exchange(true)) {
                                              bool got = true;
                                              std::thread([&] {
                                                got = d.passMutex.try_lock_shared();
                                                if (got) d.passMutex.unlock_shared();
                                              }).join();
                                              EXPECT_FALSE(got);
                                            }
                                            c.Cf[0] += dt;
                                          }},
                                          workers);
    ASSERT_THAT(pass(d), IsOk());
    ASSERT_THAT(pass(d), IsOk());
    for (Cell* c : d.Cells()) EXPECT_EQ(c->Cf[0], 4) << workers;
  }
  Tovra empty;
  empty.init();
  EXPECT_THAT(Calculations({}, 4)(empty), IsOk());
}

TEST(PassPlan, StripsShareOutEveryCellLayerByLayer) {
  Tovra d;
  testgrid::Layout s;
  s.nx = 40;
  s.ny = 6;
  s.nz = 3;
  s.ri0 = 10;
  s.ri1 = 14;
  s.rj0 = 1;
  s.rj1 = 3;
  s.refine = 3;
  s.refineLayers = 1;
  testgrid::Build(d, s, kNs);
  const size_t n = d.cells.len();
  for (size_t workers : {1, 4, 64}) {
    const PassPlan p = MakePassPlan(d, workers);
    ASSERT_EQ(p.order.size(), n);
    ASSERT_EQ(p.strips.front(), 0u);
    ASSERT_EQ(p.strips.back(), n);
    EXPECT_GE(p.strips.size() - 1, std::min<size_t>(8 * workers, 4)) << workers;
    std::vector<int> seen(n, 0);
    for (size_t k = 0; k + 1 < p.strips.size(); ++k) {
      ASSERT_LT(p.strips[k], p.strips[k + 1]);
      for (size_t i = p.strips[k]; i < p.strips[k + 1]; ++i) {
        ++seen[p.order[i]];
        if (i == p.strips[k]) continue;
        // Layer by layer, each in list order.
        const Cell& a = *d.cells[p.order[i - 1]];
        const Cell& b = *d.cells[p.order[i]];
        EXPECT_TRUE(a.Layer < b.Layer || (a.Layer == b.Layer && p.order[i - 1] < p.order[i]));
      }
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(n)) << workers;
  }
}

}  // namespace
}  // namespace tovra
