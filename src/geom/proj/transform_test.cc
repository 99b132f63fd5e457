// Projection edge cases, datum shifts and point transforms.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/matchers.h"
#include "geom/proj/internal.h"
#include "geom/proj/proj.h"

using ::tovra::matchers::IsOk;

namespace tovra::proj {
namespace {

using geom::Point;
using ::testing::HasSubstr;
constexpr double kD2R = 0.017453292519943295;
constexpr double kPi = 3.14159265358979323846;

const SR& P(std::string_view def) {
  // Kept alive for the test program's life: tests hold references.
  static std::vector<std::shared_ptr<const SR>>* keep = new std::vector<std::shared_ptr<const SR>>;
  auto r = Parse(def);
  EXPECT_THAT(r, IsOk()) << def;
  if (!r.ok()) r = Parse("EPSG:4326");
  keep->push_back(*r);
  return *keep->back();
}

internal::ProjectionPtr Proj(std::string_view def) {
  auto p = internal::MakeProjection(P(def));
  EXPECT_THAT(p, IsOk()) << def;
  return p.ok() ? *p : nullptr;
}

std::string ProjError(std::string_view def) {
  auto p = internal::MakeProjection(P(def));
  EXPECT_FALSE(p.ok()) << def;
  return p.ok() ? "" : p.error().message();
}

const char* kDefaultGrid =
    "+proj=lcc +lat_1=33.000000 +lat_2=45.000000 +lat_0=40.000000 +lon_0=-97.000000 +x_0=0 +y_0=0 "
    "+a=6370997.000000 +b=6370997.000000 +to_meter=1";
const char* kWebMercator =
    "+proj=merc +a=6378137 +b=6378137 +lat_ts=0.0 +lon_0=0.0 +x_0=0.0 +y_0=0 +k=1.0 +units=m "
    "+nadgrids=@null "
    "+no_defs";

// ---------------- projections ----------------

TEST(Projections, ConstructorErrors) {
  for (const char* def : {"+proj=aea +lat_1=30 +lat_2=-30", "+proj=lcc +lat_1=30 +lat_2=-30"}) {
    EXPECT_THAT(ProjError(def),
                HasSubstr("standard Parallels cannot be equal and on opposite sides"))
        << def;
  }
  EXPECT_EQ(ProjError("+proj=eqdc +lat_1=30 +lat_2=-30"),
            "proj: Equidistant Conic parallels cannot be equal and on opposite sides of the "
            "equator but are "
            "0.5235987755982988 and -0.5235987755982988");
  EXPECT_EQ(ProjError("+proj=utm +ellps=WGS84"), "in proj.UTM: zone is not specified");
  EXPECT_EQ(ProjError("+proj=robin"),
            "in proj.Proj.TransformFuncs, could not find transformer for robin");
}

TEST(Projections, FalseOriginAppliedAroundEveryProjection) {
  // The natural origin lands exactly on the false origin (offsets that are
  // no whole numbers of metres included): the offsets are added after the
  // projection's own formula, not folded into it.
  for (const char* def : {
           "+proj=aea +lat_1=29.5 +lat_2=45.5 +lat_0=23 +lon_0=-96 +ellps=GRS80",
           "+proj=aea +lat_1=20 +lat_2=60 +lat_0=0 +lon_0=10 +a=6370997 +b=6370997",
           "+proj=eqdc +lat_1=20 +lat_2=60 +lat_0=40 +lon_0=-96 +a=6370997 +b=6370997",
           "+proj=eqdc +lat_1=20 +lat_2=60 +lat_0=40 +lon_0=-96 +ellps=WGS84",
           "+proj=lcc +lat_1=33 +lat_2=45 +lat_0=39 +lon_0=-96 +k_0=0.9996 +ellps=GRS80",
           "+proj=tmerc +lat_0=49 +lon_0=-2 +k=0.9996012717 +ellps=airy",
       }) {
    SCOPED_TRACE(def);
    const SR& sr = P(std::string(def) + " +x_0=400000.37 +y_0=-100000.123456789");
    auto p = Proj(std::string(def) + " +x_0=400000.37 +y_0=-100000.123456789");
    auto o = p->Forward(sr.Long0, sr.Lat0);
    ASSERT_THAT(o, IsOk());
    EXPECT_EQ(o->X, 400000.37);
    EXPECT_EQ(o->Y, -100000.123456789);
  }
  // Krovak places its own origin: a false easting or northing is not
  // applied.
  auto plain = Proj("+proj=krovak")->Forward(17 * kD2R, 49 * kD2R);
  auto shifted = Proj("+proj=krovak +x_0=1000 +y_0=2000")->Forward(17 * kD2R, 49 * kD2R);
  EXPECT_EQ(plain->X, shifted->X);
  EXPECT_EQ(plain->Y, shifted->Y);
}

TEST(Projections, DefaultGridLambertConic) {
  auto p = Proj(kDefaultGrid);
  auto origin = p->Forward(-97 * kD2R, 40 * kD2R);
  ASSERT_THAT(origin, IsOk());
  EXPECT_EQ(origin->X, 0);
  EXPECT_NEAR(origin->Y, 0, 1e-9);
  auto back = p->Inverse(0, 0);
  ASSERT_THAT(back, IsOk());
  EXPECT_NEAR(back->X, -97 * kD2R, 1e-15);
  EXPECT_NEAR(back->Y, 40 * kD2R, 1e-12);
}

TEST(Projections, LambertConicNearThePoles) {
  auto p = Proj(kDefaultGrid);
  // The north pole of a northern cone maps to a point; the south pole is
  // moved just inside the range before the formula.
  auto north = p->Forward(0, kPi / 2);
  ASSERT_THAT(north, IsOk());
  auto south = p->Forward(0, -kPi / 2);
  ASSERT_THAT(south, IsOk());
  EXPECT_TRUE(std::isfinite(south->Y));
  // Within (5e-11, 1e-10] of a pole the pole is reached and the southern
  // one has no image.
  auto bad = p->Forward(0, -(kPi / 2 - 8e-11));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "proj.LCC: con <= 0");
  // A tangent cone without lat_2.
  auto t = Proj("+proj=lcc +lat_1=45 +lat_0=45 +lon_0=0 +a=6370997 +b=6370997");
  auto r = t->Forward(1 * kD2R, 45 * kD2R);
  auto back = t->Inverse(r->X, r->Y);
  EXPECT_NEAR(back->X, 1 * kD2R, 1e-12);
  EXPECT_NEAR(back->Y, 45 * kD2R, 1e-12);
}

TEST(Projections, WebMercator) {
  auto p = Proj(kWebMercator);
  auto e = p->Forward(kPi, 0);
  ASSERT_THAT(e, IsOk());
  EXPECT_DOUBLE_EQ(e->X, kPi * 6378137);
  auto pole = p->Forward(0, kPi / 2);
  ASSERT_FALSE(pole.ok());
  EXPECT_EQ(pole.error().message(), "in proj.Merc forward, abs(lat)==pi/2");
  auto beyond = p->Forward(0, 90.5 * kD2R);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().message(),
            "in proj.Merc forward: invalid longitude (0) or latitude (1.5795229730548683)");
  EXPECT_FALSE(p->Forward(180.5 * kD2R, 0).ok());
  EXPECT_FALSE(p->Forward(std::nan(""), 0).ok());
}

