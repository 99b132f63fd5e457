// The projections, datum shifts and .prj parsing checked against the PROJ
// command-line tools (proj, cs2cs, projinfo). Each batch of points goes
// through one run of the tool.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/matchers.h"
#include "geom/proj/internal.h"
#include "geom/proj/proj.h"

using ::tovra::matchers::IsOk;

namespace tovra::proj {
namespace {

using geom::Point;
constexpr double kD2R = 0.017453292519943295;

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/tovra_proj_XXXXXX";
    char* p = mkdtemp(tmpl);
    if (p == nullptr) std::abort();
    path = p;
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// Runs a shell command with the given text on its standard input and
// returns its standard output; fails the test when the command fails.
std::string Run(const std::string& cmd, const std::string& input) {
  TempDir dir;
  std::string in = dir.path + "/in", out = dir.path + "/out";
  std::ofstream(in) << input;
  int rc = std::system((cmd + " < '" + in + "' > '" + out + "' 2>&1").c_str());
  std::stringstream ss;
  ss << std::ifstream(out).rdbuf();
  EXPECT_EQ(rc, 0) << cmd << "\n" << ss.str();
  return ss.str();
}

double ReadNum(std::istream& is) {
  std::string tok;
  is >> tok;
  if (tok.empty() || tok[0] == '*' || tok == "inf" || tok == "-inf") return std::nan("");
  return std::strtod(tok.c_str(), nullptr);
}

// Points through PROJ's `proj` (forward, or inverse with "-I").
std::vector<Point> RunProj(const std::string& def, const std::vector<Point>& pts, bool inverse) {
  std::ostringstream in;
  in.precision(17);
  for (const Point& p : pts) in << p.X << ' ' << p.Y << '\n';
  std::string out = Run("proj " + std::string(inverse ? "-I " : "") + "-f %.12f " + def, in.str());
  std::istringstream is(out);
  std::vector<Point> res;
  for (size_t i = 0; i < pts.size(); ++i) {
    double x = ReadNum(is), y = ReadNum(is);
    res.push_back({x, y});
  }
  return res;
}

// Points (longitude, latitude or x, y) through `cs2cs src +to dst`.
std::vector<Point> RunCs2cs(const std::string& src, const std::string& dst,
                            const std::vector<Point>& pts) {
  std::ostringstream in;
  in.precision(17);
  for (const Point& p : pts) in << p.X << ' ' << p.Y << " 0\n";
  std::string out = Run("cs2cs -f %.12f " + src + " +to " + dst, in.str());
  std::istringstream is(out);
  std::vector<Point> res;
  for (size_t i = 0; i < pts.size(); ++i) {
    double x = ReadNum(is), y = ReadNum(is);
    ReadNum(is);
    res.push_back({x, y});
  }
  return res;
}

std::vector<Point> Grid(double lon0, double lonSpan, double latMin, double latMax, int n) {
  std::vector<Point> pts;
  for (int i = 0; i <= n; ++i) {
    for (int j = 0; j <= n; ++j) {
      double lon = lon0 - lonSpan + 2 * lonSpan * i / n;
      double lat = latMin + (latMax - latMin) * j / n;
      pts.push_back({lon, lat});
    }
  }
  return pts;
}

struct ProjCase {
  std::string name;
  std::string ours;           // our definition
  std::string reference;      // PROJ's definition of the same projection
  std::vector<Point> points;  // longitude, latitude in degrees
  double tolMetres = 1e-6;
  double tolDegrees = 1e-9;
};

// Forward: our projection of each point against PROJ's; inverse: our and
// PROJ's inverse of PROJ's projected points.
void CheckAgainstProj(const ProjCase& c) {
  SCOPED_TRACE(c.name);
  auto sr = Parse(c.ours);
  ASSERT_THAT(sr, IsOk());
  auto p = internal::MakeProjection(**sr);
  ASSERT_THAT(p, IsOk());
  std::vector<Point> fwd = RunProj(c.reference, c.points, false);
  ASSERT_EQ(fwd.size(), c.points.size());
  std::vector<Point> inv = RunProj(c.reference, fwd, true);
  int checked = 0;
  for (size_t i = 0; i < c.points.size(); ++i) {
    const Point& ll = c.points[i];
    if (std::isnan(fwd[i].X)) continue;
    auto ours = (*p)->Forward(ll.X * kD2R, ll.Y * kD2R);
    ASSERT_THAT(ours, IsOk()) << ll.X << " " << ll.Y;
    EXPECT_NEAR(ours->X, fwd[i].X, c.tolMetres) << "forward x of " << ll.X << " " << ll.Y;
    EXPECT_NEAR(ours->Y, fwd[i].Y, c.tolMetres) << "forward y of " << ll.X << " " << ll.Y;
    auto back = (*p)->Inverse(fwd[i].X, fwd[i].Y);
    ASSERT_THAT(back, IsOk());
    // Longitude differences count as ground distance (times cos latitude).
    EXPECT_NEAR(internal::adjust_lon(back->X - inv[i].X * kD2R) / kD2R * std::cos(inv[i].Y * kD2R),
                0, c.tolDegrees)
        << "inverse longitude of " << ll.X << " " << ll.Y;
    EXPECT_NEAR(back->Y / kD2R, inv[i].Y, c.tolDegrees)
        << "inverse latitude of " << ll.X << " " << ll.Y;
    ++checked;
  }
  EXPECT_GT(checked, static_cast<int>(c.points.size() * 3 / 4));
}

std::vector<Point> Join(std::vector<Point> a, const std::vector<Point>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(AgainstPROJ, LambertConformalConic) {
  std::string ell =
      "+proj=lcc +lat_1=33 +lat_2=45 +lat_0=39 +lon_0=-96 +x_0=1000 +y_0=-2000 +ellps=GRS80";
  std::string sph =
      "+proj=lcc +lat_1=33 +lat_2=45 +lat_0=40 +lon_0=-97 +x_0=0 +y_0=0 +a=6370997 +b=6370997";
  std::string south =
      "+proj=lcc +lat_1=-20 +lat_2=-40 +lat_0=-30 +lon_0=140 +x_0=500000 +ellps=intl";
  std::string tangent = "+proj=lcc +lat_1=50 +lat_0=50 +lon_0=10 +k_0=0.9996 +ellps=bessel";
  auto north = Join(Grid(-96, 179.9, -60, 89.9999, 12), {{84, 45}, {-275.9 + 360, 10}});
  auto southPts = Grid(140, 179.9, -89.9999, 60, 12);
  for (const ProjCase& c : {
           ProjCase{"ellipsoid", ell, ell, north},
           ProjCase{"sphere", sph, sph, Grid(-97, 179.9, -60, 89.99, 12)},
           ProjCase{"southern cone", south, south, southPts},
           ProjCase{"tangent cone", tangent, tangent + " +lat_2=50", Grid(10, 170, -50, 89, 10)},
       })
    CheckAgainstProj(c);
}

TEST(AgainstPROJ, Mercator) {
  std::string ell = "+proj=merc +lat_ts=30 +lon_0=20 +x_0=100 +y_0=200 +ellps=WGS84";
  std::string k = "+proj=merc +k=0.9 +lon_0=-30 +ellps=clrk66";
  std::string web =
      "+proj=merc +a=6378137 +b=6378137 +lat_ts=0.0 +lon_0=0.0 +x_0=0.0 +y_0=0 +k=1.0";
  for (const ProjCase& c : {
           ProjCase{"ellipsoid lat_ts", ell, ell, Grid(0, 179.9, -89, 89, 12)},
           ProjCase{"ellipsoid k", k, k, Grid(0, 180, -85, 85, 12)},
           ProjCase{"web sphere", web, web, Grid(0, 180, -89.5, 89.5, 12)},
       })
    CheckAgainstProj(c);
}

TEST(AgainstPROJ, TransverseMercatorSphere) {
  // The spherical forms are exact; false easting and northing apply. The
  // grids leave out the equator, where PROJ 9.1's spherical form loses
  // digits (centimetres); transform_test.cc checks it there analytically.
  std::string tm =
      "+proj=tmerc +lat_0=10 +lon_0=15 +k_0=0.9996 +x_0=500000 +y_0=100000 +a=6370997 +b=6370997";
  std::string utm = "+proj=utm +zone=33 +south +a=6370997 +b=6370997";
  std::string utmRef =
      "+proj=tmerc +lat_0=0 +lon_0=15 +k_0=0.9996 +x_0=500000 +y_0=10000000 +a=6370997 +b=6370997";
  for (const ProjCase& c : {
           ProjCase{"tmerc sphere", tm, tm, Grid(15, 60, -88, 89, 12)},
           ProjCase{"utm sphere", utm, utmRef, Grid(15, 60, -88, 89, 12)},
       })
    CheckAgainstProj(c);
}

TEST(AgainstPROJ, TransverseMercatorEllipsoid) {
  // The classic series (PROJ's +approx): PROJ's series carries a few
  // higher-order terms more, so the two agree to 1e-6 m only near the
  // central meridian; within 3 degrees of it they stay within 2 mm.
  std::string tm = "+proj=tmerc +lat_0=0 +lon_0=-81 +k_0=0.9996 +x_0=500000 +y_0=0 +ellps=WGS84";
  std::string utmN = "+proj=utm +zone=33 +ellps=WGS84";
  std::string utmS = "+proj=utm +zone=17 +south +ellps=GRS80";
  std::string utmSRef = "+proj=utm +zone=17 +south +ellps=GRS80 +approx";
  ProjCase near{"tmerc near meridian",        tm,   tm + " +approx",
                Grid(-81, 0.05, -84, 84, 16), 1e-3, 1e-8};
  CheckAgainstProj(near);
  for (const ProjCase& c : {
           ProjCase{"tmerc", tm, tm + " +approx", Grid(-81, 3, -84, 84, 12), 2e-3, 2e-8},
           ProjCase{"utm north", utmN, utmN + " +approx", Grid(15, 3, 0, 84, 12), 2e-3, 2e-8},
           ProjCase{"utm south", utmS, utmSRef, Grid(-81, 3, -80, 0, 12), 2e-3, 2e-8},
       })
    CheckAgainstProj(c);
}

TEST(AgainstPROJ, AlbersEqualArea) {
  std::string ell =
      "+proj=aea +lat_1=29.5 +lat_2=45.5 +lat_0=23 +lon_0=-96 +x_0=10 +y_0=20 +ellps=GRS80";
  std::string sph =
      "+proj=aea +lat_1=20 +lat_2=60 +lat_0=0 +lon_0=10 +x_0=0 +y_0=0 +a=6370997 +b=6370997";
  std::string south =
      "+proj=aea +lat_1=-18 +lat_2=-36 +lat_0=0 +lon_0=132 +x_0=0 +y_0=0 +ellps=GRS80";
  std::string one = "+proj=aea +lat_1=40 +lat_0=30 +lon_0=0 +x_0=0 +y_0=0 +ellps=intl";
  for (const ProjCase& c : {
           ProjCase{"ellipsoid", ell, ell, Grid(-96, 179.9, -89.9, 89.9, 12)},
           ProjCase{"sphere", sph, sph, Grid(10, 179.9, -89.9, 89.9, 12)},
           ProjCase{"southern", south, south, Grid(132, 179.9, -89.9, 89.9, 12)},
           ProjCase{"one parallel", one, one + " +lat_2=40", Grid(0, 179.9, -80, 89.9, 12)},
       })
    CheckAgainstProj(c);
}

TEST(AgainstPROJ, EquidistantConic) {
  std::string sph =
      "+proj=eqdc +lat_1=20 +lat_2=60 +lat_0=40 +lon_0=-96 +x_0=100 +y_0=-100 +a=6370997 "
      "+b=6370997";
  std::string sphS =
      "+proj=eqdc +lat_1=-20 +lat_2=-50 +lat_0=-30 +lon_0=140 +x_0=0 +y_0=0 +a=6370997 +b=6370997";
  CheckAgainstProj({"sphere", sph, sph, Grid(-96, 179.9, -89.9, 89.9, 12)});
  CheckAgainstProj({"sphere south", sphS, sphS, Grid(140, 179.9, -89.9, 89.9, 12)});
  // On the ellipsoid the meridian distance is the classic three-term
  // series; PROJ's carries one term more (under a millimetre over the
  // cone's useful extent).
  std::string ell =
      "+proj=eqdc +lat_1=20 +lat_2=60 +lat_0=40 +lon_0=-96 +x_0=100 +y_0=-100 +ellps=WGS84";
  CheckAgainstProj({"ellipsoid", ell, ell, Grid(-96, 60, -30, 85, 12), 1e-3, 1e-8});
}

TEST(AgainstPROJ, Krovak) {
  // Krovak's own Bessel figure and the default centre; PROJ gives the
  // same figure by +ellps=bessel.
  std::string ours = "+proj=krovak +k=0.9999";
  std::string ref = "+proj=krovak +ellps=bessel +k=0.9999";
  CheckAgainstProj({"default", ours, ref, Grid(17.5, 6, 47, 52, 12)});
  std::string shifted = "+proj=krovak +lat_0=49.5 +lon_0=24.83333333333333 +k=0.9999";
  CheckAgainstProj({"explicit centre", shifted, ref + " +lat_0=49.5 +lon_0=24.83333333333333",
                    Grid(17.5, 12, 40, 58, 12)});
}

// The definition without its +x_0 and +y_0 terms.
std::string WithoutOffsets(const std::string& def) {
  std::istringstream is(def);
  std::string out, tok;
  while (is >> tok) {
    if (tok.rfind("+x_0=", 0) == 0 || tok.rfind("+y_0=", 0) == 0) continue;
    out += (out.empty() ? "" : " ") + tok;
  }
  return out;
}

TEST(AgainstPROJ, FalseEastingAndNorthingDefaultToZero) {
  // Definitions that leave out +x_0, +y_0 or both: PROJ takes 0 for a
  // missing one, and so must every projection here (not NaN coordinates).
  std::string tm = "+proj=tmerc +lat_0=0 +lon_0=9 +k=0.9996 +ellps=WGS84";
  std::string tmSph = "+proj=tmerc +lat_0=10 +lon_0=15 +k_0=0.9996 +a=6370997 +b=6370997";
  std::string aea = "+proj=aea +lat_1=29.5 +lat_2=45.5 +lat_0=23 +lon_0=-96 +ellps=GRS80";
  std::string aeaX =
      "+proj=aea +lat_1=20 +lat_2=60 +lat_0=0 +lon_0=10 +x_0=1000 +a=6370997 +b=6370997";
  std::string eqdc = "+proj=eqdc +lat_1=20 +lat_2=60 +lat_0=40 +lon_0=-96 +a=6370997 +b=6370997";
  std::string eqdcY = "+proj=eqdc +lat_1=20 +lat_2=60 +lat_0=40 +lon_0=-96 +y_0=-500 +ellps=WGS84";
  std::string lcc = "+proj=lcc +lat_1=33 +lat_2=45 +lat_0=39 +lon_0=-96 +ellps=GRS80";
  std::string merc = "+proj=merc +lat_ts=30 +lon_0=20 +ellps=WGS84";
  const std::vector<ProjCase> bare = {
      {"tmerc", tm, tm + " +approx", Grid(9, 3, -84, 84, 8), 2e-3, 2e-8},
      {"tmerc sphere", tmSph, tmSph, Grid(15, 60, -88, 89, 8)},
      {"aea", aea, aea, Grid(-96, 179.9, -89.9, 89.9, 8)},
      {"aea sphere, x_0 only", aeaX, aeaX, Grid(10, 179.9, -89.9, 89.9, 8)},
      {"eqdc sphere", eqdc, eqdc, Grid(-96, 179.9, -89.9, 89.9, 8)},
      {"eqdc, y_0 only", eqdcY, eqdcY, Grid(-96, 60, -30, 85, 8), 1e-3, 1e-8},
      {"lcc", lcc, lcc, Grid(-96, 179.9, -60, 89.9, 8)},
      {"merc", merc, merc, Grid(0, 179.9, -85, 85, 8)},
  };
  for (const ProjCase& c : bare) CheckAgainstProj(c);

  for (const ProjCase& c : bare) {
    SCOPED_TRACE(c.name);
    // Explicit zeros give exactly what leaving both offsets out gives, and
    // explicit offsets still shift both directions by themselves.
    auto omitted = Parse(c.ours);
    auto zeros = Parse(WithoutOffsets(c.ours) + " +x_0=0 +y_0=0");
    auto shifted = Parse(WithoutOffsets(c.ours) + " +x_0=250000 +y_0=-125000");
    ASSERT_THAT(omitted, IsOk());
    ASSERT_THAT(zeros, IsOk());
    ASSERT_THAT(shifted, IsOk());
    auto p0 = internal::MakeProjection(**omitted);
    auto pz = internal::MakeProjection(**zeros);
    auto ps = internal::MakeProjection(**shifted);
    ASSERT_THAT(p0, IsOk());
    ASSERT_THAT(pz, IsOk());
    ASSERT_THAT(ps, IsOk());
    bool givesOne = WithoutOffsets(c.ours) != c.ours;
    for (const Point& ll : c.points) {
      auto a = (*p0)->Forward(ll.X * kD2R, ll.Y * kD2R);
      auto z = (*pz)->Forward(ll.X * kD2R, ll.Y * kD2R);
      auto s = (*ps)->Forward(ll.X * kD2R, ll.Y * kD2R);
      ASSERT_EQ(a.ok(), s.ok());
      if (!a.ok()) continue;
      ASSERT_TRUE(std::isfinite(a->X) && std::isfinite(a->Y)) << ll.X << " " << ll.Y;
      if (!givesOne) {
        EXPECT_EQ(a->X, z->X);
        EXPECT_EQ(a->Y, z->Y);
      }
      EXPECT_NEAR(s->X - 250000, z->X, 1e-6) << ll.X << " " << ll.Y;
      EXPECT_NEAR(s->Y + 125000, z->Y, 1e-6) << ll.X << " " << ll.Y;
      auto back = (*ps)->Inverse(s->X, s->Y);
      auto back0 = (*pz)->Inverse(z->X, z->Y);
      ASSERT_THAT(back, IsOk());
      ASSERT_THAT(back0, IsOk());
      EXPECT_NEAR(back->X, back0->X, 1e-12);
      EXPECT_NEAR(back->Y, back0->Y, 1e-12);
    }
  }
  // Explicit offsets against PROJ, on definitions that had none.
  for (const ProjCase& c : bare) {
    ProjCase e = c;
    e.name += " with offsets";
    e.ours = WithoutOffsets(e.ours) + " +x_0=250000 +y_0=-125000";
    e.reference = WithoutOffsets(e.reference) + " +x_0=250000 +y_0=-125000";
    CheckAgainstProj(e);
  }
}

// ---------------- point transforms against cs2cs ----------------

struct ShiftCase {
  std::string name;
  std::string ours;     // our source definition
  std::string ref;      // PROJ's, with explicit ellipsoid and +towgs84
  std::string oursDst;  // our destination
  std::string refDst;
  std::vector<Point> points;
  bool projectedOut = false;  // destination coordinates in metres
  double tol = 0;             // when not the default 1e-6 m or 1e-9 degrees
};

void CheckAgainstCs2cs(const ShiftCase& c) {
  SCOPED_TRACE(c.name);
  auto src = Parse(c.ours);
  auto dst = Parse(c.oursDst);
  ASSERT_THAT(src, IsOk());
  ASSERT_THAT(dst, IsOk());
  auto t = NewTransform(**src, **dst);
  ASSERT_THAT(t, IsOk());
  std::vector<Point> want = RunCs2cs(c.ref, c.refDst, c.points);
  for (size_t i = 0; i < c.points.size(); ++i) {
    auto got = (*t)(c.points[i].X, c.points[i].Y);
    ASSERT_THAT(got, IsOk());
    double tol = c.tol > 0 ? c.tol : c.projectedOut ? 1e-6 : 1e-9;
    EXPECT_NEAR(got->X, want[i].X, tol) << c.points[i].X << " " << c.points[i].Y;
    EXPECT_NEAR(got->Y, want[i].Y, tol) << c.points[i].X << " " << c.points[i].Y;
  }
}

TEST(AgainstPROJ, DatumShifts) {
  const std::string wgs = "+proj=longlat +ellps=WGS84 +towgs84=0,0,0";
  const std::string three = "+proj=longlat +ellps=intl +towgs84=-87,-98,-121";
  const std::string seven =
      "+proj=longlat +ellps=airy +towgs84=446.448,-125.157,542.06,0.1502,0.247,0.8421,-20.4894";
  const std::string sevenB =
      "+proj=longlat +ellps=bessel +towgs84=598.1,73.7,418.2,0.202,0.045,-2.455,6.7";
  auto world = Grid(0, 179, -89, 89, 10);
  auto europe = Grid(5, 15, 35, 65, 10);
  const std::string lccB =
      "+proj=lcc +lat_1=49 +lat_2=44 +lat_0=46.5 +lon_0=3 +x_0=700000 +y_0=6600000 +ellps=bessel "
      "+towgs84=598.1,73.7,418.2,0.202,0.045,-2.455,6.7";
  // Seven parameters: the shift is the small-angle Helmert transformation
  // x' = M*R*x + T, scale times rotation included; PROJ's drops that
  // product (below 1e-8 degrees, a millimetre, here), so those cases are
  // held to 5e-8 degrees. An independent evaluation of the same formula is
  // checked to 1e-12 degrees in transform_test.cc.
  const double sevenTol = 5e-8;
  for (const ShiftCase& c : {
           ShiftCase{"3 to WGS84", three, three, "EPSG:4326", wgs, world},
           ShiftCase{"WGS84 to 3", "EPSG:4326", wgs, three, three, world},
           ShiftCase{"7 to WGS84", seven, seven, "EPSG:4326", wgs, europe, false, sevenTol},
           ShiftCase{"WGS84 to 7", "EPSG:4326", wgs, seven, seven, europe, false, sevenTol},
           ShiftCase{"7 to 3 through WGS84", seven, seven, three, three, europe, false, sevenTol},
           ShiftCase{"7 to 7 through WGS84", seven, seven, sevenB, sevenB, europe, false, sevenTol},
           ShiftCase{"ellipsoid change only", "+proj=longlat +datum=NAD27",
                     "+proj=longlat +ellps=clrk66 +towgs84=0,0,0", "EPSG:4326", wgs, world},
           ShiftCase{"3 to projected", three, three, "+proj=utm +zone=32 +ellps=WGS84 +datum=WGS84",
                     "+proj=utm +zone=32 +ellps=WGS84 +towgs84=0,0,0 +approx",
                     Grid(9, 0.01, 40, 60, 6), true, 1e-3},
           ShiftCase{"WGS84 to projected 7", "EPSG:4326", wgs, lccB, lccB, europe, true, 5e-3},
       })
    CheckAgainstCs2cs(c);
  // Projected source: PROJ's own projection of the European grid.
  std::vector<Point> xy = RunCs2cs(wgs, lccB, europe);
  CheckAgainstCs2cs({"projected 7 to WGS84", lccB, lccB, "EPSG:4326", wgs, xy, false, sevenTol});
  CheckAgainstCs2cs({"projected 7 to 3", lccB, lccB, three, three, xy, false, sevenTol});
  // The same shifted datum on both sides still detours through WGS84, and
  // the second leg starts again from height 0: a round trip off by ~2 mm.
  CheckAgainstCs2cs(
      {"projected 3 to 3",
       "+proj=lcc +lat_1=49 +lat_2=44 +lat_0=46.5 +lon_0=3 +x_0=700000 "
       "+y_0=6600000 +ellps=intl +towgs84=-87,-98,-121",
       "+proj=lcc +lat_1=49 +lat_2=44 +lat_0=46.5 +lon_0=3 +x_0=700000 +y_0=6600000 +ellps=intl "
       "+towgs84=-87,-98,-121",
       three, three, xy, false, sevenTol});
}

TEST(AgainstPROJ, GeographicWithPrimeMeridian) {
  // The identity projection with a prime-meridian change both ways.
  const std::string paris = "+proj=longlat +ellps=WGS84 +pm=paris";
  const std::string plain = "+proj=longlat +ellps=WGS84";
  CheckAgainstCs2cs({"to paris", plain, plain, paris, paris, Grid(0, 170, -89, 89, 8)});
  CheckAgainstCs2cs({"from paris", paris, paris, plain, plain, Grid(0, 170, -89, 89, 8)});
  const std::string ferroTM =
      "+proj=tmerc +lat_0=0 +lon_0=34 +k=1 +x_0=0 +y_0=0 +a=6377397.155 +b=6377397.155 "
      "+pm=ferro";
  CheckAgainstCs2cs(
      {"projected with pm", plain, plain, ferroTM, ferroTM, Grid(16, 5, 40, 55, 6), true});
}

// ---------------- .prj texts as GIS tools write them ----------------

std::string Projinfo(const std::string& format, const std::string& code) {
  std::string out = Run("projinfo -q -o " + format + " " + code, "");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Drops PROJ's own markers that say nothing about the system itself.
std::string StripMarkers(std::string def) {
  for (const char* m : {" +type=crs", " +wktext"}) {
    size_t p = def.find(m);
    if (p != std::string::npos) def.erase(p, std::string(m).size());
  }
  return def;
}

TEST(AgainstPROJ, PrjTextsParseToTheSameDefinition) {
  for (const char* code :
       {"EPSG:4326", "EPSG:4269", "EPSG:32633", "EPSG:32717", "EPSG:26915", "ESRI:102004",
        "EPSG:2154", "EPSG:2277", "EPSG:5070", "EPSG:3857", "EPSG:3395"}) {
    SCOPED_TRACE(code);
    std::string wkt = Projinfo("WKT1_ESRI", code);
    std::string def = StripMarkers(Projinfo("PROJ", code));
    auto a = Parse(wkt);
    auto b = Parse(def);
    ASSERT_THAT(a, IsOk()) << wkt << "\n";
    ASSERT_THAT(b, IsOk()) << def << "\n";
    const SR& x = **a;
    const SR& y = **b;
    // The figure.
    EXPECT_NEAR(x.A, y.A, 1e-6);
    EXPECT_EQ(x.sphere, y.sphere);
    // (Web Mercator's WKT names the WGS84 ellipsoid and projects on the
    // sphere of its semi-major axis.)
    if (!x.sphere) {
      EXPECT_NEAR(x.A * std::sqrt(1 - x.Es), y.A * std::sqrt(1 - y.Es), 1e-4);
    }
    EXPECT_EQ(std::isnan(x.FromGreenwich), std::isnan(y.FromGreenwich));
    EXPECT_EQ(x.Name == "longlat", y.Name == "longlat");
    // The projection, in each definition's own unit, over a grid of points
    // around its centre.
    if (y.Name == "longlat") continue;
    auto px = internal::MakeProjection(x);
    auto py = internal::MakeProjection(y);
    ASSERT_THAT(px, IsOk());
    ASSERT_THAT(py, IsOk());
    double lon0 = std::isnan(y.Long0) ? 6 * y.Zone - 183 : y.Long0 / kD2R;
    double latMin = y.UTMSouth ? -70 : 10;
    for (const Point& ll : Grid(lon0, 5, latMin, latMin + 50, 6)) {
      auto fx = (*px)->Forward(ll.X * kD2R, ll.Y * kD2R);
      auto fy = (*py)->Forward(ll.X * kD2R, ll.Y * kD2R);
      ASSERT_THAT(fx, IsOk());
      ASSERT_THAT(fy, IsOk());
      EXPECT_NEAR(fx->X / x.ToMeter, fy->X / y.ToMeter, 1e-6) << ll.X << " " << ll.Y;
      EXPECT_NEAR(fx->Y / x.ToMeter, fy->Y / y.ToMeter, 1e-6) << ll.X << " " << ll.Y;
    }
  }
}

// Points through `gdaltransform` (longitude first on both sides, whatever
// the definitions' axis order).
std::vector<Point> RunGdaltransform(const std::string& src, const std::string& dst,
                                    const std::vector<Point>& pts) {
  std::ostringstream in;
  in.precision(17);
  for (const Point& p : pts) in << p.X << ' ' << p.Y << '\n';
  std::string out = Run("gdaltransform -s_srs '" + src + "' -t_srs '" + dst + "'", in.str());
  std::istringstream is(out);
  std::vector<Point> res;
  for (size_t i = 0; i < pts.size(); ++i) {
    double x = ReadNum(is), y = ReadNum(is);
    ReadNum(is);
    res.push_back({x, y});
  }
  return res;
}

// WGS84 longitude and latitude into the coordinate system of a .prj text,
// and back, as GDAL puts them: the WKT that GIS tools write, for systems on
// WGS84, on datums that differ from it by nothing but their name, and on a
// sphere with no named datum (the model's own results).
TEST(AgainstPROJ, PrjTextsTakeWGS84PositionsAsGDALDoes) {
  const std::string sphereLCC =
      "+proj=lcc +lat_1=33 +lat_2=45 +lat_0=40 +lon_0=-97 +x_0=0 +y_0=0 +a=6370997 +b=6370997 "
      "+units=m +no_defs +type=crs";
  struct Case {
    std::string code;
    std::vector<Point> points;  // longitude, latitude
    double tolMetres = 1e-6;
    double tolDegrees = 1e-9;
  };
  const std::vector<Case> cases = {
      {"EPSG:4326", Grid(-97, 20, 25, 50, 4)},
      {"EPSG:4269", Grid(-97, 20, 25, 50, 4)},
      {"EPSG:5070", Grid(-96, 20, 25, 50, 4)},
      {"EPSG:3857", Grid(0, 170, -80, 80, 4)},
      // (The transverse Mercator series differ from PROJ's by 0.1 mm here.)
      {"EPSG:32633", Grid(15, 3, 0, 80, 4), 1e-3, 1e-8},
      {"EPSG:2154", Grid(3, 5, 42, 51, 4)},
      // Datums the tools know by name: the shift the datum table holds for
      // them (GDAL takes another for DHDN, up to 5 m apart, and for TM65, 5 cm apart).
      {"EPSG:4121", Grid(23, 2, 35, 41, 4)},
      {"EPSG:4149", Grid(8, 2, 46, 47.5, 4)},
      {"EPSG:4314", Grid(10, 3, 48, 54, 4), 1e-6, 1e-4},
      {"EPSG:4299", Grid(-8, 2, 52, 55, 4), 1e-6, 1e-6},
      {sphereLCC, Grid(-97, 25, 22, 55, 4)},
  };
  // The results' .prj as the model writes it.
  const std::string modelPrj =
      "PROJCS[\"Lambert_Conformal_Conic\",GEOGCS[\"GCS_unnamed ellipse\",DATUM[\"D_unknown\","
      "SPHEROID[\"Unknown\",6370997.000000,0]],PRIMEM[\"Greenwich\",0],UNIT[\"Degree\","
      "0.017453292519943295]],PROJECTION[\"Lambert_Conformal_Conic\"],PARAMETER["
      "\"standard_parallel_1\",33],PARAMETER[\"standard_parallel_2\",45],PARAMETER["
      "\"latitude_of_origin\",40],PARAMETER[\"central_meridian\",-97],PARAMETER["
      "\"false_easting\",0],PARAMETER[\"false_northing\",0],UNIT[\"Meter\",1]]";
  std::vector<std::pair<std::string, const Case*>> prjs;
  for (const Case& c : cases) {
    prjs.emplace_back(Projinfo("WKT1_ESRI", "'" + c.code + "'"), &c);
    // GDAL's Web Mercator carries an EXTENSION, which is not read.
    if (c.code != "EPSG:3857") prjs.emplace_back(Projinfo("WKT1_GDAL", "'" + c.code + "'"), &c);
  }
  prjs.emplace_back(modelPrj, &cases.back());
  int checked = 0;
  for (const auto& [prj, c] : prjs) {
    SCOPED_TRACE(prj);
    auto sr = Parse(prj);
    ASSERT_THAT(sr, IsOk());
    auto fwd = NewTransform(*Parse("EPSG:4326").value(), **sr);
    auto inv = NewTransform(**sr, *Parse("EPSG:4326").value());
    ASSERT_THAT(fwd, IsOk());
    ASSERT_THAT(inv, IsOk());
    const double tol = (*sr)->Name == "longlat" ? c->tolDegrees : c->tolMetres;
    std::vector<Point> want = RunGdaltransform("EPSG:4326", prj, c->points);
    std::vector<Point> back = RunGdaltransform(prj, "EPSG:4326", want);
    for (size_t i = 0; i < c->points.size(); ++i) {
      const Point& ll = c->points[i];
      auto got = (*fwd)(ll.X, ll.Y);
      ASSERT_THAT(got, IsOk());
      EXPECT_NEAR(got->X, want[i].X, tol) << ll.X << " " << ll.Y;
      EXPECT_NEAR(got->Y, want[i].Y, tol) << ll.X << " " << ll.Y;
      auto ret = (*inv)(want[i].X, want[i].Y);
      ASSERT_THAT(ret, IsOk());
      EXPECT_NEAR(ret->X, back[i].X, c->tolDegrees) << ll.X << " " << ll.Y;
      EXPECT_NEAR(ret->Y, back[i].Y, c->tolDegrees) << ll.X << " " << ll.Y;
      ++checked;
    }
  }
  EXPECT_GT(checked, 300);
}

}  // namespace
}  // namespace tovra::proj
