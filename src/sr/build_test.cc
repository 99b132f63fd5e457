// SR builds with stand-in model runs: the file's layout, the order rows are
// written in, ranges of rows, completing and refusing existing files, and
// every way a build can fail.

#include "sr/build.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "base/log.h"
#include "base/tempname.h"
#include "base/testing/matchers.h"
#include "cdf/cdf.h"
#include "science/chem/simplechem/simplechem.h"
#include "sr/testing/sr_test_util.h"

namespace tovra::sr {
namespace {

using ::testing::Not;
using ::tovra::matchers::IsOk;

namespace fs = std::filesystem;
using matchers::IsOk;
using matchers::StatusIs;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Slurp;
using testing::StubCalculator;
using testing::StubValue;

// One mechanism serves both the grid and the SR object of a test, so cells and build agree on the
// chemistry.
const simplechem::Mechanism kMech;

// Gives each test a scratch directory named after it and sends the log to a file there, so that
// tests can assert on log text as well as on the built file.
class BuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::ScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    log_ = std::fopen((dir_ / "log").c_str(), "w");
    base::SetLogOutputs({log_});
  }
  void TearDown() override {
    // The log lets go of the file before it is closed; a line logged after fclose would go to a
    // dead stream.
    base::SetLogOutputs({});
    std::fclose(log_);
    fs::remove_all(dir_);
  }
  std::string Log() {
    // Flushed first, because the file is read back by path while the stream is still open and may
    // hold buffered lines.
    base::FlushLog();
    return Slurp((dir_ / "log").string());
  }
  // A builder over the small grid whose runs are the stub's.
  std::unique_ptr<SR> Builder(StubCalculator** stub = nullptr, int nz = 4,
                              int refineLayers = 1000) {
    auto s = std::make_unique<SR>(testing::SmallGrid(kMech, nz, refineLayers), kMech);
    auto calc = std::make_unique<StubCalculator>(kGround);
    // The address is taken before ownership moves into the runner. Tests use it to arm the stub's
    // replies and count its calls, so the builder must outlive that use.
    if (stub) *stub = calc.get();
    s->SetRunner(LocalRunner(std::move(calc)));
    return s;
  }
  std::string Path(const std::string& name) { return (dir_ / name).string(); }

  // Ground-level cells of the small grid (3 × 2 coarse, one split 2 × 2).
  static constexpr int kGround = 9;
  fs::path dir_;
  std::FILE* log_ = nullptr;
};

// A matrix row as the file holds it.
std::vector<float> Row(const cdf::File& f, std::string_view p, int64_t layer, int64_t src) {
  // The matrix dimensions are layer, source and receptor, so entry 2 is the number of receptors.
  const int64_t n = f.GetHeader().Lengths(p)[2];
  // Both corners belong to the range: with 9 receptors the read runs from receptor 0 to 8 of one
  // source.
  auto r = f.Reader(p, {layer, src, 0}, {layer, src, n - 1});
  EXPECT_THAT(r, IsOk());
  std::vector<float> v(static_cast<size_t>(n));
  EXPECT_THAT(r->Read(std::span<float>(v)), IsOk());
  return v;
}

// The values the stub gives for product k of a row, narrowed to float as the matrices store them,
// so that tests can compare whole rows for equality.
std::vector<float> StubRow(int row, int k, int n) {
  std::vector<float> v;
  for (int r = 0; r < n; ++r) v.push_back(static_cast<float>(StubValue(row, k, r)));
  return v;
}

