/*
 * Exercises extraction and geometry building end to end: small element lists become PBF files,
 * ExtractTag reads them into a Data, and the features are compared as short strings. The fixture
 * gives each test its own scratch directory and helpers that chain these steps. Its Features
 * helper also runs Class and Build over the same data, so a test that calls it checks that the two
 * agree as well. Expected pass counts depend on the order in which elements are listed, and
 * expected drop counts on which IDs are absent. Two tests run the osmium command-line tool
 * directly, one to write an uncompressed file and one as an independent count.
 */
#include "geom/encoding/osm/osm.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "geom/encoding/osm/pbf_test_util.h"

namespace tovra::osm {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::MakePbf;
using ::testing::StartsWith;
using testing::XmlNode;
using testing::XmlRelation;
using testing::XmlWay;

// A geometry in a few characters: its kind and point count, members of a
// collection in brackets.
std::string Describe(const geom::AnyGeom& g) {
  // A collection recurses into its members, so nesting shows as nested brackets: a collection
  // holding a collection of one MultiPoint prints as "Collection[Collection[MultiPoint:1]]".
  if (const geom::GeometryCollection* c = g.collection()) {
    std::string s = "Collection[";
    for (size_t k = 0; k < c->size(); ++k) s += (k ? " " : "") + Describe((*c)[k]);
    return s + "]";
  }
  // Indexed by the variant's index(), so the names must stay in the order of its alternatives.
  static const char* const names[] = {"Point",   "MultiPoint",   "LineString", "MultiLineString",
                                      "Polygon", "MultiPolygon", "Bounds"};
  // The count covers all parts and includes each ring's closing point: a square with a square hole
  // is "Polygon:10".
  return std::string(names[g.geom()->index()]) + ":" + std::to_string(geom::Len(g));
}

// Each feature as "<geometry> <name tag>".
std::vector<std::string> Describe(const std::vector<GeomTags>& features) {
  std::vector<std::string> out;
  for (const GeomTags& f : features) {
    // A feature without a name tag prints "-" and one without a geometry prints "none", so both
    // still take a place in the list and in the expected order.
    auto name = f.Tags.find("name");
    out.push_back((f.Geom ? Describe(*f.Geom) : "none") + " " +
                  (name == f.Tags.end() ? "-" : name->second));
  }
  return out;
}

// Positive for a counter-clockwise ring, negative for a clockwise one.
double SignedArea(const geom::Path& ring) { return geom::internal::signedarea(ring); }

// Keeps the files of a test in a directory made before it and removed after it, so fixed file
// names such as "f" do not clash between tests.
class OsmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the trailing X characters in place, so this must be a writable array and
    // not a pointer to a literal. The path is copied into dir_ before the array goes out of scope.
    char tmpl[] = "/tmp/tovra_osm_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns the extraction's result, error included, so that tests of bad input can look at the
  // message. The descriptor is closed before returning; callers go on to build geometries from the
  // Data without it.
  Result<Data> Extract(const std::string& path, const std::string& tag = "building",
                       std::vector<std::string> values = {"yes"}) {
    int fd = ::open(path.c_str(), O_RDONLY);
    // A failed open marks the test as failed but does not stop it here.
    EXPECT_GE(fd, 0) << path;
    Result<Data> d = ExtractTag(fd, tag, values);
    ::close(fd);
    return d;
  }

