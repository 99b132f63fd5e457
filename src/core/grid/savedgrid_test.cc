/*
 * Checks that a grid written by the Save step comes back the same through Load, and that damaged
 * or mismatched files are refused. All tests but the one with the stored file start from
 * SavedFixture, which builds and refines one grid, fills it with recognisable values and keeps
 * both the domain and its saved bytes. The load() helper runs those bytes, or an altered copy,
 * into a domain the test owns. Where a test needs a file that Save would not produce, it patches
 * the bytes or edits the cells from readSavedGrid and writes them with writeSavedGrid.
 */
#include "core/grid/savedgrid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/testing/matchers.h"
#include "core/grid/codec.h"
#include "core/grid/vargrid.h"
#include "core/testing/griddata.h"

using ::tovra::matchers::IsOk;
using ::tovra::matchers::StatusIs;

namespace tovra {
namespace {

using testing::describeGrid;
using testing::Example;
using ::testing::HasSubstr;
using testing::RecordingMechanism;

// A refined grid of the example, built once.
struct SavedFixture {
  // Declared before d because the steps kept in d.InitFuncs hold a reference to m, and members are
  // destroyed in reverse order.
  RecordingMechanism m;
  Tovra d;
  std::string bytes;
  SavedFixture() {
    Example& ex = Example::Default();
    // Three levels: nx by ny base cells, each of which can be split 2 by 2 twice, so one base cell
    // gives at most 16 cells per layer. The values are written through the reference to the
    // example, whose config the tests later pass to load().
    ex.config.Xnests = {ex.dom.nx, 2, 2};
    ex.config.Ynests = {ex.dom.ny, 2, 2};
    const GridInputs in(ex.config, ex.data, ex.popmort);
    d.InitFuncs.push_back(RegularGrid(in, nullptr, m));
    // The rule keeps a pointer to ex.config rather than a copy, so the config must stay alive
    // until Init has run. RegularGrid has to come before MutateGrid, which splits cells that
    // already exist and looks up the population column in the index map RegularGrid stores in the
    // domain.
    auto rule = PopulationMutator(ex.config, ex.popmort.popIndices);
    d.InitFuncs.push_back(MutateGrid(in, *rule, nullptr, m, nullptr));
    Status s = d.Init();
    EXPECT_THAT(s, IsOk());
    // The counter runs on across cells, so no two concentrations in the grid are equal: with n
    // species, cell k holds k*n+1 to k*n+n. Cells or species put back in the wrong place would
    // therefore differ in value.
    int i = 0;
    for (Cell* c : d.Cells()) {
      for (double& v : c->Cf) v = ++i;
      c->Ci = c->Cf;
      c->EmisFlux.assign(5, 0.5);
    }
    std::ostringstream out;
    // Save(out) only makes the step; the second call runs it on d.
    Status saved = Save(out)(d);
    EXPECT_THAT(saved, IsOk());
    bytes = out.str();
  }
  static SavedFixture& Get() {
    // Built on the first call and then shared by the tests of the process, which must only read
    // it.
    static SavedFixture f;
    return f;
  }
};

Status load(Tovra& d, const std::string& bytes, const VarGridConfig& cfg,
            const Emissions* emis = nullptr) {
  // Static, so the mechanism outlives any domain loaded here. The stream needs to live only for
  // the call, since the step runs before load returns.
  static RecordingMechanism m;
  std::istringstream in(bytes);
  return Load(in, cfg, emis, m)(d);
}

TEST(SavedGridTest, SaveThenLoadGivesTheSameCellsAndNeighbours) {
  SavedFixture& f = SavedFixture::Get();
  Tovra d;
  Status s = load(d, f.bytes, Example::Default().config);
  ASSERT_THAT(s, IsOk());
  // Guards against a trivial pass: a grid that was never refined or came out nearly empty would
  // also equal itself.
  EXPECT_GT(d.cells.len(), 300u);
  // Comparing inside EXPECT_TRUE keeps a failure from printing both full descriptions.
  EXPECT_TRUE(describeGrid(d) == describeGrid(f.d));
  EXPECT_EQ(d.popIndices, f.d.popIndices);
  EXPECT_EQ(d.mortIndices, f.d.mortIndices);
  // The file has no layer count of its own; it follows from the highest Layer among the cells,
  // here 2.
  EXPECT_EQ(d.nlayers, 3);
  // Without emissions each cell keeps its saved flux.
  EXPECT_EQ(d.Cells()[7]->EmisFlux, std::vector<double>(5, 0.5));
}

TEST(SavedGridTest, WebMercatorPolygonsAreMadeUnlessTheFileHoldsOthers) {
  // Cells keep no Web Mercator polygon that the grid's projection gives
  // back: building and loading drop it, saving makes it again.
  SavedFixture& f = SavedFixture::Get();
  for (const Cell* c : f.d.Cells()) ASSERT_TRUE(c->WebMapDerived() && c->WebMapGeom.empty());
  auto made = f.d.WebMapPolygon(*f.d.Cells()[3]);
  ASSERT_THAT(made, IsOk());
  ASSERT_EQ(made->size(), 1u);
  // A shift of more than one unit shows that the polygon was really projected and is not the
  // cell's own grid polygon handed back.
  EXPECT_GT(std::abs(made->front().front().X - f.d.Cells()[3]->Polygonal.front().front().X), 1);

  // A file whose polygon of one cell is not the transform's keeps that one,
  // and the grid saves back to the same bytes.
  std::istringstream in(f.bytes);
  // Cells read this way have not entered a domain, so they still carry the polygons from the file
  // and one can be altered.
  auto cells = readSavedGrid(in);
  ASSERT_THAT(cells, IsOk());
  ASSERT_TRUE((*cells)[3]->WebMapGeom.front().front() == made->front().front());
  (*cells)[3]->WebMapGeom.front().front().X += 1;
  // The pointers are borrowed: cells keeps ownership and must outlive the write.
  std::vector<Cell*> ptrs;
  for (auto& c : *cells) ptrs.push_back(c.get());
  std::ostringstream foreign;
  ASSERT_THAT(writeSavedGrid(foreign, ptrs), IsOk());
  Tovra d;
  ASSERT_THAT(load(d, foreign.str(), Example::Default().config), IsOk());
  size_t kept = 0;
  for (const Cell* c : d.Cells()) kept += c->WebMapDerived() ? 0 : 1;
  // Exactly one polygon may be kept. A higher count would mean that the projection no longer
  // reproduces the saved coordinates and that cells hold on to polygons they could derive.
  EXPECT_EQ(kept, 1u);
  EXPECT_FALSE(d.Cells()[3]->WebMapDerived());
  std::ostringstream back;
  ASSERT_THAT(Save(back)(d), IsOk());
  EXPECT_TRUE(back.str() == foreign.str());
}

// A mechanism of n species that does nothing, for loading saved grids.
class SizedMechanism final : public Mechanism {
 public:
  explicit SizedMechanism(int n) : n_(n) {}
  Status AddEmisFlux(Cell&, std::string_view, double) const override { return Status(); }
  CellManipulator Chemistry() const override {
    return [](Cell&, double) {};
  }
  Result<CellManipulator> DryDep(std::string_view) const override { return Error("none"); }
  // Has to equal the number of concentrations in each loaded cell, or the load is refused;
  // Species() returns a list of the same length.
  int Len() const override { return n_; }
  std::vector<std::string> Species() const override {
    return std::vector<std::string>(static_cast<size_t>(n_), "s");
  }
  Result<std::string> Units(std::string_view) const override { return std::string(""); }
  Result<double> Value(const Cell&, std::string_view) const override { return 0.0; }
  Result<CellManipulator> WetDep(std::string_view) const override { return Error("none"); }