// Returns what cmd writes to standard output. The exit status is not looked at, so a command that
// cannot run shows up as text that does not match.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Builds two of four layers and inspects the file twice, through ncdump and through the project's
// own reader, so that a header only one of them understands is noticed.
TEST_F(BuildTest, NewFileHoldsTheLayoutTheCellsAndEveryRowOfTheListedLayers) {
  auto s = Builder();
  const std::vector<Cell*> cells = s->Domain().Cells();
  // Four layers of 9 cells each; grid-wide row numbers therefore run from 0 to 35.
  ASSERT_EQ(cells.size(), 36u);
  ASSERT_THAT(s->Run(Path("m.ncf"), {0, 2}, 0, -1), IsOk());

  // libnetcdf reads the header as it is meant.
  const std::string header = Shell("ncdump -h " + Path("m.ncf"));
  // The layer dimension counts only the 2 listed layers, while allcells spans all 36 cells of the
  // grid, because the cell variables also describe layers that were not run.
  EXPECT_THAT(header, HasSubstr("layer = 2 ;\n\tsource = 9 ;\n\treceptor = 9 ;\n\t"
                                "allcells = 36 ;\n\tlayers = 2 ;"));
  EXPECT_THAT(header, HasSubstr("int layers(layers) ;\n\t\tlayers:description = \"Layer indices "
                                "for which the SR calculation was performed\" ;"));
  EXPECT_THAT(header, HasSubstr("float pNH4(layer, source, receptor) ;\n\t\tpNH4:description = "
                                "\"pNH4 source-receptor relationships\" ;\n\t\tpNH4:units = "
                                "\"μg m-3 concentration at receptor location per μg s-1 "
                                "emissions at source location\" ;"));
  EXPECT_THAT(header, HasSubstr("double Dz(allcells) ;"));
  EXPECT_THAT(header, HasSubstr("double BaselineTotalPM25(allcells) ;"));
  EXPECT_THAT(header, HasSubstr("double W(allcells) ;\n\t\tW:description = \"W grid cell edge\""));
  // The name pNH4 belongs to the matrix, so the cell variable of that name has to be left out.
  EXPECT_THAT(header, ::testing::Not(HasSubstr("double pNH4(allcells)")));
  EXPECT_EQ(Shell("ncdump -k " + Path("m.ncf")), "classic\n");

  auto in = cdf::PosixFile::Open(Path("m.ncf"));
  ASSERT_THAT(in, IsOk());
  auto f = cdf::Open(**in);
  ASSERT_THAT(f, IsOk());
  // Variables in header order: layers, matrices, cell variables, edges.
  const std::vector<std::string> vars = f->GetHeader().Variables();
  // The five matrices come in the order of kProducts, whose index is the k of StubRow: SOA is 0,
  // pNH4 is 2, pNO3 is 4.
  EXPECT_THAT(std::vector<std::string>(vars.begin(), vars.begin() + 6),
              ElementsAre("layers", "SOA", "PrimaryPM25", "pNH4", "pSO4", "pNO3"));
  EXPECT_THAT(std::vector<std::string>(vars.end() - 4, vars.end()),
              ElementsAre("N", "S", "E", "W"));
  EXPECT_THAT(ReadFullVar64(*f, "layers"), matchers::IsOkAndHolds(ElementsAre(0, 2)));
  auto dz = ReadFullVar64(*f, "Dz");
  auto n = ReadFullVar64(*f, "N"), w = ReadFullVar64(*f, "W");
  ASSERT_THAT(dz, IsOk());
  for (size_t i = 0; i < cells.size(); ++i) {
    // Compared exactly: these variables are stored as double, so nothing is rounded on the way to
    // the file.
    EXPECT_EQ((*dz)[i], cells[i]->Dz);
    EXPECT_EQ((*n)[i], cells[i]->GetBounds().Max.Y);
    EXPECT_EQ((*w)[i], cells[i]->GetBounds().Min.X);
  }
  // Layer 2 starts at row 18: its cell of row 18 + s is source s at layer
  // position 1.
  for (int k = 0; k < 5; ++k) {
    // Sources 0 and 8 are the first and last of a layer, where a wrong offset would show.
    for (int src : {0, 8}) {
      EXPECT_EQ(Row(*f, kProducts[k], 0, src), StubRow(src, k, kGround));
      EXPECT_EQ(Row(*f, kProducts[k], 1, src), StubRow(18 + src, k, kGround));
    }
  }
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("creating output file\n"));
  EXPECT_THAT(log, HasSubstr("Sending row=18, layer=2\n"));
  EXPECT_THAT(log, HasSubstr("Finished writing results for row=26, layer=2\n"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("row=9,")));  // layer 1 is not listed
  // rfind with position 0 finds the prefix only at the start of a name, so npos for every entry
  // means that no temporary file stayed beside the output.
  for (const auto& e : fs::directory_iterator(fs::path(Path("m.ncf")).parent_path())) {
    EXPECT_EQ(e.path().filename().string().rfind(base::kTempPrefix, 0), std::string::npos)
        << e.path();
  }
}