TEST(Projections, UTMAndTransverseMercator) {
  auto n = Proj("+proj=utm +zone=33 +ellps=WGS84");
  auto r = n->Forward(15 * kD2R, 0);
  ASSERT_THAT(r, IsOk());
  EXPECT_NEAR(r->X, 500000, 1e-9);
  EXPECT_NEAR(r->Y, 0, 1e-9);
  auto s = Proj("+proj=utm +zone=33 +south +ellps=WGS84")->Forward(15 * kD2R, 0);
  EXPECT_NEAR(s->X, 500000, 1e-9);
  EXPECT_NEAR(s->Y, 10000000, 1e-9);
  // A spherical UTM gets its false easting and northing too.
  auto sph = Proj("+proj=utm +zone=33 +south +a=6370997 +b=6370997");
  auto sr = sph->Forward(15 * kD2R, 0);
  ASSERT_THAT(sr, IsOk());
  EXPECT_NEAR(sr->X, 500000, 1e-9);
  EXPECT_NEAR(sr->Y, 10000000, 1e-9);
  auto back = sph->Inverse(sr->X, sr->Y);
  EXPECT_NEAR(back->X, 15 * kD2R, 1e-15);
  EXPECT_NEAR(back->Y, 0, 1e-15);
  // Points 90 degrees from the central meridian on the sphere.
  auto edge = sph->Forward(105 * kD2R, 0);
  ASSERT_FALSE(edge.ok());
  EXPECT_EQ(edge.error().message(), "in proj.TMerc forward: b == 0");
  // Without latitude of origin and central meridian a transverse Mercator
  // gives NaN (a missing false easting or northing alone is 0).
  auto bare = Proj("+proj=tmerc +ellps=WGS84")->Forward(0.1, 0.2);
  ASSERT_THAT(bare, IsOk());
  EXPECT_TRUE(std::isnan(bare->X) && std::isnan(bare->Y));
  // The sin 6phi term of the meridian distance is about 2.2 cm at 45 degrees.
  const SR& wgs = P("+proj=tmerc +lat_0=0 +lon_0=0 +k_0=0.9996 +x_0=0 +y_0=0 +ellps=WGS84");
  double es = wgs.Es;
  double e3 = es * es * es * 35.0 / 3072.0;
  EXPECT_NEAR(-0.9996 * wgs.A * e3 * std::sin(6 * 45 * kD2R), 0.022, 0.001);
  auto y45 = Proj("+proj=tmerc +lat_0=0 +lon_0=0 +k_0=0.9996 +x_0=0 +y_0=0 +ellps=WGS84")
                 ->Forward(0, 45 * kD2R);
  EXPECT_NEAR(y45->Y, 4982950.4, 0.1);
}