  // Class, which builds no way or node, agrees with Build slot by slot, in
  // its class and in what it counts as dropped.
  static void ExpectClassesOfBuild(const Data& d) {
    // The list keeps a reference to d, and the builders keep one to the list, so they must be
    // declared in this order and not outlive d.
    const FeatureList list(d);
    // Separate builders and separate counters keep the two ways of walking the slots independent
    // of each other.
    FeatureBuilder classes(list), builds(list);
    BuildStats cs, bs;
    for (size_t slot = 0; slot < list.size(); ++slot) {
      auto c = classes.Class(slot, &cs);
      auto g = builds.Build(slot, &bs);
      // ASSERT_TRUE returns from the function on failure, which is why this helper returns void.
      // It also guards the dereferences below.
      ASSERT_TRUE(c.ok() && g.ok()) << slot;
      // The outer optional is the slot's result: when it is empty the slot yields no feature, for
      // which Class must answer -1.
      EXPECT_EQ(*c, *g ? ClassOf(**g) : -1) << slot;
    }
    // The counters add up over the whole list, so these lines compare totals after the last slot.
    EXPECT_EQ(cs.missingMembers, bs.missingMembers);
    EXPECT_EQ(cs.shortLines, bs.shortLines);
    EXPECT_EQ(cs.shortRings, bs.shortRings);
    EXPECT_EQ(cs.cycles, bs.cycles);
    EXPECT_EQ(cs.repeats, bs.repeats);
    EXPECT_EQ(cs.emptyFeatures, bs.emptyFeatures);
  }

  // Extracts and builds; the test fails on an error.
  std::vector<GeomTags> Features(const std::string& elements, BuildStats* stats = nullptr,
                                 ExtractStats* estats = nullptr) {
    std::string pbf = MakePbf(dir_, "f", elements);
    Result<Data> d = Extract(pbf);
    EXPECT_TRUE(d.ok()) << d.error().message();
    // EXPECT_TRUE lets the function go on, so an error has to leave here before d is dereferenced.
    if (!d.ok()) return {};
    // Copied out because the Data is local to this function.
    if (estats) *estats = d->stats;
    // Only this call adds to the caller's counters; the comparison of Class and Build below uses
    // its own, so drops are not counted twice for the test.
    auto f = d->Geom(stats);
    EXPECT_TRUE(f.ok()) << f.error().message();
    if (f.ok()) ExpectClassesOfBuild(*d);
    return f.ok() ? std::move(*f) : std::vector<GeomTags>{};
  }

  std::string dir_;
};

// Nodes 1-4: the unit square, counter-clockwise.
std::string Square(long long first = 1, double x0 = 0, double y0 = 0, double size = 1) {
  // Emits nodes only, with IDs first to first + 3, starting at the lower left corner; the caller
  // adds the way. Squares in one file need starts at least four apart: Square(5, 1, 1) is nodes 5
  // to 8 at (1,1), (2,1), (2,2) and (1,2).
  return XmlNode(first, x0, y0) + XmlNode(first + 1, x0 + size, y0) +
         XmlNode(first + 2, x0 + size, y0 + size) + XmlNode(first + 3, x0, y0 + size);
}

TEST_F(OsmTest, WaysNodesAndTaggedVertices) {
  // Node 5 is both tagged and a vertex of way 11, node 7 has the key with another value, and way
  // 12 has no tag and is named by nothing.
  std::string xml = Square() + XmlNode(5, 2, 2, {"building=yes", "name=vertex"}) +
                    XmlNode(6, -96.5, 40.25, {"building=yes", "name=lone"}) +
                    XmlNode(7, 3, 3, {"building=no", "name=other"}) +
                    XmlWay(10, {1, 2, 3, 4, 1}, {"building=yes", "name=square"}) +
                    XmlWay(11, {5, 1}, {"building=yes", "name=line"}) + XmlWay(12, {1, 2});
  std::string pbf = MakePbf(dir_, "f", xml);
  auto d = Extract(pbf);
  ASSERT_TRUE(d.ok()) << d.error().message();
  // One pass for the ways and relations, one for the nodes: no relation is kept, so no way is left
  // to look for.
  EXPECT_EQ(d->stats.passes, 2);
  EXPECT_EQ(d->NodeCount(), 6u);  // 1-4 as dependents, 5 and 6 as wanted
  // Way 12 is not kept, although its nodes are.
  EXPECT_EQ(d->wayIDs.size(), 2u);
  EXPECT_TRUE(d->Relations.empty());
  // Nodes 1 to 5, each once, although node 1 is named twice by way 10 and again by way 11.
  EXPECT_EQ(d->dependentNodes.size(), 5u);
  EXPECT_EQ(d->NodeTags.size(), 2u);  // dependents keep no tags
  ASSERT_NE(d->FindNode(6), nullptr);
  // Exact comparison works because -965000000 / 1e7 is exactly -96.5, which a double can hold.
  EXPECT_EQ(d->FindNode(6)->Lon(), -96.5);
  EXPECT_EQ(d->stats.missingNodes + d->stats.missingWays + d->stats.missingRelations, 0);

  auto f = d->Geom();
  ASSERT_TRUE(f.ok());
  // Ways in ascending ID, then nodes; the tagged vertex yields no point.
  EXPECT_THAT(Describe(*f), ElementsAre("Polygon:5 square", "LineString:2 line", "Point:1 lone"));
  const auto& ring = std::get<geom::Polygon>(*(*f)[0].Geom->geom())[0];
  EXPECT_EQ(ring.front(), ring.back());
  EXPECT_EQ(ring[1], (geom::Point{1, 0}));
  EXPECT_EQ(std::get<geom::Point>(*(*f)[2].Geom->geom()), (geom::Point{-96.5, 40.25}));
  EXPECT_EQ((*f)[2].Tags.at("building"), "yes");
}

