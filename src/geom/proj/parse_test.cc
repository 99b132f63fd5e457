// Reading definitions and completing them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>

#include "base/testing/matchers.h"
#include "geom/proj/proj.h"

using ::tovra::matchers::IsOk;
using ::tovra::matchers::StatusIs;

namespace tovra::proj {
namespace {

using ::testing::HasSubstr;

// Records a non-fatal failure and returns null when the definition does not parse. Tests
// dereference the result straight away, so use this only for definitions that must be readable;
// rejected input goes through ParseError.
std::shared_ptr<const SR> MustParse(std::string_view def) {
  auto r = Parse(def);
  EXPECT_THAT(r, IsOk()) << def;
  return r.ok() ? *r : nullptr;
}

// Gives the message of an expected failure. A definition that unexpectedly parses is reported here
// and yields an empty string, so the caller's comparison with a real message fails as well.
std::string ParseError(std::string_view def) {
  auto r = Parse(def);
  EXPECT_FALSE(r.ok()) << def;
  return r.ok() ? "" : r.error().message();
}

// A sphere given by equal +a and +b, with no datum and no ellipsoid code, so the tests that use it
// see how those gaps are completed.
const char* kDefaultGrid =
    "+proj=lcc +lat_1=33.000000 +lat_2=45.000000 +lat_0=40.000000 +lon_0=-97.000000 +x_0=0 +y_0=0 "
    "+a=6370997.000000 +b=6370997.000000 +to_meter=1";

// The PRIMEM, UNIT and final GEOGCS brackets matter to callers: SectionErrors inserts an extra
// child just before the last character.
const char* kGeoWKT =
    "GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\",6378137,298.257223563]],"
    "PRIMEM[\"Greenwich\",0],UNIT[\"Degree\",0.017453292519943295]]";

// The spheroid text is pasted inside DATUM, so a caller may append a sibling such as
// ",TOWGS84[1,2,z]" to it. Other tests search the result for "D_unknown", "]],PROJECTION" and the
// PRIMEM section, so rewording those pieces breaks their edits.
std::string ModelLCCWKT(const std::string& spheroid = "SPHEROID[\"Unknown\",6370997,0]") {
  return "PROJCS[\"Lambert_Conformal_Conic\",GEOGCS[\"GCS_unknown\",DATUM[\"D_unknown\"," +
         spheroid +
         "],PRIMEM[\"Greenwich\",0],UNIT[\"Degree\",0.017453292519943295]],"
         "PROJECTION[\"Lambert_Conformal_Conic\"],PARAMETER[\"standard_parallel_1\",33],"
         "PARAMETER[\"standard_parallel_2\",45],PARAMETER[\"latitude_of_origin\",40],"
         "PARAMETER[\"central_meridian\",-97],PARAMETER[\"false_easting\",0],"
         "PARAMETER[\"false_northing\",0],UNIT[\"Meter\",1]]";
}

// NaN means "not given", which keeps an explicit 0 distinct from a missing value. ToMeter is the
// exception: it starts at 1, so lengths without a unit count as metres.
TEST(SR, NewHasNaNFloatsAndUnitToMeter) {
  SR sr = NewSR();
  for (double v : {sr.Rf,    sr.Lat0,  sr.Lat1,  sr.Lat2,  sr.LatTS,
                   sr.Long0, sr.Long1, sr.Long2, sr.LongC, sr.Alpha,
                   sr.X0,    sr.Y0,    sr.K0,    sr.K,     sr.A,
                   sr.A2,    sr.B,     sr.B2,    sr.Zone,  sr.FromGreenwich,
                   sr.Es,    sr.E,     sr.Ep2})
    EXPECT_TRUE(std::isnan(v));
  EXPECT_EQ(sr.ToMeter, 1);
  EXPECT_FALSE(sr.datum.has_value());
}

TEST(Parse, DefaultGridDefinition) {
  auto sr = MustParse(kDefaultGrid);
  EXPECT_EQ(sr->Name, "lcc");
  // Angles are stored in radians: 33 * 0.017453292519943295 = 0.5759586531581288. The longitude
  // below is compared exactly, while the latitudes allow the few last-place units of
  // EXPECT_DOUBLE_EQ.
  EXPECT_DOUBLE_EQ(sr->Lat1, 0.5759586531581288);
  EXPECT_DOUBLE_EQ(sr->Lat2, 45 * 0.017453292519943295);
  EXPECT_DOUBLE_EQ(sr->Lat0, 40 * 0.017453292519943295);
  EXPECT_EQ(sr->Long0, -1.6929693744344996);
  EXPECT_EQ(sr->X0, 0);
  EXPECT_EQ(sr->Y0, 0);
  EXPECT_EQ(sr->A, 6370997);
  EXPECT_EQ(sr->B, 6370997);
  // Nothing in the text says sphere; it follows from +a and +b being equal.
  EXPECT_TRUE(sr->sphere);
  EXPECT_EQ(sr->ToMeter, 1);
  // With no +datum the code stays empty and the datum type is kNone. The WKT reader instead stores
  // "none" for an unknown datum, so callers should test the type rather than the code.
  EXPECT_EQ(sr->DatumCode, "");
  EXPECT_EQ(sr->datum->datum_type, datumType::kNone);
  EXPECT_EQ(sr->Axis, "enu");
  // The completing step supplies a scale of 1 and the axis order "enu"; NewSR leaves K0 as NaN.
  EXPECT_EQ(sr->K0, 1);
}

TEST(Parse, NamedDefinitionsAreSharedObjects) {
  auto wgs = MustParse("WGS84");
  // Compares addresses, not contents: a named definition is built once and handed out again, so
  // its aliases and repeated calls give the same object. This is why the result is shared and
  // const.
  EXPECT_EQ(wgs.get(), MustParse("EPSG:4326").get());
  auto merc = MustParse("EPSG:3857");
  for (const char* alias : {"EPSG:3785", "GOOGLE", "EPSG:900913", "EPSG:102113"})
    EXPECT_EQ(MustParse(alias).get(), merc.get()) << alias;

  EXPECT_EQ(wgs->Name, "longlat");
  EXPECT_EQ(wgs->DatumCode, "WGS84");
  // The type is kWGS84 although the shift list is empty. EPSG:4269 below reaches the same type
  // with an explicit list of three zeros.
  EXPECT_TRUE(wgs->DatumParams.empty());
  EXPECT_EQ(wgs->A, 6378137);
  EXPECT_EQ(wgs->Rf, 298.257223563);
  // Written in the order the minor axis must be computed, (1 - 1/Rf) * A, because the comparison
  // is exact and a rearranged formula may differ in the last bit.
  EXPECT_EQ(wgs->B, (1 - 1 / 298.257223563) * 6378137);
  EXPECT_EQ(wgs->EllipseName, "WGS 84");
  EXPECT_EQ(wgs->Units, "degrees");
  EXPECT_EQ(wgs->datum->datum_type, datumType::kWGS84);

  auto nad83 = MustParse("EPSG:4269");
  EXPECT_EQ(nad83->DatumCode, "nad83");
  EXPECT_EQ(nad83->DatumParams, (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(nad83->DatumName, "North_American_Datum_1983");
  EXPECT_EQ(nad83->B, 6356752.31414036);
  EXPECT_EQ(nad83->EllipseName, "");
  EXPECT_EQ(nad83->datum->datum_type, datumType::kWGS84);

  EXPECT_EQ(merc->Name, "merc");
  EXPECT_TRUE(merc->sphere);
  EXPECT_EQ(merc->Es, 0);
  EXPECT_EQ(merc->LatTS, 0);
  EXPECT_EQ(merc->DatumCode, "none");
  EXPECT_EQ(merc->datum->datum_type, datumType::kNone);
}

TEST(Parse, ParameterStringFields) {
  // Datum codes are lower-cased, except the exact spelling "WGS84", which is kept. The two
  // spellings of WGS84 are completed differently; see DatumAndEllipsoidTables.
  EXPECT_EQ(MustParse("+proj=longlat +datum=NAD27")->DatumCode, "nad27");
  EXPECT_EQ(MustParse("+proj=longlat +datum=WGS84")->DatumCode, "WGS84");
  EXPECT_EQ(MustParse("+proj=longlat +datum=Potsdam")->DatumCode, "potsdam");
  // Parameter names ignore case, but the projection name keeps the case it was written in.
  // Transformers copes with that later by ignoring case in its own lookup.
  EXPECT_EQ(MustParse("+proj=lcc +LAT_0=10 +lat_1=20")->Lat0, 10 * 0.017453292519943295);
  EXPECT_EQ(MustParse("+proj=LCC +lat_1=20")->Name, "LCC");
  // South is a flag: its presence sets it, and the value "false" is not looked at.
  EXPECT_TRUE(MustParse("+proj=utm +zone=3 +south=false")->UTMSouth);
  EXPECT_EQ(MustParse("+proj=longlat +towgs84=1,2,3")->DatumParams, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(MustParse("+proj=longlat +axis=neu")->Axis, "neu");
  // An axis order that is not three known letters is dropped without an error and the default
  // "enu" applies: "neuu" is too long and "nex" has an unknown letter.
  EXPECT_EQ(MustParse("+proj=longlat +axis=neuu")->Axis, "enu");
  EXPECT_EQ(MustParse("+proj=longlat +axis=nex")->Axis, "enu");
  // A prime meridian may be a city name or a number of degrees, and both end in radians:
  // 2.337229166667 * 0.017453292519943295 = 0.04079234433198245.
  EXPECT_EQ(MustParse("+proj=longlat +pm=paris")->FromGreenwich, 0.04079234433198245);
  EXPECT_EQ(MustParse("+proj=longlat +pm=2.337229166667")->FromGreenwich, 0.04079234433198245);
  EXPECT_EQ(MustParse("+proj=longlat +nadgrids=@null")->DatumCode, "none");
  // "@null" on its own sets the code to "none", but a +datum that follows it replaces that.
  EXPECT_EQ(MustParse("+proj=longlat +nadgrids=@null +datum=nad83")->DatumCode, "nad83");
  auto grid = MustParse("+proj=longlat +nadgrids=conus");
  EXPECT_EQ(grid->NADGrids, "conus");
  EXPECT_EQ(grid->datum->datum_type, datumType::kGridShift);
  EXPECT_EQ(MustParse("+proj=tmerc +units=ft")->ToMeter, 0.3048);
  // Both parameters write ToMeter and the later one wins: 2 when +to_meter comes last, 0.3048 when
  // +units=ft does.
  EXPECT_EQ(MustParse("+proj=tmerc +units=ft +to_meter=2")->ToMeter, 2);
  EXPECT_EQ(MustParse("+proj=tmerc +to_meter=2 +units=ft")->ToMeter, 0.3048);
  EXPECT_EQ(MustParse("+proj=tmerc +units=m")->ToMeter, 1);
  EXPECT_EQ(MustParse("+proj=tmerc +units=us-ft")->ToMeter, 0.3048006096012192);
  EXPECT_TRUE(MustParse("+proj=longlat +no_defs")->NoDefs);
  // Spaces inside a value survive, so the text cannot simply be split at blanks.
  EXPECT_EQ(MustParse("+proj=longlat +title=a b c")->Title, "a b c");
}

TEST(Parse, Errors) {
  EXPECT_EQ(ParseError("+proj=longlat +foo=1"), "proj: invalid field 'foo'");
  // The message shows the name after lower-casing, so "FOO" is reported as 'foo'.
  EXPECT_EQ(ParseError("+proj=longlat +FOO=1"), "proj: invalid field 'foo'");
  // A plus sign with nothing usable after it is an empty parameter name, not trailing noise to
  // ignore.
  EXPECT_EQ(ParseError("+proj=longlat +"), "proj: invalid field ''");
  EXPECT_EQ(ParseError("+proj=longlat ++a=1"), "proj: invalid field ''");
  // A parameter without "=" gets the value "true". That suits flags such as +no_defs, but a
  // numeric parameter then fails in number parsing.
  EXPECT_EQ(ParseError("+proj=lcc +lat_0"), "parsing number \"true\": invalid syntax");
  // List items are not trimmed here, so the blank before 2 is an error. TOWGS84 in WKT does accept
  // such a blank.
  EXPECT_EQ(ParseError("+proj=longlat +towgs84=1, 2,3"), "parsing number \" 2\": invalid syntax");
  // City names are matched by exact case. "Paris" is not found, so it is tried as a number and
  // fails there.
  EXPECT_EQ(ParseError("+proj=longlat +pm=Paris"), "parsing number \"Paris\": invalid syntax");
  // Named definitions are case-sensitive too, and the leading blank in the next case stops the
  // text from being taken as a parameter string.
  EXPECT_EQ(ParseError("wgs84"),
            "unsupported projection definition 'wgs84'; only proj4 and WKT are supported");
  EXPECT_EQ(ParseError(" +proj=longlat"),
            "unsupported projection definition ' +proj=longlat'; only proj4 and WKT are supported");
  EXPECT_EQ(ParseError("VERT_CS[\"x\"]"),
            "unsupported projection definition 'VERT_CS[\"x\"]'; only proj4 and WKT are supported");
  // Shift lists other than 3 or 7 values have no meaning.
  for (const char* def : {"+proj=longlat +towgs84=1", "+proj=longlat +towgs84=1,2,3,4",
                          "+proj=longlat +towgs84=1,2,3,4,5,6,7,8"})
    EXPECT_THAT(ParseError(def), HasSubstr("3 or 7")) << def;
  EXPECT_THAT(ParseError("GEOGCS[\"g\",DATUM[\"d\",SPHEROID[\"s\",6378137,298],TOWGS84[1,2]],"
                         "PRIMEM[\"Greenwich\",0]]"),
              HasSubstr("3 or 7"));
}

// Pins a grammar that is narrower than strtod's, which would take leading blanks, hexadecimal,
// "nan" and "inf". The whole input must be one decimal number. NaN must stay out because the
// fields use it for "not given".
TEST(ParseNumber, StrictDecimal) {
  struct Case {
    const char* in;
    double want;
  } good[] = {{"1", 1},      {"-2.5", -2.5},    {"+3", 3}, {".5", 0.5},   {"5.", 5},
              {"1e3", 1000}, {"1.5E-2", 0.015}, {"-0", 0}, {"1e-400", 0}, {"0.000e999", 0}};
  for (const auto& c : good) {
    auto r = ParseNumber(c.in);
    // ASSERT rather than EXPECT, so that a failed result is not dereferenced on the next line.
    ASSERT_THAT(r, IsOk()) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
  }
  for (const char* in : {"", " 1", "1 ", "0x10", "nan", "NaN", "inf", "-Inf", "infinity", "1e",
                         "e5", ".", "1.2.3", "1,5", "--1", "1e+", "true"}) {
    auto r = ParseNumber(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().message(), "parsing number \"" + std::string(in) + "\": invalid syntax");
  }
  // Overflow has its own message: the text is well formed, but its value does not fit a double.
  auto big = ParseNumber("1e999");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "parsing number \"1e999\": value out of range");
}

// The search for a WKT keyword covers the whole text and comes before the check for a leading
// plus, so a keyword inside a title is enough to switch readers.
TEST(Parse, ParameterStringWithWKTKeywordIsReadAsWKT) {
  // No bracketed section: nothing is set, not even the projection name.
  EXPECT_EQ(MustParse("+proj=longlat +title=PROJCS")->Name, "");
}

TEST(DeriveConstants, DatumAndEllipsoidTables) {
  // The exact code "WGS84" bypasses the datum table: the given ellipsoid stays, and no shift list
  // or datum name is filled in. The lower-case code takes all three from its table row, yet both
  // end as kWGS84.
  auto wgsUpper = MustParse("+proj=longlat +datum=WGS84 +ellps=intl");
  EXPECT_TRUE(wgsUpper->DatumParams.empty());
  EXPECT_EQ(wgsUpper->Ellps, "intl");
  EXPECT_EQ(wgsUpper->A, 6378388);
  EXPECT_EQ(wgsUpper->DatumName, "");
  EXPECT_EQ(wgsUpper->datum->datum_type, datumType::kWGS84);
  auto wgsLower = MustParse("+proj=longlat +datum=wgs84");
  EXPECT_EQ(wgsLower->DatumParams, (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(wgsLower->Ellps, "WGS84");
  EXPECT_EQ(wgsLower->DatumName, "WGS84");
  EXPECT_EQ(wgsLower->datum->datum_type, datumType::kWGS84);

  EXPECT_EQ(MustParse("+proj=longlat +ellps=WGS72")->A, 6378137);
  EXPECT_EQ(MustParse("+proj=longlat +ellps=WGS7")->A, 6378135);

  // The datum's table row wins over what the definition says: its ellipsoid replaces "intl" and
  // its shift replaces 1,2,3.
  auto potsdam = MustParse("+proj=longlat +datum=potsdam +ellps=intl +towgs84=1,2,3");
  EXPECT_EQ(potsdam->Ellps, "bessel");
  EXPECT_EQ(potsdam->DatumParams, (std::vector<double>{606, 23, 413}));
  EXPECT_EQ(potsdam->datum->datum_type, datumType::kThreeParam);

  // This ellipsoid is given by its two axes, so B is taken as it stands and Rf stays NaN. Code
  // that needs the flattening cannot count on Rf being set.
  auto clrk = MustParse("+proj=longlat +ellps=clrk66");
  EXPECT_EQ(clrk->A, 6378206.4);
  EXPECT_EQ(clrk->B, 6356583.8);
  EXPECT_TRUE(std::isnan(clrk->Rf));
  auto sphere = MustParse("+proj=longlat +ellps=sphere");
  EXPECT_EQ(sphere->A, 6370997);
  EXPECT_EQ(sphere->B, 6370997);
  EXPECT_TRUE(sphere->sphere);

  // A lone +a does not bring in a default ellipsoid. B stays NaN and the NaN spreads to the values
  // derived from it, without an error.
  auto aOnly = MustParse("+proj=longlat +a=6400000");
  EXPECT_TRUE(std::isnan(aOnly->B));
  EXPECT_FALSE(aOnly->sphere);
  EXPECT_TRUE(std::isnan(aOnly->Es));
  EXPECT_TRUE(std::isnan(aOnly->Ep2));

  // An inverse flattening of 0 means a sphere: B is set to A instead of dividing by zero.
  auto rf0 = MustParse("+proj=longlat +a=6400000 +rf=0");
  EXPECT_TRUE(rf0->sphere);
  EXPECT_EQ(rf0->B, 6400000);
  EXPECT_EQ(rf0->Es, 0);

  // +R_A swaps the major axis for the radius of a sphere of equal area and sets Es to 0, but E
  // keeps the ellipsoid's eccentricity. E is therefore not the square root of Es here.
  auto ra = MustParse("+proj=longlat +ellps=WGS84 +R_A");
  EXPECT_DOUBLE_EQ(ra->A, 6371007.181082429);
  EXPECT_EQ(ra->Es, 0);
  EXPECT_DOUBLE_EQ(ra->E, 0.08181919084262149);
  EXPECT_EQ(ra->Ep2, (ra->A2 - ra->B2) / ra->B2);

  auto osgb = MustParse("+proj=longlat +datum=osgb36");
  // Three shifts in metres, three rotations turned from arc-seconds into radians, and a scale
  // turned from parts per million into a factor: 1 - 20.4894 / 1000000 = 0.9999795106.
  std::vector<double> want{446.448,
                           -125.157,
                           542.06,
                           7.281901490265231e-07,
                           1.1974897923405538e-06,
                           4.082616008623402e-06,
                           0.9999795106};
  ASSERT_EQ(osgb->DatumParams.size(), 7u);
  for (size_t i = 0; i < 7; ++i) EXPECT_DOUBLE_EQ(osgb->DatumParams[i], want[i]) << i;
  EXPECT_EQ(osgb->datum->datum_type, datumType::kSevenParam);
  EXPECT_EQ(osgb->datum->datum_params, osgb->DatumParams);
  // The table keeps arc-seconds: a second definition converts its own copy.
  auto osgb2 = MustParse("+proj=longlat +datum=osgb36");
  EXPECT_EQ(osgb2->DatumParams, osgb->DatumParams);

  // The row supplies an ellipsoid but no shift list, and the type is then kWGS84, not kNone.
  auto nad27 = MustParse("+proj=longlat +datum=NAD27");
  EXPECT_TRUE(nad27->DatumParams.empty());
  EXPECT_EQ(nad27->Ellps, "clrk66");
  EXPECT_EQ(nad27->datum->datum_type, datumType::kWGS84);
}

TEST(SR, EqualWithinUnitsInTheLastPlace) {
  auto a = MustParse(kDefaultGrid), b = MustParse(kDefaultGrid);
  EXPECT_TRUE(a->Equal(*b, 3));
  // Text fields take part in the comparison, so a title alone makes two otherwise equal systems
  // differ.
  EXPECT_FALSE(a->Equal(*MustParse(std::string(kDefaultGrid) + " +title=x"), 3));
  SR c = *a;
  // For positive doubles, adding 1 to the bit pattern gives the next larger value, so this is
  // exactly three steps away. The tolerance is inclusive: 3 steps pass and 4 fail.
  c.A = std::bit_cast<double>(std::bit_cast<uint64_t>(a->A) + 3);
  EXPECT_TRUE(a->Equal(c, 3));
  c.A = std::bit_cast<double>(std::bit_cast<uint64_t>(a->A) + 4);
  EXPECT_FALSE(a->Equal(c, 3));
  // NaN against NaN: equal in a float field, never inside the shift list.
  SR d = *a, e = *a;
  d.DatumParams = e.DatumParams = {std::nan(""), 0, 0};
  EXPECT_FALSE(d.Equal(e, 3));
  // Confirms that a really holds a NaN field; otherwise the comparison below would not exercise
  // the NaN rule.
  EXPECT_TRUE(std::isnan(a->LatTS));
  EXPECT_TRUE(a->Equal(*a, 0));
  // +0 and -0 agree.
  SR f = *a;
  // The bit patterns of the two zeros are far apart, so counting steps between them would fail
  // even a large tolerance. They have to be treated as equal by value.
  f.X0 = -0.0;
  EXPECT_TRUE(a->Equal(f, 0));
}

TEST(SR, TransformersLookUpTheNameIgnoringCase) {
  // Copied because parsed systems are const and the name is changed below.
  SR sr = *MustParse("+proj=LCC +lat_1=33 +lat_2=45 +lat_0=40 +lon_0=-97 +a=6370997 +b=6370997");
  EXPECT_THAT(sr.Transformers(), IsOk());
  // The name is looked up when Transformers is called, not while parsing, so an unknown projection
  // surfaces only here.
  sr.Name = "nope";
  auto r = sr.Transformers();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "in proj.Proj.TransformFuncs, could not find transformer for nope");
}

// ---------------- WKT ----------------

TEST(WKT, GeographicAsTheProgramsWriteIt) {
  auto sr = MustParse(kGeoWKT);
  EXPECT_EQ(sr->Name, "longlat");
  EXPECT_EQ(sr->DatumCode, "wgs84");
  EXPECT_EQ(sr->Ellps, "WGS84");
  EXPECT_EQ(sr->A, 6378137);
  EXPECT_EQ(sr->Rf, 298.257223563);
  EXPECT_EQ(sr->Units, "degree");
  // For a geographic system one unit is a degree of arc along the equator: 6378137 *
  // 0.017453292519943295 = 111319.49079327357 metres.
  EXPECT_EQ(sr->ToMeter, 111319.49079327357);
  // Greenwich leaves the offset unset rather than storing 0.
  EXPECT_TRUE(std::isnan(sr->FromGreenwich));
}

TEST(WKT, ModelLambertConformalConic) {
  auto sr = MustParse(ModelLCCWKT());
  EXPECT_EQ(sr->Name, "Lambert_Conformal_Conic");
  // SRSCode keeps the quotation marks of the WKT text, while Name has them removed.
  EXPECT_EQ(sr->SRSCode, "\"Lambert_Conformal_Conic\"");
  EXPECT_EQ(sr->DatumCode, "none");
  EXPECT_EQ(sr->datum->datum_type, datumType::kNone);
  // The third SPHEROID value is the inverse flattening, and 0 there makes a sphere, just as +rf=0
  // does.
  EXPECT_EQ(sr->Rf, 0);
  EXPECT_TRUE(sr->sphere);
  EXPECT_EQ(sr->A, 6370997);
  EXPECT_EQ(sr->B, 6370997);
  EXPECT_DOUBLE_EQ(sr->Lat1, 0.5759586531581288);
  EXPECT_EQ(sr->Long0, -1.6929693744344996);
  EXPECT_EQ(sr->X0, 0);
  EXPECT_EQ(sr->Y0, 0);
  EXPECT_EQ(sr->Units, "meter");
}

TEST(WKT, UnitsAndDefaults) {
  std::string feet =
      "PROJCS[\"x\",GEOGCS[\"GCS_North_American_1983\",DATUM[\"D_North_American_1983\","
      "SPHEROID[\"GRS_1980\",6378137,298.257222101]],PRIMEM[\"Greenwich\",0],UNIT[\"Degree\",0."
      "0174532925199433]],"
      "PROJECTION[\"Lambert_Conformal_Conic\"],PARAMETER[\"False_Easting\",2000000],"
      "PARAMETER[\"Standard_Parallel_1\",30],UNIT[\"Foot_US\",0.3048006096012192]]";
  auto sr = MustParse(feet);
  EXPECT_EQ(sr->ToMeter, 0.3048006096012192);
  // False eastings are in the system's own unit: 2000000 * 0.3048006096012192 = 609601.2192024384.
  // UNIT comes after PARAMETER in the text, so the scaling must wait until the unit is known.
  EXPECT_EQ(sr->X0, 609601.2192024384);
  // With no latitude_of_origin given, the first standard parallel stands in for it.
  EXPECT_EQ(sr->Lat0, sr->Lat1);
  EXPECT_EQ(sr->Ellps, "GRS80");
  EXPECT_EQ(sr->DatumCode, "nad83");
}

TEST(WKT, DatumRenames) {
  // Also shows that a GEOGCS needs neither PRIMEM nor UNIT to be read.
  auto code = [](const std::string& datum) {
    return MustParse("GEOGCS[\"g\",DATUM[\"" + datum + "\",SPHEROID[\"s\",6378137,298.257223563]]]")
        ->DatumCode;
  };
  // Names are brought to table codes by lower-casing, dropping a leading "D_" and endings such as
  // "_Ferro" and "_Jakarta", and renaming particular datums.
  EXPECT_EQ(code("D_WGS_1984"), "wgs84");
  EXPECT_EQ(code("New_Zealand_Geodetic_Datum_1949"), "nzgd49");
  EXPECT_EQ(code("D_New_Zealand_1949"), "nzgd49");
  EXPECT_EQ(code("D_Hermannskogel_Ferro"), "hermannskogel");
  EXPECT_EQ(code("Gunung_Segara_Jakarta"), "gunung_segara");
  EXPECT_EQ(code("Reseau_National_Belge_1972"), "rnb72");
  EXPECT_EQ(
      MustParse(
          "GEOGCS[\"g\",DATUM[\"OSGB_1936\",SPHEROID[\"Airy_1830\",6377563.396,299.3249646]]]")
          ->DatumCode,
      "osgb36");
  // Datums as GIS tools name them: read as the table's datum where its row
  // gives the tools' own shift; any other without TOWGS84 is no datum, with
  // TOWGS84 it keeps its name and its own shift.
  struct DatumCase {
    std::string datum, towgs84, code;
    datumType kind;
  };
  // The type follows the values, not the length of the list: seven zeros count as kWGS84, and
  // -8,160,176,0,0,0,0 is a three-parameter shift because its last four values are zero.
  for (const DatumCase& c : std::vector<DatumCase>{
           {"D_unknown", "", "none", datumType::kNone},
           {"unknown", "", "none", datumType::kNone},
           {"D_RGF_1993", "", "none", datumType::kNone},
           {"North_American_Datum_1927", "", "none", datumType::kNone},
           {"D_MGI", "", "none", datumType::kNone},
           {"D_WGS_1984", "", "wgs84", datumType::kWGS84},
           {"WGS_1984", "", "wgs84", datumType::kWGS84},
           {"North_American_Datum_1983", "", "nad83", datumType::kWGS84},
           {"D_North_American_1983", "", "nad83", datumType::kWGS84},
           {"Greek_Geodetic_Reference_System_1987", "", "ggrs87", datumType::kThreeParam},
           {"D_GGRS_1987", "", "ggrs87", datumType::kThreeParam},
           {"Deutsches_Hauptdreiecksnetz", "", "potsdam", datumType::kThreeParam},
           {"D_TM65", "", "ire65", datumType::kSevenParam},
           {"D_CH1903", "", "ch1903", datumType::kThreeParam},
           {"unknown", "1,2,3", "unknown", datumType::kThreeParam},
           {"unknown", "0,0,0,0,0,0,0", "unknown", datumType::kWGS84},
           {"North_American_Datum_1927", "-8,160,176,0,0,0,0", "north_american_datum_1927",
            datumType::kThreeParam},
       }) {
    SCOPED_TRACE(c.datum + " " + c.towgs84);
    // Starts with a comma because it is pasted right after SPHEROID, as its sibling inside DATUM.
    std::string towgs = c.towgs84.empty() ? "" : ",TOWGS84[" + c.towgs84 + "]";
    // Runs each case both as a top-level GEOGCS and inside a PROJCS, which must agree. The offset
    // of "D_unknown" is taken from the default text; it still fits because the name stands before
    // the spheroid, the only part that differs. 9 is the length of "D_unknown".
    for (const std::string& text : {"GEOGCS[\"g\",DATUM[\"" + c.datum +
                                        "\",SPHEROID[\"s\",6378137,298.257223563]" + towgs + "]]",
                                    ModelLCCWKT("SPHEROID[\"s\",6378137,298.257223563]" + towgs)
                                        .replace(ModelLCCWKT().find("D_unknown"), 9, c.datum)}) {
      auto sr = MustParse(text);
      EXPECT_EQ(sr->DatumCode, c.code);
      EXPECT_EQ(sr->datum->datum_type, c.kind);
    }
  }
  auto ellps = [](const std::string& spheroid) {
    return MustParse("GEOGCS[\"g\",DATUM[\"d\",SPHEROID[\"" + spheroid + "\",6378137,298]]]")
        ->Ellps;
  };
  EXPECT_EQ(ellps("WGS_1984"), "WGS84");
  EXPECT_EQ(ellps("GRS_1980"), "GRS80");
  EXPECT_EQ(ellps("Clarke_1866"), "clrk66");
  EXPECT_EQ(ellps("International_1924"), "intl");
}

TEST(WKT, SectionErrors) {
  EXPECT_EQ(ParseError("GEOCCS[\"x\",DATUM[\"d\",SPHEROID[\"s\",1,2]]]"),
            "proj: unknown WKT section name '[GEOCCS]'");
  // The PROJCS inside is enough for the text to be taken as WKT, but the outermost section must
  // itself be a known kind.
  EXPECT_EQ(ParseError("COMPD_CS[\"x\",PROJCS[\"p\",PROJECTION[\"merc\"]]]"),
            "proj: unknown WKT section name '[COMPD_CS]'");
  // Leading white space is not trimmed: the newline becomes part of the section name.
  EXPECT_EQ(ParseError("\nPROJCS[\"p\",PROJECTION[\"merc\"]]"),
            "proj: unknown WKT section name '[\nPROJCS]'");
  EXPECT_EQ(ParseError("PROJCS[\"p\",PROJECTION[\"merc\"],EXTENSION[\"a\",\"b\"]]"),
            "proj.parseWKTProjCS: unknown WKT section path{\"PROJCS\", \"EXTENSION\"}");
  // Inserting before the last character puts AXIS directly under GEOGCS. Read on its own, a GEOGCS
  // rejects it; inside a PROJCS it is skipped.
  EXPECT_EQ(ParseError(std::string(kGeoWKT).insert(std::string(kGeoWKT).size() - 1,
                                                   ",AXIS[\"Lat\",NORTH]")),
            "proj.parseWKTGeogCS: unknown WKT section [GEOGCS AXIS]");
  EXPECT_EQ(ParseError("GEOGCS[\"g\",DATUM[\"d\",SPHEROID[\"s\",1,2],FOO[1]]]"),
            "proj.parseWKTDatum: unknown WKT section [GEOGCS DATUM FOO]");
  // SPHEROID numbers are not trimmed, so a blank after the comma is an error.
  EXPECT_EQ(ParseError("GEOGCS[\"g\",DATUM[\"d\",SPHEROID[\"s\", 6378137, 298.2]]]"),
            "in proj.parseWKTSpheroid a: 'parsing number \" 6378137\": invalid syntax'");
  EXPECT_EQ(ParseError("GEOGCS[\"g\",DATUM[\"d\",SPHEROID[\"s\",6378137,x]]]"),
            "in proj.parseWKTSpheroid rf: 'parsing number \"x\": invalid syntax'");
  EXPECT_EQ(ParseError("PROJCS[\"p\",PARAMETER[\"foo\",1]]"),
            "proj.parseWKTParameter: unknown name foo");
  EXPECT_EQ(ParseError("PROJCS[\"p\",PARAMETER[\"false_easting\",0x10]]"),
            "in proj.parseWKTParameter: parsing number \"0x10\": invalid syntax");
  EXPECT_EQ(ParseError("PROJCS[\"p\",UNIT[\"m\",nan]]"),
            "in proj.parseWKTUnit: parsing number \"nan\": invalid syntax");
  // At the top level a meridian other than Greenwich is refused; inside a PROJCS it is applied, as
  // InsideProjCSGeogCS shows. The message has the name in lower case.
  EXPECT_EQ(
      ParseError("GEOGCS[\"g\",DATUM[\"d\",SPHEROID[\"s\",6378137,298]],PRIMEM[\"Paris\",2.33]]"),
      "in proj.parseWTKPrimeM: prime meridian is paris butonly greenwich is supported");
  // TOWGS84 belongs inside DATUM. Here it is a child of GEOGCS, so it is rejected by name before
  // its values are looked at.
  EXPECT_EQ(ParseError("GEOGCS[\"g\",DATUM[\"d\",SPHEROID[\"s\",6378137,298]],TOWGS84[1, 2,x]]"),
            "proj.parseWKTGeogCS: unknown WKT section [GEOGCS TOWGS84]");
  // The error names "x" and not " 2", so blanks around TOWGS84 values are tolerated.
  EXPECT_EQ(ParseError("GEOGCS[\"g\",DATUM[\"d\",SPHEROID[\"s\",6378137,298],TOWGS84[1, 2,x]]]"),
            "parsing number \"x\": invalid syntax");
  // Sections this reader does not read are errors of their own code: inside
  // a PROJCS's GEOGCS they are skipped, a malformed number there is not.
  EXPECT_THAT(Parse("GEOCCS[\"x\",DATUM[\"d\",SPHEROID[\"s\",1,2]]]"),
              StatusIs(ErrorCode::kUnimplemented));
  EXPECT_THAT(Parse("GEOGCS[\"g\",DATUM[\"d\",SPHEROID[\"s\",1,2],FOO[1]]]"),
              StatusIs(ErrorCode::kUnimplemented));
  // Both FOO and AXIS would fail in a standalone GEOGCS. The enclosing PROJCS tells them from real
  // errors by kUnimplemented, so changing that code changes which files can be read.
  EXPECT_THAT(Parse("PROJCS[\"p\",GEOGCS[\"g\",DATUM[\"d\",SPHEROID[\"s\",6378137,298],"
                    "FOO[1]],AXIS[\"Lat\",NORTH]],PROJECTION[\"merc\"]]"),
              IsOk());
  EXPECT_THAT(Parse("PROJCS[\"p\",GEOGCS[\"g\",DATUM[\"d\",SPHEROID[\"s\",6378137,x]]],"
                    "PROJECTION[\"merc\"]]"),
              StatusIs(::testing::_, HasSubstr("parsing number \"x\"")));
  // Unbalanced or runaway brackets are errors, never a crash.
  EXPECT_THAT(ParseError("GEOGCS[\"g\",DATUM[\"d\""), HasSubstr("proj: malformed WKT section"));
  EXPECT_THAT(ParseError("GEOGCS[\"g\"]]]["), HasSubstr("proj: malformed WKT section"));
  EXPECT_THAT(ParseError("PROJCS]x[\"p\"]"), HasSubstr("proj: malformed WKT section"));
  // Opens 100001 sections and closes as many, so the brackets balance and depth is the sole
  // complaint. Without a limit, recursion this deep could exhaust the stack.
  std::string deep = "GEOGCS[\"g\",";
  for (int i = 0; i < 100000; ++i) deep += "GEOGCS[\"g\",";
  deep += std::string(100001, ']');
  EXPECT_THAT(ParseError(deep), HasSubstr("nested too deeply"));
  // Malformed sections that cannot be cut.
  EXPECT_THAT(ParseError("PROJCS[\"p\"]"), HasSubstr("proj.parseWKTProjCS"));
  EXPECT_THAT(ParseError("GEOGCS[\"g\"]"), HasSubstr("proj.parseWKTGeogCS"));
  EXPECT_THAT(ParseError("GEOGCS[\"g\",DATUM[\"d\"]]"), HasSubstr("proj.parseWKTDatum"));
  // SPHEROID needs a name, an axis and an inverse flattening; a missing third value is an error
  // and not taken as 0.
  EXPECT_THAT(ParseError("GEOGCS[\"g\",DATUM[\"d\",SPHEROID[\"s\",6378137]]]"),
              HasSubstr("proj.parseWKTSpheroid"));
  EXPECT_THAT(ParseError("PROJCS[\"p\",PARAMETER[\"false_easting\"]]"),
              HasSubstr("proj.parseWKTParameter"));
}

TEST(WKT, InsideProjCSGeogCS) {
  // The GEOGCS's own angular unit and axes are not read inside a PROJCS.
  std::string withAxis = ModelLCCWKT();
  // The match starts at the bracket that closes UNIT. The inserted "]" closes UNIT instead, the
  // old one then closes AXIS, and the next still closes GEOGCS.
  withAxis.insert(withAxis.find("]],PROJECTION"), "],AXIS[\"Lon\",EAST");
  auto sr = MustParse(withAxis);
  EXPECT_EQ(sr->Name, "Lambert_Conformal_Conic");
  // A prime meridian there is applied.
  std::string paris = ModelLCCWKT();
  // 21 is the length of the text being replaced, PRIMEM["Greenwich",0].
  paris.replace(paris.find("PRIMEM[\"Greenwich\",0]"), 21, "PRIMEM[\"Paris\",2.33722917]");
  auto p = MustParse(paris);
  EXPECT_DOUBLE_EQ(p->FromGreenwich, 2.33722917 * 0.017453292519943295);
  // A malformed spheroid there is an error, not a silent WGS84.
  EXPECT_THAT(ParseError(ModelLCCWKT("SPHEROID[\"Unknown\", 6370997, 0]")),
              HasSubstr("proj.parseWKTSpheroid a"));
  EXPECT_THAT(ParseError(ModelLCCWKT("SPHEROID[\"Unknown\",6370997]")),
              HasSubstr("proj.parseWKTSpheroid"));
  // Skipping unread sections does not extend to bad numbers: the malformed shift value is still
  // reported from inside the PROJCS.
  EXPECT_THAT(ParseError(ModelLCCWKT("SPHEROID[\"Unknown\",6370997,0],TOWGS84[1,2,z]")),
              HasSubstr("parsing number \"z\""));
}

TEST(WKT, LocalAndParenthesisedForms) {
  // The contents of a LOCAL_CS are not examined, so the unknown FOO section causes no error.
  auto local = MustParse("LOCAL_CS[\"anything\",FOO[1,2]]");
  EXPECT_EQ(local->Name, "identity");
  EXPECT_TRUE(local->local);
  // The keyword selects the WKT reader, but only square brackets open sections, so nothing is
  // read. The axis is the default 6378137, not the 1 in the text, and with an empty name no
  // transformer can be found.
  auto paren = MustParse("GEOGCS(\"g\",DATUM(\"d\",SPHEROID(\"s\",1,2)))");
  EXPECT_EQ(paren->Name, "");
  EXPECT_EQ(paren->A, 6378137);
  EXPECT_FALSE(paren->Transformers().ok());
  // Text after the last closing bracket is ignored.
  EXPECT_EQ(MustParse(std::string(kGeoWKT) + "\n")->Name, "longlat");
}

TEST(WKT, MercatorScaleAndAuxiliarySphere) {
  std::string merc =
      "PROJCS[\"m\",GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\",6378137.0,"
      "298.257223563]],"
      "PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.0174532925199433]],PROJECTION[\"Mercator\"],"
      "PARAMETER[\"False_Easting\",0.0],PARAMETER[\"False_Northing\",0.0],PARAMETER[\"Central_"
      "Meridian\",0.0],"
      "PARAMETER[\"Standard_Parallel_1\",30.0],UNIT[\"Meter\",1.0]]";
  // For Mercator the first standard parallel is the latitude of true scale, so it is stored in
  // LatTS.
  EXPECT_EQ(MustParse(merc)->LatTS, 30 * 0.017453292519943295);
  std::string aux = merc;
  // Searching with the quotation marks matches the PROJECTION value, and 10 is the length of
  // "Mercator" including them.
  aux.replace(aux.find("\"Mercator\""), 10, "\"Mercator_Auxiliary_Sphere\"");
  auto sr = MustParse(aux);
  // The projection name alone forces a sphere, although the spheroid has an inverse flattening of
  // 298.257223563.
  EXPECT_TRUE(sr->sphere);
}

}  // namespace
}  // namespace tovra::proj