TEST(Projections, KrovakNextToItsConeApex) {
  // The cone's apex (the pole of the oblique sphere, near 59.76 N 24.83 E)
  // maps to the origin, and points a hair from it to a few centimetres from
  // it: finite, and equal to the same formulas evaluated with 40-digit
  // arithmetic (mpmath). Rounding used to leave a sine past 1 there (NaN
  // without an error) and quantise the radius in steps of 13 cm.
  struct Case {
    double lon, lat, x, y;
  };
  const Case cases[] = {
      {24.833333333333329, 59.757598563057961, -1.9506414248e-10, -1.5978792094e-8},
      {24.833333334333329, 59.757598563057961, 9.160903311651e-5, -2.896579893904e-6},
      {24.833333333333329, 59.757598463057961, -7.618478376e-11, -0.016335561924744},
      {24.833333233333329, 59.757598463057961, -0.008069598250787, -0.016374834837026},
      {24.833343333333329, 59.757599563057961, 0.757020421696306, -0.171892754494716},
      {24.833333333333329, 59.757588563057961, -6.945725742e-11, -1.489303385783222},
      {24.833333633333329, 59.757598763057961, 0.023853333346064, -0.032386465648423},
  };
  auto p = Proj("+proj=krovak");
  for (const Case& c : cases) {
    auto r = p->Forward(c.lon * kD2R, c.lat * kD2R);
    ASSERT_TRUE(r.ok()) << c.lon << " " << c.lat;
    EXPECT_NEAR(r->X, c.x, 1e-8) << c.lon << " " << c.lat;
    EXPECT_NEAR(r->Y, c.y, 1e-8) << c.lon << " " << c.lat;
  }
}