 private:
  int n_;
};

// A grid written by the grid command of an earlier build (before the cells
// moved into the domain's store) loads, keeps its cells, and saves back to
// the same bytes.
TEST(SavedGridTest, AGridSavedByAnEarlierBuildLoadsAndSavesUnchanged) {
  // TOVRA_SOURCE_DIR must be a string literal, as it is joined to the path at compile time. Binary
  // mode prevents line-end translation, which would spoil the byte comparison at the end.
  std::ifstream file(TOVRA_SOURCE_DIR "/src/core/grid/testdata/savedgrid-1.3.0.gob",
                     std::ios::binary);
  ASSERT_TRUE(file.good());
  std::ostringstream old;
  old << file.rdbuf();
  std::istringstream in(old.str());
  auto cells = readSavedGrid(in);
  ASSERT_THAT(cells, IsOk());
  ASSERT_GT(cells->size(), 50u);
  const Cell& first = *cells->front();
  // The grid command's default census and mortality columns.
  VarGridConfig cfg = Example::Default().config;
  cfg.CensusPopColumns = {"TotalPop", "WhiteNoLat", "Black", "Native", "Asian", "Latino"};
  cfg.MortalityRateColumns = {{"AllCause", "TotalPop"}, {"WhNoLMort", "WhiteNoLat"},
                              {"BlackMort", "Black"},   {"NativeMort", "Native"},
                              {"AsianMort", "Asian"},   {"LatinoMort", "Latino"}};
  ASSERT_EQ(first.PopData.size(), cfg.CensusPopColumns.size());
  // The species count is taken from the file itself, so the test does not depend on a particular
  // mechanism.
  SizedMechanism m(static_cast<int>(first.Ci.size()));
  Tovra d;
  std::istringstream again(old.str());
  ASSERT_THAT(Load(again, cfg, nullptr, m)(d), IsOk());
  ASSERT_EQ(d.cells.len(), cells->size());
  for (size_t i = 0; i < cells->size(); ++i) {
    const Cell& a = *d.cells[i];
    const Cell& b = *(*cells)[i];
    // Exact equality without a tolerance, because loading must copy the stored numbers and not
    // recompute them.
    ASSERT_TRUE(a.Ci == std::vector<double>(b.Ci) && a.Cf == std::vector<double>(b.Cf) &&
                a.EmisFlux == std::vector<double>(b.EmisFlux) && a.Dz == b.Dz && a.UAvg == b.UAvg &&
                a.PopData == b.PopData)
        << i;
  }
  // Lists of zeros share one row: the population above the ground, the
  // baseline of the boundary cells.
  size_t shared = 0;
  for (size_t i = 0; i < d.cells.len(); ++i) {
    const Cell& c = *d.cells[i];
    if (c.Layer > 0) {
      EXPECT_TRUE(c.PopData.sharesZeros() && c.MortData.sharesZeros()) << i;
      ++shared;
    }
  }
  // Without a cell above the ground the loop would have checked nothing.
  EXPECT_GT(shared, 0u);
  ASSERT_GT(d.topBoundary.len(), 0u);
  EXPECT_TRUE(d.topBoundary[0]->CBaseline.sharesZeros());
  // Neighbour lists are not in the file, so a link here proves that loading rebuilt them.
  EXPECT_GT(d.Cells()[0]->west.len() + d.Cells()[0]->east.len(), 0u);
  std::ostringstream out;
  ASSERT_THAT(Save(out)(d), IsOk());
  EXPECT_TRUE(out.str() == old.str());
}

TEST(SavedGridTest, LoadingWithEmissionsReplacesEveryFlux) {
  SavedFixture& f = SavedFixture::Get();
  Example& ex = Example::Default();
  // Points, polygons and stacks (every kind but lines).
  auto emis =
      ReadEmissionShapefiles(*ex.gridSR, "ug/s", nullptr, {ex.emisPaths[0], ex.emisPaths[2]});
  ASSERT_THAT(emis, IsOk());
  Tovra d;
  ASSERT_THAT(load(d, f.bytes, ex.config, &*emis), IsOk());
  double voc = 0, want = 0;
  // Flux is stored per unit of volume, so multiplying by the volume gives back the emitted amount.
  // The sum matches the records only if no emission is lost or counted twice and none of the saved
  // 0.5 fluxes remains; the tolerance covers rounding from splitting records over cells.
  for (const Cell* c : d.Cells()) voc += c->EmisFlux[0] * c->Volume;
  for (const auto& r : emis->EmisRecords()) want += r->VOC;
  EXPECT_NEAR(voc, want, 1e-9 * want);
}

TEST(SavedGridTest, RefusesEmptyDomainsOtherVersionsAndMismatchedColumns) {
  Tovra empty;
  std::ostringstream out;
  Status s = Save(out)(empty);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "tovra.Tovra.Save: no grid cells to save");
  // The refusal has to come before the first byte is written.
  EXPECT_TRUE(out.str().empty());