TEST_F(OsmTest, RelationsOfEveryKind) {
  // Both rings of relation 100 run the wrong way round on purpose, so building it has to reverse
  // each of them.
  std::string xml =
      // Outer square 0..4 clockwise, hole 1..2 counter-clockwise.
      XmlNode(1, 0, 0) + XmlNode(2, 0, 4) + XmlNode(3, 4, 4) + XmlNode(4, 4, 0) + Square(5, 1, 1) +
      Square(9, 10, 10) + XmlNode(13, 20, 20) + XmlNode(14, 21, 20) + XmlNode(15, 22, 21) +
      XmlWay(20, {1, 2, 3, 4, 1}) + XmlWay(21, {5, 6, 7, 8, 5}) + XmlWay(22, {13, 14}) +
      XmlWay(23, {14, 15}) + XmlWay(24, {9, 10, 11, 12, 9}) +
      XmlRelation(100, {"w20", "w21"}, {"building=yes", "name=holed"}) +
      XmlRelation(101, {"w22", "w23"}, {"building=yes", "name=lines"}) +
      XmlRelation(102, {"n13", "n14", "n15"}, {"building=yes", "name=points"}) +
      XmlRelation(103, {"n13", "w24"}, {"building=yes", "name=mixed"}) +
      XmlRelation(104, {"r105", "w22"}, {"building=yes", "name=nested"}) +
      XmlRelation(105, {"w24"}) + XmlRelation(106, {}, {"building=yes", "name=empty"});
  BuildStats stats;
  ExtractStats es;
  auto f = Features(xml, &stats, &es);
  // The first pass keeps the tagged relations and also 105, since it is listed after 104, which
  // names it. The ways come before the relations, so they need a second pass, and the nodes take
  // the third.
  EXPECT_EQ(es.passes, 3);
  // Relation 105 gives no feature of its own because 104 names it. Its single closed way makes it
  // a Polygon, which appears directly inside 104's collection.
  EXPECT_THAT(Describe(f), ElementsAre("Polygon:10 holed", "MultiLineString:4 lines",
                                       "MultiPoint:3 points", "Collection[Point:1 Polygon:5] mixed",
                                       "Collection[Polygon:5 LineString:2] nested"));
  EXPECT_EQ(stats.emptyFeatures, 1);

  // Outer ring counter-clockwise, hole clockwise; the area subtracts it.
  const geom::Polygon& p = std::get<geom::Polygon>(*f[0].Geom->geom());
  ASSERT_EQ(p.size(), 2u);
  EXPECT_GT(SignedArea(p[0]), 0);
  EXPECT_LT(SignedArea(p[1]), 0);
  // The outer square covers 4 x 4 = 16 and the hole 1 x 1, which leaves 15.
  EXPECT_DOUBLE_EQ(p.Area(), 15);
  EXPECT_EQ(std::get<geom::MultiPoint>(*f[2].Geom->geom())[2], (geom::Point{22, 21}));
}