TEST(Projections, SphericalTransverseMercatorNearTheEquator) {
  // On the equator the northing is exactly that of the equator (the angle
  // along the central meridian is 0, or 180 degrees beyond 90 degrees of
  // longitude), and a hair off it grows as phi/cos(dlon): the cosine form
  // of that angle lost its digits there (up to 13 cm).
  const double r = 6370997 * 0.9996, lat0 = 10 * kD2R;
  auto p = Proj(
      "+proj=tmerc +lat_0=10 +lon_0=15 +k_0=0.9996 +x_0=500000 +y_0=100000 +a=6370997 "
      "+b=6370997");
  for (double dlon : {-120.0, -40.0, -3.0, 0.0, 0.5, 25.0, 80.0, 135.0}) {
    for (double lat : {0.0, 1e-9, -1e-9, 1e-7, -3e-6, 1e-5}) {
      SCOPED_TRACE(testing::Message() << "dlon " << dlon << " lat " << lat);
      const double phi = lat * kD2R, c = std::cos(dlon * kD2R);
      auto f = p->Forward((15 + dlon) * kD2R, phi);
      ASSERT_TRUE(f.ok());
      // phi/cos(dlon) is the angle to within phi^3 (1e-21 here).
      double angle = (c > 0 ? 0 : phi >= 0 ? kPi : -kPi) + phi / c;
      EXPECT_NEAR(f->Y, 100000 + r * (angle - lat0), 1e-8);  // a few units of 2e7 m
      auto b = p->Inverse(f->X, f->Y);
      ASSERT_TRUE(b.ok());
      EXPECT_NEAR(b->Y, phi, 2e-15);  // the northing's last unit, 3.7e-9 m, in radians
    }
  }
}

TEST(Projections, KrovakDefaultsAndOrientation) {
  SR sr = NewSR();
  sr.Name = "krovak";
  auto p = internal::MakeProjection(sr);  // not completed: K0 falls back to 0.9999
  ASSERT_THAT(p, IsOk());
  auto r = (*p)->Forward(15 * kD2R, 50 * kD2R);
  ASSERT_THAT(r, IsOk());
  EXPECT_LT(r->X, 0);
  EXPECT_LT(r->Y, 0);
  auto back = (*p)->Inverse(r->X, r->Y);
  ASSERT_THAT(back, IsOk());
  EXPECT_NEAR(back->X, 15 * kD2R, 1e-10);
  EXPECT_NEAR(back->Y, 50 * kD2R, 1e-10);
  sr.Czech = true;
  auto c = internal::MakeProjection(sr);
  auto rc = (*c)->Forward(15 * kD2R, 50 * kD2R);
  EXPECT_EQ(rc->X, -r->X);
  EXPECT_EQ(rc->Y, -r->Y);
}

TEST(Projections, IterationHelpers) {
  // Non-convergent inputs end with each helper's own message.
  auto z = internal::phi2z(0.08, std::nan(""));
  ASSERT_FALSE(z.ok());
  EXPECT_EQ(z.error().message(), "phi2z has no convergence");
  auto m = internal::imlfn(std::nan(""), 1, 0, 0, 0);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "proj: imlfn: Latitude failed to converge after 15 iterations");
  auto a = internal::aeaPhi1z(0.08, std::nan(""));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(), "proj.aeaPhi1z: didn't converge");
  EXPECT_EQ(internal::asinz(1.5), kPi / 2);
  EXPECT_EQ(internal::asinz(-1.5), -kPi / 2);
  EXPECT_EQ(internal::adjust_lon(3.14159265359), 3.14159265359);
  EXPECT_NEAR(internal::adjust_lon(3.5), 3.5 - 2 * kPi, 1e-15);
  auto tm = Proj("+proj=tmerc +lat_0=0 +lon_0=0 +k_0=1 +x_0=0 +y_0=0 +ellps=WGS84");
  auto bad = tm->Inverse(0, std::nan(""));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "in proj.TMerc inverse: i > max_iter");
  auto kr = Proj("+proj=krovak");
  auto kb = kr->Inverse(std::nan(""), 1);
  ASSERT_FALSE(kb.ok());
  EXPECT_EQ(kb.error().message(), "proj.Krovak: iter >= 15");
}