  SavedFixture& f = SavedFixture::Get();
  Example& ex = Example::Default();
  for (std::string version : {"", "1.2.0", "1.3.1"}) {
    std::ostringstream o;
    ByteWriter w(o);
    w.text(version);
    // The saved text starts with an 8-byte length and the 5 characters of "1.3.0"; skipping these
    // 13 bytes puts the new version in front of an otherwise valid file.
    std::string bytes = o.str() + f.bytes.substr(8 + 5);
    Tovra d;
    s = load(d, bytes, ex.config);
    EXPECT_THAT(s, StatusIs(ErrorCode::kUnimplemented,
                            "Tovra variable grid data version " + version +
                                " is not compatible with the required version 1.3.0"));
    EXPECT_EQ(d.cells.len(), 0u);
  }
  // A corrupt version text is shown escaped and cut, not as raw bytes.
  {
    std::ostringstream o;
    ByteWriter w(o);
    // The explicit length 9 keeps the bytes after the embedded zero, where a plain literal would
    // end: five for "1.3.0" and four unprintable ones.
    w.text(std::string("1.3.0\0\x09\n\xff", 9) + std::string(100, 'x'));
    Tovra d;
    s = load(d, o.str() + f.bytes.substr(8 + 5), ex.config);
    ASSERT_FALSE(s.ok());
    // The cut counts bytes before escaping: 9 + 55 = 64 are shown, although the four escapes make
    // the printed text 76 characters long.
    EXPECT_EQ(s.error().message(), "Tovra variable grid data version \"1.3.0\\x00\\x09\\x0a\\xff" +
                                       std::string(55, 'x') +
                                       "\" is not compatible with the required version 1.3.0");
  }

