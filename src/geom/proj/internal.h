#pragma once
// Pieces shared by the files of the proj package; not for other packages.

#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "geom/proj/proj.h"

namespace tovra::proj::internal {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kPi = 3.14159265358979323846;
inline constexpr double kHalfPi = kPi / 2;
inline constexpr double kTwoPi = 2 * kPi;
inline constexpr double kDegToRad = 0.017453292519943295;
inline constexpr double kRadToDeg = 57.29577951308232;

// One projection with its derived constants; both directions only read
// them, so one object serves any number of threads.
class Projection {
 public:
  virtual ~Projection() = default;
  // Longitude and latitude in radians to x and y in metres.
  virtual Result<geom::Point> Forward(double lam, double phi) const = 0;
  virtual Result<geom::Point> Inverse(double x, double y) const = 0;
};
using ProjectionPtr = std::shared_ptr<const Projection>;
using ProjectionFunc = Result<ProjectionPtr> (*)(const SR&);

// The projection registered for sr.Name (looked up lower-cased).
Result<ProjectionPtr> MakeProjection(const SR& sr);
// Wraps a projection into a pair of transformers.
TransformerPair ToTransformers(ProjectionPtr p);

Result<ProjectionPtr> newAEA(const SR& sr);
Result<ProjectionPtr> newEqdC(const SR& sr);
Result<ProjectionPtr> newKrovak(const SR& sr);
Result<ProjectionPtr> newLCC(const SR& sr);
Result<ProjectionPtr> newLongLat(const SR& sr);
Result<ProjectionPtr> newMerc(const SR& sr);
Result<ProjectionPtr> newTMerc(const SR& sr);
Result<ProjectionPtr> newUTM(const SR& sr);

// Rows of the reference tables.
struct datumDef {
  std::vector<double> towgs84;
  const char* ellipse;
  const char* datumName;
};
struct ellipsoidDef {
  double a, b, rf;  // 0: not given
  const char* ellipseName;
};

const datumDef* findDatum(std::string_view key);
const ellipsoidDef* findEllipsoid(std::string_view key);
// Degrees east of Greenwich; false when the name is no key.
bool findPrimeMeridian(std::string_view key, double* degrees);
bool findUnit(std::string_view key, double* to_meter);

// Series and iteration helpers of the projections (exposed for the tests).
double tsfnz(double e, double phi, double sinphi);
Result<double> phi2z(double e, double t);
double mlfn(double e0, double e1, double e2, double e3, double phi);
Result<double> imlfn(double ml, double e0, double e1, double e2, double e3);
double asinz(double x);
double qsfnz(double e, double sinphi);
Result<double> aeaPhi1z(double e, double qs);
double adjust_lon(double lon);
double adjust_lat(double lat);

std::string ToLower(std::string_view s);

}  // namespace tovra::proj::internal