// ---------------- datums ----------------

TEST(Datum, CompareAndShiftEdges) {
  const Datum& grs = *P("+proj=longlat +datum=nad83").datum;
  const Datum& wgs = *P("+proj=longlat +datum=wgs84").datum;
  EXPECT_TRUE(grs.compare_datums(wgs));  // es differ by ~3.3e-11

  double lon = 0.1, lat = 90.05 * kD2R, h = 0;
  const Datum& intl = *P("+proj=longlat +ellps=intl +towgs84=-87,-98,-121").datum;
  ASSERT_THAT(datumTransform(intl, wgs, &lon, &lat, &h), IsOk());
  EXPECT_NEAR(lat, kPi / 2, 1e-4);
  lon = 0.1, lat = 91 * kD2R, h = 0;
  Status st = datumTransform(intl, wgs, &lon, &lat, &h);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "proj.datum.geodetic_to_geocentric:lat out of range: 1.5882496193148399");
  EXPECT_TRUE(std::isnan(lon) && std::isnan(lat));

  const Datum& grid = *P("+proj=longlat +datum=nad27 +nadgrids=conus").datum;
  lon = lat = 0.5;
  st = datumTransform(grid, wgs, &lon, &lat, &h);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "in proj.datumTransform: gridshift not supported");
  lon = lat = 0.5;
  EXPECT_FALSE(datumTransform(wgs, grid, &lon, &lat, &h).ok());
  lon = lat = 0.5;
  EXPECT_THAT(
      datumTransform(grid, *P("+proj=longlat +datum=nad27 +nadgrids=conus").datum, &lon, &lat, &h),
      IsOk());
  EXPECT_EQ(lon, 0.5);
  EXPECT_THAT(datumTransform(grid, *P("+proj=longlat").datum, &lon, &lat, &h), IsOk());

  double glon, glat, gh;
  wgs.geocentric_to_geodetic(0, 0, 0, &glon, &glat, &gh);
  EXPECT_EQ(glon, 0);
  EXPECT_EQ(glat, kPi / 2);
  EXPECT_EQ(gh, -wgs.b);
}

TEST(Datum, SevenParameterShiftMatchesDirectEvaluation) {
  // The Helmert shift evaluated here step by step, independently of the
  // package's geocentric helpers.
  const SR& osgb =
      P("+proj=longlat +ellps=airy +towgs84=446.448,-125.157,542.06,0.1502,0.247,0.8421,-20.4894");
  auto t = NewTransform(osgb, P("EPSG:4326"));
  ASSERT_THAT(t, IsOk());
  auto r = (*t)(5, 50);
  ASSERT_THAT(r, IsOk());
  // Values computed separately (closed-form Bowring iteration to
  // convergence) from x' = M*R*x + T.
  EXPECT_NEAR(r->X, 4.997895849287, 1e-12);
  EXPECT_NEAR(r->Y, 50.000776615177, 1e-12);
}

// ---------------- point transforms ----------------