TEST_F(BuildTest, RepliesArrivingOutOfOrderAreWrittenInIssuingOrder) {
  auto s = std::make_unique<SR>(testing::SmallGrid(kMech), kMech);
  // Room for 1000 replies is more than the 36 rows need, so a full queue never holds back the
  // issuing thread here.
  auto runner =
      std::make_unique<testing::ShuffledRunner>(kGround, 1000, std::chrono::milliseconds(15));
  testing::ShuffledRunner* r = runner.get();
  s->SetRunner(std::move(runner));
  ASSERT_THAT(s->Run(Path("m.ncf"), {0, 1, 2, 3}, 0, -1), IsOk());
  const std::vector<int> done = r->Completed();
  ASSERT_EQ(done.size(), 36u);
  // Checks the test itself: had the runs finished in order, the order of the written rows below
  // would prove nothing.
  EXPECT_FALSE(std::is_sorted(done.begin(), done.end()));
  // The writer's lines follow the rows.
  const std::string log = Log();
  size_t at = 0;
  for (int row = 0; row < 36; ++row) {
    // The comma ends the number; without it the search for row=1 would also accept row=10.
    const size_t next = log.find("Finished writing results for row=" + std::to_string(row) + ",");
    ASSERT_NE(next, std::string::npos) << row;
    // Each line has to stand later in the log than the one for the row before it.
    EXPECT_GT(next, at) << row;
    at = next;
  }
  auto in = cdf::PosixFile::Open(Path("m.ncf"));
  auto f = cdf::Open(**in);
  // Row 32 is source 5 of layer 3, since 3 × 9 + 5 = 32.
  EXPECT_EQ(Row(*f, "pSO4", 3, 5), StubRow(27 + 5, 3, kGround));
}

// A range is half open and counts grid-wide rows. The test fixes what the unwritten rows hold and
// that a file built in pieces equals one built in a single run.
TEST_F(BuildTest, RangesLeaveOtherRowsZeroAndASecondRunCompletesTheFile) {
  ASSERT_THAT(Builder()->Run(Path("whole.ncf"), {0, 1}, 0, -1), IsOk());
  // end beyond the cell count means through the last cell.
  ASSERT_THAT(Builder()->Run(Path("big.ncf"), {0, 1}, 0, 1000), IsOk());
  EXPECT_EQ(Slurp(Path("big.ncf")), Slurp(Path("whole.ncf")));

  StubCalculator* stub = nullptr;
  auto part = Builder(&stub);
  // Rows 4 to 11 are sources 4 to 8 of layer 0 and 0 to 2 of layer 1, which makes 5 + 3 = 8 runs.
  ASSERT_THAT(part->Run(Path("part.ncf"), {0, 1}, 4, 12), IsOk());
  EXPECT_EQ(stub->calls, 8);
  {
    auto in = cdf::PosixFile::Open(Path("part.ncf"));
    auto f = cdf::Open(**in);
    // Row 3 lies just before the range and row 12 (layer 1, source 3) just after it; both read as
    // zeros.
    EXPECT_EQ(Row(*f, "SOA", 0, 3), std::vector<float>(kGround, 0));
    EXPECT_EQ(Row(*f, "SOA", 0, 4), StubRow(4, 0, kGround));
    EXPECT_EQ(Row(*f, "SOA", 1, 2), StubRow(11, 0, kGround));  // row 11 = layer 1, source 2
    EXPECT_EQ(Row(*f, "SOA", 1, 3), std::vector<float>(kGround, 0));
  }
  // The gaps are filled on both sides of the finished range. Comparing bytes then shows that
  // nothing in the file depends on how many runs produced it.
  ASSERT_THAT(Builder()->Run(Path("part.ncf"), {0, 1}, 0, 4), IsOk());
  ASSERT_THAT(Builder()->Run(Path("part.ncf"), {0, 1}, 12, -1), IsOk());
  EXPECT_EQ(Slurp(Path("part.ncf")), Slurp(Path("whole.ncf")));
  EXPECT_THAT(Log(), HasSubstr("opening existing output file\n"));
}