TEST_F(OsmTest, RelationCyclesAreFollowedOnce) {
  std::string xml = Square(1) + Square(5, 2) + Square(9, 4) + XmlNode(13, 7, 7) +
                    XmlWay(30, {1, 2, 3, 4, 1}) + XmlWay(31, {5, 6, 7, 8, 5}) +
                    XmlWay(32, {9, 10, 11, 12, 9}) +
                    // Itself and a way.
                    XmlRelation(200, {"r200", "w30"}, {"building=yes", "name=self"}) +
                    // Two that name each other: one feature, from the smaller ID.
                    XmlRelation(201, {"r202", "w31"}, {"building=yes", "name=a"}) +
                    XmlRelation(202, {"r201", "w32"}, {"building=yes", "name=b"}) +
                    // A tagged relation above an untagged cycle.
                    XmlRelation(203, {"r204"}, {"building=yes", "name=above"}) +
                    XmlRelation(204, {"r205"}) + XmlRelation(205, {"r204", "n13"}) +
                    // The same relation twice in one feature.
                    XmlRelation(206, {"r207", "r207"}, {"building=yes", "name=twice"}) +
                    XmlRelation(207, {"n13"});
  BuildStats stats;
  auto f = Features(xml, &stats);
  // In the first feature only the way is left once r200 is dropped, so it is a plain Polygon. In
  // the third, 203 holds 204, which holds 205, where r204 is dropped and n13 remains: two
  // collections around a MultiPoint.
  EXPECT_THAT(Describe(f), ElementsAre("Polygon:5 self", "Collection[Polygon:5 Polygon:5] a",
                                       "Collection[Collection[MultiPoint:1]] above",
                                       "Collection[MultiPoint:1] twice"));
  // One each for 200 naming itself, 202 naming 201 again, and 205 naming 204 again. The second
  // r207 in 206 closes no cycle and counts as a repeat.
  EXPECT_EQ(stats.cycles, 3);
  EXPECT_EQ(stats.repeats, 1);
}

TEST_F(OsmTest, MissingElementsAndShortPartsAreDropped) {
  // Node 50 has latitude 95, outside the valid range. It carries the wanted tag and is a vertex of
  // way 44, so it tests both roles. Nodes 997 to 999, way 888 and relation 777 are not in the
  // file.
  std::string xml = Square(1) + XmlNode(50, 0, 95, {"building=yes", "name=offmap"}) +
                    XmlWay(40, {1, 999, 2}, {"building=yes", "name=gap"}) +
                    XmlWay(41, {1, 2, 1}, {"building=yes", "name=flat"}) +
                    XmlWay(42, {998, 1}, {"building=yes", "name=lost"}) +
                    XmlWay(43, {997, 1, 2, 3, 997}, {"building=yes", "name=reclosed"}) +
                    XmlWay(44, {1, 50, 3}, {"building=yes", "name=throughoff"}) +
                    XmlRelation(300, {"w888", "n1", "n2"}, {"building=yes", "name=somepoints"}) +
                    XmlRelation(301, {"r777"}, {"building=yes", "name=nothing"}) +
                    XmlRelation(302, {"w41", "w43"}, {"building=yes", "name=onering"});
  BuildStats stats;
  ExtractStats es;
  auto f = Features(xml, &stats, &es);
  // Ways 41 and 43 are part of relation 302.
  EXPECT_THAT(Describe(f), ElementsAre("MultiPoint:2 somepoints", "Polygon:4 onering",
                                       "LineString:2 gap", "LineString:2 throughoff"));
  // The missing way and relation are looked for in a second pass, the
  // nodes in a third.
  EXPECT_EQ(es.passes, 3);
  EXPECT_EQ(es.missingNodes, 3);
  EXPECT_EQ(es.missingWays, 1);
  EXPECT_EQ(es.missingRelations, 1);
  // Node 50 counts once, although it is both wanted and named by a way.
  EXPECT_EQ(es.invalidLocations, 1);
  // Way 41 runs 1, 2, 1, which is three points where a ring needs four.
  EXPECT_EQ(stats.shortRings, 1);  // way 41 in relation 302
  EXPECT_EQ(stats.shortLines, 1);  // way 42
  EXPECT_EQ(stats.emptyFeatures, 1);
  // Node references of ways 40, 42, 44 and 43 (twice, in relation 302) and
  // the members of relations 300 and 301.
  EXPECT_EQ(stats.missingMembers, 1 + 1 + 1 + 2 + 1 + 1);
  // Way 43 lost its closing node and is closed again: 1, 2, 3, 1.
  const auto& ring = std::get<geom::Polygon>(*f[1].Geom->geom())[0];
  EXPECT_EQ(ring, (geom::Path{{0, 0}, {1, 0}, {1, 1}, {0, 0}}));
}

