// One model run on a changing grid, assembled once in the core: a steady
// run and an SR worker's run of the same single source give the same
// ground-level concentrations, bit for bit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/testing/matchers.h"
#include "core/grid/emissions.h"
#include "core/results/geometry.h"
#include "core/results/output.h"
#include "core/sr/worker.h"
#include "core/testing/examplefixture.h"
#include "geom/encoding/shp/shp.h"
#include "tovrautil/checks.h"
#include "tovrautil/steady.h"

namespace tovra::tovrautil {
namespace {

using ::tovra::matchers::IsOk;

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

using ModelRunTest = testing::ExampleInputsTest;

TEST_F(ModelRunTest, SteadyRunAndSRWorkerAgreeBitForBitOnOneSource) {
  const ExampleDomain& dom = dom_;
  // One ground-level point source of 1 μg/s of each pollutant, as an SR
  // build places in a source cell.
  const std::string source = Path("source.shp");
  {
    auto e = shp::NewEncoderFromFields(
        source, shp::kPoint,
        {shp::FloatColumn("VOC"), shp::FloatColumn("NOx"), shp::FloatColumn("NH3"),
         shp::FloatColumn("SOx"), shp::FloatColumn("PM2_5"), shp::FloatColumn("Height"),
         shp::FloatColumn("Diam"), shp::FloatColumn("Temp"), shp::FloatColumn("Velocity")});
    ASSERT_THAT(e, IsOk());
    const std::vector<double> rates = {1, 1, 1, 1, 1, 0, 0, 0, 0};
    const geom::Point at{dom.x0 + 1.3 * dom.cellSize, dom.y0 + 2.7 * dom.cellSize};
    ASSERT_THAT(e->EncodeFields(at, std::span<const double>(rates)), IsOk());
    ASSERT_THAT(e->Close(), IsOk());
    ASSERT_THAT(WriteTextFile(Path("source.prj"), dom.gridProj), IsOk());
  }
  const tovra::VarGridConfig& config = config_;
  const Mechanism& m = SimpleMechanism();
  expr::OutputTable species;
  for (std::string_view s : kSRSpecies) species.emplace(std::string(s), std::string(s));

  // The steady run (changing grid, until steady); a clean-up step keeps the
  // final grid's ground-level cells and their values.
  SteadyOptions opts;
  opts.OutputFile = Path("out.shp");
  opts.LogFile = Path("out.log");
  opts.EmissionsShapefiles = {source};
  opts.EmissionUnits = "ug/s";
  opts.VarGrid = config;
  opts.TovraData = CTMDataFile();
  opts.OutputVariables = {{"PM", "PrimaryPM25"}};  // the shapefile's; not compared
  opts.NumIterations = 0;
  ModelParts parts = DefaultModelParts();
  std::vector<geom::Polygon> ground;
  std::map<std::string, std::vector<double>> steady;
  parts.addCleanup = {[&](Tovra& d) -> Status {
    TOVRA_ASSIGN_OR_RETURN(std::shared_ptr<Outputter> o, NewOutputter("", false, species, {}, m));
    TOVRA_ASSIGN_OR_RETURN(steady, Results(d, *o));
    for (const geom::Polygon* p : GetGeometry(d, 0)) ground.push_back(*p);
    return Status();
  }};
  ASSERT_THAT(tovrautil::Run(opts, [&](const SteadyOptions& o,
                                       LogTask& log) { return RunModel(o, log, parts); }),
              IsOk());
  base::SetLogOutputs({});
  ASSERT_FALSE(ground.empty());

  // The SR worker's run of the same source, with the steady run's final
  // ground-level cells as its receptors: each receptor takes the value of
  // the one cell that covers it.
  auto sr = spatialRef(config);
  ASSERT_THAT(sr, IsOk());
  auto emis = ReadEmissionShapefiles(**sr, "ug/s", nullptr, {source});
  ASSERT_THAT(emis, IsOk());
  ASSERT_EQ(emis->EmisRecords().size(), 1u);
  IOData in;
  for (const auto& r : emis->EmisRecords()) in.Emis.push_back(*r);
  Worker worker(config, ground, CTMDataFile(), m);
  IOData out;
  ASSERT_THAT(worker.Calculate(in, out), IsOk());

  for (std::string_view s : kSRSpecies) {
    const std::vector<double>& a = steady.at(std::string(s));
    const std::vector<double>& b = out.Output.at(std::string(s));
    ASSERT_EQ(a.size(), ground.size()) << s;
    ASSERT_EQ(b.size(), ground.size()) << s;
    int differing = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!sameBits(a[i], b[i])) {
        if (++differing <= 5) ADD_FAILURE() << s << " cell " << i << ": " << a[i] << " " << b[i];
      }
    }
    EXPECT_EQ(differing, 0) << s;
  }
  // Something was carried: the source's cell holds primary PM2.5.
  double total = 0;
  for (double v : steady.at("PrimaryPM25")) total += v;
  EXPECT_GT(total, 0);
}

}  // namespace
}  // namespace tovra::tovrautil