  VarGridConfig fewer = ex.config;
  fewer.CensusPopColumns.pop_back();
  // Used for both loads below, which works because the first refusal leaves it empty.
  Tovra d;
  s = load(d, f.bytes, fewer);
  EXPECT_THAT(s, StatusIs(ErrorCode::kCorrupt,
                          HasSubstr("tovra.Tovra.Load: cell 0 has 3 population values but "
                                    "VarGrid.CensusPopColumns lists 2 columns")));
  EXPECT_EQ(d.cells.len(), 0u);
  VarGridConfig moreRates = ex.config;
  // The census columns are complete in this copy, so the population check passes and the mortality
  // check is the one that fails.
  moreRates.MortalityRateColumns["Zeta"] = "TotalPop";
  s = load(d, f.bytes, moreRates);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(),
              HasSubstr("mortality rates but VarGrid.MortalityRateColumns lists 3 columns"));
}

TEST(SavedGridTest, TruncatedAndForeignFilesAreErrors) {
  SavedFixture& f = SavedFixture::Get();
  const VarGridConfig& cfg = Example::Default().config;
  const std::string& full = f.bytes;
  // Tries about 211 cut points, starting with the empty file and stopping short of the full
  // length. For 21100 bytes the step is 100 and the cuts are 0, 100, up to 21000.
  for (size_t n = 0; n < full.size(); n += std::max<size_t>(1, full.size() / 211)) {
    Tovra d;
    Status s = load(d, full.substr(0, n), cfg);
    ASSERT_FALSE(s.ok()) << n;
    EXPECT_THAT(s.error().message(), HasSubstr("tovra.Tovra.Load: ")) << n;
  }
  // Huge lengths in a foreign file never turn into allocations.
  const std::string foreign[] = {std::string(64, '\xff'), "not a grid at all, just text........",
                                 std::string("\x05\0\0\0\0\0\0\0"
                                             "1.3.0",
                                             13) +
                                     std::string(8, '\x7f')};
  // The first two are refused at the version, where their opening 8 bytes read as an enormous
  // length. The third has the right version and fails on the number after it.
  for (const std::string& b : foreign) {
    Tovra d;
    Status s = load(d, b, cfg);
    ASSERT_FALSE(s.ok());
  }
  // A layer number no grid of this many cells has (found by the fuzzer: the
  // domain's layer count overflowed, and per-layer tables would be sized by
  // it).
  {
    std::istringstream in(full);
    auto cells = readSavedGrid(in);
    ASSERT_TRUE(cells.ok());
    const size_t n = cells->size();
    // Only the last cell is bad, so a load that inserted cells while checking them would leave the
    // earlier ones in the domain; the length check below rules that out.
    cells->back()->Layer = 2147483647;
    std::vector<Cell*> ptrs;
    for (auto& c : *cells) ptrs.push_back(c.get());
    std::ostringstream out;
    ASSERT_TRUE(writeSavedGrid(out, ptrs).ok());
    Tovra d;
    Status s = load(d, out.str(), cfg);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "tovra.Tovra.Load: cell " + std::to_string(n - 1) +
                                       " has the layer 2147483647 but the file holds only " +
                                       std::to_string(n) + " cells");
    EXPECT_EQ(d.cells.len(), 0u);
  }
  // A cell count larger than the file can hold.
  std::string big = full;
  // This is the last field name in the schema; one byte for its kind follows, then the 8-byte cell
  // count. The search finds the schema entry because the schema precedes the cell data.
  const size_t countAt =
      full.find("AboveDensityThreshold") + std::string("AboveDensityThreshold").size() + 1;
  for (size_t i = 0; i < 8; ++i) big[countAt + i] = '\x7f';
  Tovra d;
  Status s = load(d, big, cfg);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), HasSubstr("does not fit in the"));
}

}  // namespace
}  // namespace tovra