TEST_F(OsmTest, PassesOnlyWhileSomethingIsStillMissing) {
  const std::string square = Square(1);
  // The order of the elements in xml is what these cases vary: an element listed after the one
  // that names it is kept in the same pass, one listed before it needs another pass.
  struct Case {
    const char* name;
    std::string xml;
    // The case of four passes: the first keeps relation 7 and notes 6, already gone by; the second
    // keeps 6 and notes way 5, again gone by; the third keeps the way; the fourth reads the nodes.
    // Even with no match it takes two, one for ways and relations and one for nodes.
    int passes;
    std::vector<std::string> want;
  };
  // Nodes come last, once every way and relation is in.
  const Case cases[] = {
      {"tagged nodes only",
       XmlNode(1, 0, 0, {"building=yes"}) + XmlNode(2, 1, 0, {"building=yes"}),
       2,
       {"Point:1 -", "Point:1 -"}},
      {"way of tagged nodes",
       XmlNode(1, 0, 0, {"building=yes"}) + XmlNode(2, 1, 0, {"building=yes"}) +
           XmlWay(3, {1, 2}, {"building=yes"}),
       2,
       {"LineString:2 -"}},
      {"sorted relation of ways",
       square + XmlWay(5, {1, 2, 3, 4, 1}) + XmlRelation(6, {"w5"}, {"building=yes"}),
       3,
       {"Polygon:5 -"}},
      {"relation listed before its way and nodes",
       XmlRelation(6, {"w5"}, {"building=yes"}) + XmlWay(5, {1, 2, 3, 4, 1}) + square,
       2,
       {"Polygon:5 -"}},
      {"relation before the relation it names",
       XmlRelation(6, {"r7"}, {"building=yes"}) + XmlRelation(7, {"n1"}) + square,
       2,
       {"Collection[MultiPoint:1] -"}},
      {"relation of a relation of ways, listed before it",
       square + XmlWay(5, {1, 2, 3, 4, 1}) + XmlRelation(6, {"w5"}) +
           XmlRelation(7, {"r6"}, {"building=yes"}),
       4,
       {"Collection[Polygon:5] -"}},
      {"relation of a relation of ways, listed after it",
       square + XmlWay(5, {1, 2, 3, 4, 1}) + XmlRelation(2, {"r6"}, {"building=yes"}) +
           XmlRelation(6, {"w5"}),
       3,
       {"Collection[Polygon:5] -"}},
      {"nothing matches", square, 2, {}},
  };
  for (const Case& tc : cases) {
    // Adds the case's name to failures inside Features too, which could not tell the cases apart.
    SCOPED_TRACE(tc.name);
    ExtractStats es;
    auto f = Features(tc.xml, nullptr, &es);
    EXPECT_EQ(es.passes, tc.passes);
    EXPECT_EQ(Describe(f), tc.want);
  }
}