TEST_F(BuildTest, AFileOfAnotherGridOrLayerListIsRefusedUntouched) {
  // Only rows 0 to 4 are built, so the refusals below concern a file that a matching build could
  // still complete.
  ASSERT_THAT(Builder()->Run(Path("m.ncf"), {0, 2}, 0, 5), IsOk());
  const std::string before = Slurp(Path("m.ncf"));
  struct Case {
    std::vector<int> layers;
    // Coarse cells in the x direction. With 4 the ground level has 4 × 2 = 8 coarse cells, one of
    // them split in four, so 7 + 4 = 11 sources against the file's 9.
    int nx;
    std::string want;
  } cases[] = {
      {{0, 3}, 3, "its layers are [0 2], this build's [0 3]"},
      {{0}, 3, "its dimension \"layer\" has length 2, this build 1"},
      {{0, 2}, 4, "its dimension \"source\" has length 9, this build 11"},
  };
  for (const Case& c : cases) {
    auto s = std::make_unique<SR>(testing::SmallGrid(kMech, 4, 1000, c.nx), kMech);
    auto stub = std::make_unique<StubCalculator>(kGround);
    StubCalculator* calc = stub.get();
    s->SetRunner(LocalRunner(std::move(stub)));
    // CheckOutput gives the same reason on its own, before a build is started; Run adds the path
    // and a general sentence in front of it.
    EXPECT_THAT(s->CheckOutput(Path("m.ncf"), c.layers),
                StatusIs(ErrorCode::kInvalidArgument, HasSubstr(c.want)));
    EXPECT_THAT(s->Run(Path("m.ncf"), c.layers, 0, -1),
                StatusIs(ErrorCode::kInvalidArgument,
                         HasSubstr(Path("m.ncf") +
                                   " was built for another grid or layer list: " + c.want)));
    // The refusal comes before the first model run.
    EXPECT_EQ(calc->calls, 0);
  }
  // The same number of cells, one edge moved.
  auto d = testing::SmallGrid(kMech);
  // Cell 29 is the third cell of layer 3, whose rows start at 27. The file holds the edges of all
  // cells, so a change outside the listed layers is noticed too.
  Cell* c = d->Cells()[29];  // layer 3, not listed
  const geom::Bounds b = c->GetBounds();
  // The cell leaves the grid while its shape changes and goes back in afterwards; the message
  // below shows that it keeps index 29.
  std::unique_ptr<Cell> owned = d->RemoveCell(c);
  // Only Max.Y changes, which the file stores as N, so the N edge is the one that differs.
  owned->Polygonal = testgrid::Rect(b.Min.X, b.Min.Y, b.Max.X, b.Max.Y - 1);
  d->InsertCell(std::move(owned), kMech);
  SR moved(std::move(d), kMech);
  moved.SetRunner(LocalRunner(std::make_unique<StubCalculator>(kGround)));
  EXPECT_THAT(moved.Run(Path("m.ncf"), {0, 2}, 0, -1),
              StatusIs(ErrorCode::kInvalidArgument, HasSubstr("the N edge of cell 29 is")));
  // Compared after all the refusals, so none of them may have changed a byte.
  EXPECT_EQ(Slurp(Path("m.ncf")), before);
}