TEST(Transform, RefusesDefinitionsThatDescribeNoProjection) {
  // Parsed as written, refused when a transform is made (in either
  // direction), naming the parameter.
  const char* lcc = "+proj=lcc +lat_1=33 +lat_2=45 +lat_0=40 +lon_0=-97 ";
  struct Case {
    std::string def, message;
  };
  const Case cases[] = {
      {std::string(lcc) + "+a=6370997 +b=6370997 +lat_2=95",
       "proj: invalid lat_2 = 95: a latitude must lie between -90 and 90 degrees"},
      {"+proj=tmerc +lat_0=-90.5 +lon_0=9 +ellps=WGS84", "proj: invalid lat_0 = -90.5"},
      {"+proj=merc +lat_ts=120 +ellps=WGS84", "proj: invalid lat_ts = 120"},
      {std::string(lcc) + "+a=-6370997 +b=6370997",
       "proj: invalid a = -6370997: the semi-major axis must be above 0"},
      {std::string(lcc) + "+a=6370997 +b=0",
       "proj: invalid b = 0: the semi-minor axis must be above 0"},
      {"+proj=tmerc +lat_0=0 +lon_0=9 +a=6378137 +b=6400000",
       "proj: invalid b = 6400000: the semi-minor axis must not exceed the semi-major axis a = "
       "6378137"},
      {"+proj=longlat +a=6378137 +rf=-3",
       "proj: invalid rf = -3: the inverse flattening must be above 1 (or 0 for a sphere)"},
      {"+proj=utm +zone=33 +ellps=WGS84 +k=0", "proj: invalid k_0 = 0"},
      {"+proj=tmerc +lat_0=0 +lon_0=9 +ellps=WGS84 +to_meter=0", "proj: invalid to_meter = 0"},
      {"+proj=tmerc +lat_0=0 +lon_0=9 +k=1 +a=6370997",
       "proj: b is not given: a = 6370997 without b or rf does not define the figure"},
      {"+proj=krovak +lat_0=-90",
       "proj.Krovak: invalid lat_0 = -90: the latitude of origin must lie above -90 degrees"},
      {std::string(lcc) + "+lat_1=90 +lat_2=90 +ellps=GRS80",
       "proj.LCC: invalid lat_1 = 90: a standard parallel must lie strictly between -90 and 90 "
       "degrees"},
      {"+proj=merc +lat_ts=-90 +ellps=WGS84", "proj.Merc: invalid lat_ts = -90"},
      {"PROJCS[\"x\",GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\","
       "6378137.0,298.257223563]],PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\","
       "0.0174532925199433]],PROJECTION[\"Lambert_Conformal_Conic\"],PARAMETER[\"False_"
       "Easting\",0.0],PARAMETER[\"False_Northing\",0.0],PARAMETER[\"Central_Meridian\",-97],"
       "PARAMETER[\"Standard_Parallel_1\",33],PARAMETER[\"Standard_Parallel_2\",100],"
       "PARAMETER[\"Latitude_Of_Origin\",40],UNIT[\"Meter\",1.0]]",
       "proj: invalid lat_2 = 100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.def);
    auto sr = Parse(c.def);
    ASSERT_TRUE(sr.ok()) << sr.error().message();
    for (bool to : {true, false}) {
      auto t = to ? NewTransform(P("EPSG:4326"), **sr) : NewTransform(**sr, P("EPSG:4326"));
      ASSERT_FALSE(t.ok());
      EXPECT_THAT(t.error().message(), HasSubstr(c.message));
      EXPECT_EQ(t.error().code(), base::ErrorCode::kInvalidArgument);
    }
  }
  // The limits themselves describe projections.
  for (const char* def : {
           "+proj=tmerc +lat_0=90 +lon_0=9 +k=0.9996 +ellps=WGS84",
           "+proj=lcc +lat_1=33 +lat_2=45 +lat_0=-90 +lon_0=-97 +ellps=GRS80",
           "+proj=eqdc +lat_1=90 +lat_2=60 +lat_0=40 +lon_0=-96 +ellps=WGS84",
           "+proj=krovak +lat_0=90",
           "+proj=merc +lat_ts=89.9 +ellps=WGS84",
           "+proj=longlat +a=6370997 +rf=0",
       }) {
    SCOPED_TRACE(def);
    auto t = NewTransform(P("EPSG:4326"), P(def));
    ASSERT_TRUE(t.ok()) << t.error().message();
    auto r = (*t)(10, 45);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(std::isfinite(r->X) && std::isfinite(r->Y));
  }
}

TEST(Transform, IdentityAndErrors) {
  auto t = NewTransform(P(kDefaultGrid), P(kDefaultGrid));
  ASSERT_THAT(t, IsOk());
  auto r = (*t)(std::nan(""), 1e300);
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(std::isnan(r->X));
  EXPECT_EQ(r->Y, 1e300);

  auto nil = NewTransform(Parse("EPSG:4326").value(), nullptr);
  ASSERT_FALSE(nil.ok());
  EXPECT_EQ(nil.error().message(), "proj: destination is nil");

  // A constructor error is reported by every point.
  auto utm = NewTransform(P("EPSG:4326"), P("+proj=utm +ellps=WGS84"));
  ASSERT_THAT(utm, IsOk());
  for (int i = 0; i < 2; ++i) {
    auto p = (*utm)(1, 2);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), "in proj.UTM: zone is not specified");
  }
  // Geographic to geographic on one datum returns its degrees.
  auto geo =
      NewTransform(P("+proj=longlat +datum=WGS84"), P("+proj=longlat +datum=WGS84 +title=x"));
  auto g = (*geo)(12.345, -67.89);
  EXPECT_NEAR(g->X, 12.345, 1e-12);
  EXPECT_NEAR(g->Y, -67.89, 1e-12);
}