TEST_F(OsmTest, TagsAndValues) {
  const Tags tags{{"highway", ""}, {"building", "yes"}};
  // With none, an empty list, the key alone decides; a list with entries needs one of them to
  // equal the value.
  const std::vector<std::string> none, empty{""}, yes{"yes"}, several{"no", "yes"};
  EXPECT_TRUE(hasTag(tags, "building", none));
  EXPECT_TRUE(hasTag(tags, "highway", none));
  EXPECT_FALSE(hasTag(tags, "amenity", none));
  EXPECT_TRUE(hasTag(tags, "highway", empty));
  EXPECT_FALSE(hasTag(tags, "building", empty));
  EXPECT_TRUE(hasTag(tags, "building", several));
  EXPECT_FALSE(hasTag(tags, "highway", yes));
  EXPECT_FALSE(hasTag(Tags{{"Building", "yes"}}, "building", yes));  // exact match

  // The same rule while extracting.
  std::string pbf =
      MakePbf(dir_, "t",
              XmlNode(1, 0, 0, {"highway=", "name=blank"}) +
                  XmlNode(2, 0, 0, {"highway=primary", "name=primary"}) +
                  XmlNode(3, 0, 0, {"highway=yes ", "name=spaced"}) + XmlNode(4, 0, 0, {"x=y"}));
  struct Case {
    std::vector<std::string> values;
    std::vector<std::string> want;
  };
  // The last case finds node 2 alone: node 3's value ends in a space, so it does not equal "yes".
  // Node 4 lacks the key and is never listed.
  for (const Case& tc : {Case{{""}, {"Point:1 blank"}},
                         Case{{}, {"Point:1 blank", "Point:1 primary", "Point:1 spaced"}},
                         Case{{"primary", "yes"}, {"Point:1 primary"}}}) {
    // Each case extracts the same file afresh with its own list of values.
    auto d = Extract(pbf, "highway", tc.values);
    ASSERT_TRUE(d.ok());
    auto f = d->Geom();
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(Describe(*f), tc.want);
  }
}