TEST_F(BuildTest, LayerListsThatCannotMakeAMatrixAreRefusedBeforeAnyFile) {
  struct Case {
    std::vector<int> layers;
    std::string want;
  } cases[] = {
      {{}, "sr: the layer list is empty"},
      {{2, 0}, "sr: the layer list [2 0] is not strictly increasing"},
      {{0, 0}, "sr: the layer list [0 0] is not strictly increasing"},
      {{0, 4}, "sr: layer 4 is not a layer of the grid, which has layers 0 to 3"},
      {{-1, 0}, "sr: layer -1 is not a layer of the grid"},
      // Layers 2 and 3 keep the coarse cells.
      {{0, 2}, "sr: number of layer cells don't match: 9!=6"},
      {{2, 3}, "sr: the listed layers have 6 cells each and the ground level 9"},
  };
  for (const Case& c : cases) {
    StubCalculator* stub = nullptr;
    // With refinement limited to the first two layers, layers 0 and 1 have 9 cells and layers 2
    // and 3 have 6. The last two cases depend on this; the earlier ones are refused for the list
    // alone.
    auto s = Builder(&stub, 4, 2);
    EXPECT_THAT(s->Run(Path("m.ncf"), c.layers, 0, -1),
                StatusIs(ErrorCode::kInvalidArgument, HasSubstr(c.want)));
    // Not even an empty file may appear, or a later build with a correct list would take it for
    // existing output.
    EXPECT_FALSE(fs::exists(Path("m.ncf")));
    EXPECT_EQ(stub->calls, 0);
  }
}