// A grid given as a parameter string and the same grid in the WKT of a .prj
// file describe one coordinate system: points pass unchanged, to the bit.
// A reference that differs in any parameter still transforms.
TEST(Transform, OneGridUnderTwoDescriptionsIsTheIdentity) {
  const std::string wkt =
      "PROJCS[\"Lambert_Conformal_Conic\",GEOGCS[\"GCS_unnamed ellipse\",DATUM[\"D_unknown\","
      "SPHEROID[\"Unknown\",6370997.000000,0]],PRIMEM[\"Greenwich\",0],UNIT[\"Degree\","
      "0.017453292519943295]],PROJECTION[\"Lambert_Conformal_Conic\"],PARAMETER["
      "\"standard_parallel_1\",33],PARAMETER[\"standard_parallel_2\",45],PARAMETER["
      "\"latitude_of_origin\",40],PARAMETER[\"central_meridian\",-97],PARAMETER["
      "\"false_easting\",0],PARAMETER[\"false_northing\",0],UNIT[\"Meter\",1]]";
  for (auto [from, to] :
       {std::pair<std::string, std::string>{wkt, kDefaultGrid}, {kDefaultGrid, wkt}}) {
    auto t = NewTransform(P(from), P(to));
    ASSERT_TRUE(t.ok());
    for (double x : {-2736000.0, 344000.0, 1.0000000000000002, 0.0}) {
      auto p = (*t)(x, 1002000);
      ASSERT_TRUE(p.ok());
      EXPECT_EQ(p->X, x);
      EXPECT_EQ(p->Y, 1002000);
    }
  }
  // WGS84 positions land on the same point under either description (the
  // WKT's unnamed datum is no datum, as the parameter string has none).
  auto viaWKT = NewTransform(P("EPSG:4326"), P(wkt));
  auto viaString = NewTransform(P("EPSG:4326"), P(kDefaultGrid));
  for (auto [lon, lat] : {std::pair{-97.0, 40.0}, {-80.5, 25.25}, {-120.0, 48.0}}) {
    auto a = (*viaWKT)(lon, lat);
    auto b = (*viaString)(lon, lat);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->X, b->X);
    EXPECT_EQ(a->Y, b->Y);
  }
  const std::string moved =
      "+proj=lcc +lat_1=33 +lat_2=45 +lat_0=40 +lon_0=-96 +x_0=0 +y_0=0 +a=6370997 +b=6370997";
  auto t = NewTransform(P(kDefaultGrid), P(moved));
  ASSERT_TRUE(t.ok());
  EXPECT_GT(std::abs((*t)(0, 0)->X), 50000);
}