TEST_F(OsmTest, DominantTypeCountsClassesWithTiesToTheEarlier) {
  // Sets the geometry and leaves the tags empty, since only the kind of geometry decides the
  // class.
  auto feature = [](geom::AnyGeom g) {
    GeomTags f;
    f.Geom = std::move(g);
    return f;
  };
  const GeomTags pt = feature(geom::Point{}), mpt = feature(geom::MultiPoint{{0, 0}});
  // These have no points at all and still count: the class follows from the type, not from the
  // content.
  const GeomTags ln = feature(geom::LineString{}), mln = feature(geom::MultiLineString{});
  const GeomTags poly = feature(geom::Polygon{}), gc = feature(geom::GeometryCollection{});
  struct Case {
    std::vector<GeomTags> list;
    GeomType want;
  };
  const Case cases[] = {
      {{}, GeomType::kPoints},
      {{pt, mpt, ln, mln, poly}, GeomType::kPoints},
      {{pt, poly, poly}, GeomType::kPolygons},
      {{ln, poly}, GeomType::kLines},
      {{pt, ln, ln}, GeomType::kLines},
      {{poly, gc}, GeomType::kPolygons},
      {{gc, gc, poly, mpt}, GeomType::kCollections},
  };
  for (const Case& tc : cases) {
    auto r = DominantType(tc.list);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, tc.want) << tc.list.size();
  }
  // The point is valid, yet a single feature of a type without a class makes the whole list an
  // error; it is not skipped.
  auto bad = DominantType(std::vector<GeomTags>{pt, feature(geom::MultiPolygon{})});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid geometry type geom.MultiPolygon");
  bad = DominantType(std::vector<GeomTags>{GeomTags{}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid geometry type <nil>");
}

TEST_F(OsmTest, InputsThatAreNoPbfFileFail) {
  std::string pbf = MakePbf(dir_, "ok", Square(1) + XmlWay(5, {1, 2, 3, 4, 1}, {"building=yes"}));
  std::string bytes;
  {
    std::ifstream in(pbf, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    bytes = ss.str();
  }
  // Removing the last 10 bytes leaves the file's last block shorter than its stated length. The
  // temporary stream closes at the end of the statement, so the bytes are on file before Extract
  // opens it.
  std::ofstream(dir_ + "/cut.pbf", std::ios::binary) << bytes.substr(0, bytes.size() - 10);
  std::ofstream(dir_ + "/empty.pbf");
  std::ofstream(dir_ + "/text.pbf") << testing::OsmXml(Square(1));
  // A directory can be opened read-only on Linux but not read, so Extract's check of the
  // descriptor holds and the error has to come from ExtractTag.
  fs::create_directory(dir_ + "/dir.pbf");
  for (const char* name : {"cut.pbf", "empty.pbf", "text.pbf", "dir.pbf"}) {
    auto d = Extract(dir_ + "/" + name);
    ASSERT_FALSE(d.ok()) << name;
    EXPECT_THAT(d.error().message(), StartsWith("osm.ExtractTag: ")) << name;
  }
  EXPECT_EQ(Extract(dir_ + "/empty.pbf").error().message(), "osm.ExtractTag: the file is empty");

  // A pipe cannot be read a second time: refused before anything is read.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The write end is still open and nothing was written, so an attempt to read would block forever
  // instead of failing. The test finishes only if the refusal comes first.
  auto d = ExtractTag(fds[0], "building", std::vector<std::string>{"yes"});
  ::close(fds[0]);
  ::close(fds[1]);
  // Checked after both ends are closed, since a failed assertion returns at once and would leave
  // them open.
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(),
            "osm.ExtractTag: cannot read the input again from its start: Illegal seek");
}

// A PBF string may hold any bytes; a tag value with a NUL byte inside (found
// by the fuzzer) made the tag walk read past the element. The file is
// written without compression so that the value's bytes can be edited.
TEST_F(OsmTest, TagWithANulByteIsAnError) {
  const std::string xml = dir_ + "/nul.osm", pbf = dir_ + "/nul.osm.pbf";
  std::ofstream(xml) << testing::OsmXml(Square(1) +
                                        XmlWay(5, {1, 2, 3, 4, 1}, {"building=yes~no"}));
  // Runs through the shell and needs osmium on the PATH; a result of 0 means that the command was
  // found and succeeded.
  ASSERT_EQ(std::system(("osmium cat --no-progress -O -f pbf,pbf_compression=none -o '" + pbf +
                         "' '" + xml + "'")
                            .c_str()),
            0);
  std::string bytes;
  {
    std::ifstream in(pbf, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    bytes = ss.str();
  }
  // Strings are stored as plain bytes in an uncompressed block, so the value can be found by
  // searching for its text.
  const size_t at = bytes.find("yes~no");
  ASSERT_NE(at, std::string::npos);
  // Replaces the "~" at offset 3, one byte for one, so the lengths stored in the file stay right
  // and only the value's content is at fault.
  bytes[at + 3] = '\0';
  std::ofstream(pbf, std::ios::binary | std::ios::trunc) << bytes;
  auto d = Extract(pbf, "building", {});
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "osm.ExtractTag: way 5: a tag key or value holds a NUL byte");
  EXPECT_EQ(d.error().code(), ErrorCode::kCorrupt);
}

// A dense node whose delta-coded latitude overflows libosmium's conversion
// to degrees (a file found by fuzzing, undefined behaviour in the decoder
// until the package was built with wrapping arithmetic): the file is
// refused for its later fault, without a sanitizer report.
TEST_F(OsmTest, NodeCoordinateOverflowingTheDecoderIsNoUndefinedBehaviour) {
  static const char kHex[] =
      "0000000d0a094f534d486561646572182e0a2c220e4f736d536368656d612d56302e36220a44656e"
      "73654e6f64657382010d6f736d69756d2f312e31352e300000000b0a074f534d4461746118700a6e"
      "0a130a000a000a086275696c64696e5b0a03796573125712550a0502020202022a230a0500002300"
      "00120500000000001a050000000000220500000000002a050200000000420f807effffffffffffed"
      "9f9c01c0b8024a0dff99889d07009f9c01009f9c01520702030042030402";
  std::string bytes;
  // Two digits make one byte, so "0a" becomes 10. The loop tests just the first digit of each pair
  // for the terminating NUL, so the string must hold an even number of digits.
  for (size_t i = 0; kHex[i] != 0; i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(kHex + i, 2), nullptr, 16));
  }
  const std::string pbf = dir_ + "/overflow.osm.pbf";
  std::ofstream(pbf, std::ios::binary) << bytes;
  auto d = Extract(pbf, "building", {});
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "osm.ExtractTag: PBF error: string id out of range");
}