TEST_F(BuildTest, BadRepliesAndFailedRunsStopTheBuildAndLeaveACompletableFile) {
  // An undisturbed build serves as the reference for each file that is completed below.
  ASSERT_THAT(Builder()->Run(Path("whole.ncf"), {0, 1}, 0, -1), IsOk());
  struct Case {
    std::string name;
    // Arms the stub to go wrong at row 6 and to behave normally for the other rows.
    std::function<void(StubCalculator&)> setup;
    std::string want;
  } cases[] = {
      {"short reply",
       [](StubCalculator& s) { s.length = [](int row) { return row == 6 ? 8 : 9; }; },
       "sr: the reply for row=6, layer=0 holds 8 values of SOA, not one per receptor (9)"},
      {"another row",
       [](StubCalculator& s) { s.echoRow = [](int row) { return row == 6 ? 7 : row; }; },
       "sr: the reply for row=6, layer=0 came back for row=7, layer=0"},
      {"failed run",
       [](StubCalculator& s) {
         // An empty string means that the run succeeds.
         s.fail = [](int row) { return row == 6 ? "Tovra: problem running simulation: x\n" : ""; };
       },
       "Tovra: problem running simulation: x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new file; otherwise Run would open the one completed by the case before.
    fs::remove(Path("m.ncf"));
    StubCalculator* stub = nullptr;
    auto s = Builder(&stub);
    c.setup(*stub);
    Status st = s->Run(Path("m.ncf"), {0, 1}, 0, -1);
    ASSERT_THAT(st, Not(IsOk()));
    EXPECT_THAT(st.error().message(), HasSubstr(c.want));
    // The build stopped within a run or two of the bad one.
    EXPECT_LE(stub->calls, 9);
    // Rows before it were written; a second run completes the file.
    {
      auto in = cdf::PosixFile::Open(Path("m.ncf"));
      auto f = cdf::Open(**in);
      EXPECT_EQ(Row(*f, "pNO3", 0, 5), StubRow(5, 4, kGround));
    }
    // Starting at 6 rather than 0 makes the comparison prove that rows 0 to 5 were already
    // complete.
    ASSERT_THAT(Builder()->Run(Path("m.ncf"), {0, 1}, 6, -1), IsOk());
    EXPECT_EQ(Slurp(Path("m.ncf")), Slurp(Path("whole.ncf")));
  }
}

TEST_F(BuildTest, AWriterFailureStopsIssuingEvenWhenTheQueueIsFull) {
  // Queue room for one reply: the issuing thread waits for room while the
  // writer meets the failed reply of row 1.
  auto s = std::make_unique<SR>(testing::SmallGrid(kMech), kMech);
  auto runner =
      std::make_unique<testing::ShuffledRunner>(kGround, 1, std::chrono::milliseconds(10));
  runner->fail = [](int row) { return row == 1 ? "calling Worker.Calculate: lost" : ""; };
  testing::ShuffledRunner* r = runner.get();
  s->SetRunner(std::move(runner));
  Status st = s->Run(Path("m.ncf"), {0, 1, 2, 3}, 0, -1);
  ASSERT_THAT(st, Not(IsOk()));
  EXPECT_THAT(st.error().message(), HasSubstr("SR simulation: calling Worker.Calculate: lost"));
  // Far fewer than the 36 rows: issuing stops soon after row 1 fails instead of running on to the
  // end.
  EXPECT_LT(r->Completed().size(), 8u);
  // Run shuts the runner down itself when the build fails.
  EXPECT_GE(r->Shutdowns(), 1);
  auto in = cdf::PosixFile::Open(Path("m.ncf"));
  auto f = cdf::Open(**in);
  // Row 0 came before the failed reply and is kept in the file.
  EXPECT_EQ(Row(*f, "pNH4", 0, 0), StubRow(0, 2, kGround));
}

TEST_F(BuildTest, AStopEndsTheBuildAfterTheRowsAlreadyIssued) {
  StubCalculator* stub = nullptr;
  auto s = Builder(&stub);
  // Counts how often the build asks whether to go on. It asks before each run, so three consents
  // let rows 0 to 2 start and the fourth question stops the build.
  int asked = 0;
  Status st = s->Run(Path("m.ncf"), {0}, 0, -1, [&]() -> Status {
    if (++asked > 3) return Error("tovra: run interrupted", ErrorCode::kCancelled);
    return Status();
  });
  EXPECT_THAT(st, StatusIs(ErrorCode::kCancelled));
  EXPECT_EQ(stub->calls, 3);
  auto in = cdf::PosixFile::Open(Path("m.ncf"));
  auto f = cdf::Open(**in);
  // Row 2 was the last one issued; it is written although the stop followed it.
  EXPECT_EQ(Row(*f, "pNH4", 0, 2), StubRow(2, 2, kGround));
}

TEST_F(BuildTest, ThePayloadIsAUnitPointSourceAtTheMiddleOfTheCell) {
  auto s = Builder();
  // Cell 12 is the fourth cell of layer 1, as that layer starts at row 9.
  const Cell& c = *s->Domain().Cells()[12];  // layer 1
  const IOData d = s->newRequestPayload(12, c);
  EXPECT_EQ(d.Row, 12);
  EXPECT_EQ(d.Layer, 1);
  ASSERT_EQ(d.Emis.size(), 1u);
  const EmisRecord& e = d.Emis[0];
  EXPECT_EQ(std::get<geom::Point>(e.Geom), c.Centroid());
  EXPECT_EQ(e.Height, c.LayerHeight + c.Dz / 2);
  // The literal checks the grid's own numbers, which the line above would accept even if
  // LayerHeight or Dz were wrong.
  EXPECT_EQ(e.Height, 175);
  // A rate of 1 for every pollutant makes the result a concentration per unit of emission, as the
  // units of the matrices say.
  for (double v : {e.VOC, e.NOx, e.NH3, e.SOx, e.PM25}) EXPECT_EQ(v, 1);
  for (double v : {e.Diam, e.Temp, e.Velocity}) EXPECT_EQ(v, 0);
}

}  // namespace
}  // namespace tovra::sr