TEST(Transform, AxisOrder) {
  auto t = NewTransform(P("+proj=longlat +datum=WGS84 +axis=wsu"), P("EPSG:4326"));
  auto r = (*t)(10, 20);
  EXPECT_NEAR(r->X, -10, 1e-12);
  EXPECT_NEAR(r->Y, -20, 1e-12);
  auto neu = NewTransform(P("+proj=longlat +datum=WGS84 +axis=neu"), P("EPSG:4326"));
  auto n = (*neu)(10, 20);
  EXPECT_NEAR(n->X, 10, 1e-12);
  SR bad = P("+proj=longlat +datum=WGS84");
  bad.Axis = "xnu";
  auto b = NewTransform(bad, P("EPSG:4326"));
  auto be = (*b)(1, 2);
  ASSERT_FALSE(be.ok());
  EXPECT_EQ(be.error().message(),
            "in plot.adjust_axis: unknown axis (120). check definition of longlat");
}

TEST(Transform, DetourThroughWGS84) {
  // A three-parameter source to a datum-less destination shifts to WGS84
  // first, for every point alike.
  const std::string three = "+proj=longlat +ellps=intl +towgs84=-87,-98,-121";
  auto toNone = NewTransform(P(three), P("+proj=longlat +ellps=WGS84"));
  auto toWGS = NewTransform(P(three), P("EPSG:4326"));
  ASSERT_THAT(toNone, IsOk());
  ASSERT_THAT(toWGS, IsOk());
  auto a1 = (*toNone)(10, 50);
  auto a2 = (*toNone)(10, 50);
  auto b = (*toWGS)(10, 50);
  EXPECT_EQ(a1->X, a2->X);
  EXPECT_EQ(a1->Y, a2->Y);
  EXPECT_NEAR(a1->X, b->X, 1e-12);
  EXPECT_NEAR(a1->Y, b->Y, 1e-12);
  EXPECT_GT(std::abs(b->X - 10), 1e-4);  // it did shift
}

TEST(Transform, UnitsAndIdentityProjection) {
  // Feet in and out.
  auto ft =
      NewTransform(P("+proj=tmerc +lat_0=0 +lon_0=0 +k_0=1 +x_0=0 +y_0=0 +ellps=WGS84 +units=ft"),
                   P("+proj=tmerc +lat_0=0 +lon_0=0 +k_0=1 +x_0=0 +y_0=0 +ellps=WGS84"));
  auto r = (*ft)(1000, 2000);
  EXPECT_NEAR(r->X, 304.8, 1e-6);
  EXPECT_NEAR(r->Y, 609.6, 1e-6);
  // A LOCAL_CS passes coordinates through the unit factor only.
  auto local = NewTransform(P("LOCAL_CS[\"x\"]"), P("LOCAL_CS[\"x\"] "));
  ASSERT_THAT(local, IsOk());
  EXPECT_EQ((*local)(3, 4)->X, 3);
}

TEST(Transform, SafeForManyThreads) {
  auto t = NewTransform(
      P("+proj=longlat +ellps=airy +towgs84=446.448,-125.157,542.06,0.1502,0.247,0.8421,-20.4894"),
      P(kDefaultGrid));
  ASSERT_THAT(t, IsOk());
  std::vector<Point> want;
  for (int i = 0; i < 1000; ++i) want.push_back((*t)(-10 + i * 0.01, 40 + i * 0.01).value());
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 8; ++k) {
    threads.emplace_back([&, k] {
      // Each thread also makes its own transforms from the shared SRs.
      auto own = NewTransform(Parse("EPSG:4326").value(), Parse("EPSG:3857").value());
      for (int rep = 0; rep < 20; ++rep) {
        for (int i = 0; i < 1000; ++i) {
          auto r = (*t)(-10 + i * 0.01, 40 + i * 0.01);
          if (!r.ok() || r->X != want[i].X || r->Y != want[i].Y) ++mismatches;
          if (!(*own)(k, i * 0.05).ok()) ++mismatches;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(Transform, GridToWebMercator) {
  // The grid's cells to a web map: LCC sphere to spherical Mercator.
  auto t = NewTransform(P(kDefaultGrid), P("EPSG:3857"));
  auto r = (*t)(0, 0);
  ASSERT_THAT(r, IsOk());
  EXPECT_NEAR(r->X, -97 * kD2R * 6378137, 1e-6);
}

}  // namespace
}  // namespace tovra::proj