// Enough elements for many blocks of the file and many decoder buffers,
// counted against osmium-tool's own tag filter.
TEST_F(OsmTest, ManyBlocksAgreeWithOsmiumTagsFilter) {
  std::string xml;
  const int squares = 3000;
  for (int k = 0; k < squares; ++k) {
    // Lays the squares out in rows of 100, 0.01 apart and 0.005 wide, so no two touch and their
    // areas can be added. Square 250 starts at (0.5, 0.02).
    const double x = (k % 100) * 0.01, y = (k / 100) * 0.01;
    xml += Square(4LL * k + 1, x, y, 0.005);
  }
  for (int k = 0; k < squares; ++k) {
    // The same formula as in the loop above, so way 100000 + k runs around square k: k = 2 gives
    // nodes 9, 10, 11, 12 and 9.
    const long long n = 4LL * k + 1;
    const char* tag = k % 3 == 0 ? "building=yes" : k % 3 == 1 ? "building=house" : "shop=yes";
    xml += XmlWay(100000 + k, {n, n + 1, n + 2, n + 3, n}, {tag});
  }
  for (int k = 0; k < 300; ++k) {
    // Relation k names ways 2k + 1 and 2k + 2, so no way belongs to two relations; the highest,
    // for k = 299, is 600, well within the 3000.
    std::string m1 = "w" + std::to_string(100000 + 2 * k + 1),
                m2 = "w" + std::to_string(100000 + 2 * k + 2);
    // Odd k carry the tag, 150 in all. The named strings keep the pointers from c_str() valid
    // during the call.
    xml += XmlRelation(500000 + k, {m1.c_str(), m2.c_str()}, {k % 2 ? "building=yes" : "a=b"});
  }
  std::string pbf = MakePbf(dir_, "many", xml);
  auto d = Extract(pbf);
  ASSERT_TRUE(d.ok()) << d.error().message();
  auto f = d->Geom();
  ASSERT_TRUE(f.ok());

  // osmium: the tagged ways and relations, without what they reference.
  const std::string opl = dir_ + "/filtered.opl";
  ASSERT_EQ(std::system(("osmium tags-filter --no-progress -R -O -o '" + opl + "' '" + pbf +
                         "' wr/building=yes 2>&1")
                            .c_str()),
            0);
  std::ifstream in(opl);
  int ways = 0, rels = 0;
  for (std::string line; std::getline(in, line);) {
    // OPL holds one object per line, and its first letter gives the type.
    ways += line[0] == 'w';
    rels += line[0] == 'r';
  }
  // Every third of 3000 ways has building=yes, and every second of 300 relations. Fixed numbers
  // here guard against a filter run that matched nothing.
  ASSERT_EQ(ways, 1000);
  ASSERT_EQ(rels, 150);
  // Tagged ways inside a tagged relation are part of it, not features.
  int partOfTagged = 0;
  // Goes through the tagged relations only; w % 3 == 0 is the condition that gave a way
  // building=yes. Relation 1 names ways 3 and 4, of which only 3 is tagged. The sum is 100, so
  // 1000 + 150 - 100 = 1050 features are expected.
  for (int k = 1; k < 300; k += 2) {
    for (int w : {2 * k + 1, 2 * k + 2}) partOfTagged += (w % 3 == 0);
  }
  EXPECT_EQ(f->size(), static_cast<size_t>(ways + rels - partOfTagged));
  double area = 0;
  for (const GeomTags& g : *f) area += geom::Area(*g.Geom->geom());
  // Every square is 0.005 on a side.
  EXPECT_NEAR(area, (ways - partOfTagged + 2 * rels) * 0.005 * 0.005, 1e-9);
  // The ways are listed before the relations, so the untagged ones that a relation names are
  // fetched in a second pass, ahead of the nodes.
  EXPECT_EQ(d->stats.passes, 3);
}

}  // namespace
}  // namespace tovra::osm
