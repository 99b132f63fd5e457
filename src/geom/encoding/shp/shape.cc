// Conversions between shapes and geometries.

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "base/text.h"
#include "geom/encoding/shp/internal.h"
#include "geom/op/op.h"

namespace tovra::shp {

// Converts both ways between shapelib's SHPObject and the program's geometries: shp2Geom serves
// reading, geom2Shp writing. Reading checks counts, array pointers and part offsets before it
// touches a coordinate, then copies points into one geometry per shape; writing flattens a
// geometry into separate x and y arrays plus part starts and hands them to shapelib. Z and M types
// share the path of their plain kind, so just X and Y are carried. Bad input comes back as an
// error in the Result, while a missing geometry is an empty optional when read and a null shape
// when written.
std::string ShapeTypeName(int code) {
  switch (code) {
    case kNullShape:
      return "NullShape";
    case kPoint:
      return "Point";
    case kPolyLine:
      return "PolyLine";
    case kPolygon:
      return "Polygon";
    case kMultiPoint:
      return "MultiPoint";
    case kPointZ:
      return "PointZ";
    case kPolyLineZ:
      return "PolyLineZ";
    case kPolygonZ:
      return "PolygonZ";
    case kMultiPointZ:
      return "MultiPointZ";
    case kPointM:
      return "PointM";
    case kPolyLineM:
      return "PolyLineM";
    case kPolygonM:
      return "PolygonM";
    case kMultiPointM:
      return "MultiPointM";
    case kMultiPatch:
      return "MultiPatch";
    default:
      return "ShapeType(" + std::to_string(code) + ")";
  }
}

// The visit selects the constructor for the alternative g holds, so p_ points inside the variant.
// Giving g another alternative while this reference is in use would leave type_ and p_ stale.
GeomRef::GeomRef(const geom::Geom& g) {
  std::visit([this](const auto& v) { *this = GeomRef(v); }, g);
}

namespace internal {

// Shapelib allocates the shape and its arrays, so its own destroy function must free them, not
// delete.
void ShapeDeleter::operator()(SHPObject* s) const { SHPDestroyObject(s); }

std::string_view GeomTypeName(GeomType t) {
  switch (t) {
    case GeomType::kNone:
      return "nil";
    case GeomType::kAny:
      return "geom.Geom";
    case GeomType::kPoint:
      return "geom.Point";
    case GeomType::kMultiPoint:
      return "geom.MultiPoint";
    case GeomType::kLineString:
      return "geom.LineString";
    case GeomType::kMultiLineString:
      return "geom.MultiLineString";
    case GeomType::kPolygon:
      return "geom.Polygon";
    case GeomType::kMultiPolygon:
      return "geom.MultiPolygon";
    case GeomType::kBounds:
      return "geom.Bounds";
  }
  return "geom.Geom";
}

// Maps a Z or M code to its plain kind, so 15 and 25 both give 5. Plain, null, multipatch and
// unknown codes pass through unchanged.
int PlainShapeType(int code) {
  switch (code) {
    case kPointZ:
    case kPointM:
      return kPoint;
    case kPolyLineZ:
    case kPolyLineM:
      return kPolyLine;
    case kPolygonZ:
    case kPolygonM:
      return kPolygon;
    case kMultiPointZ:
    case kMultiPointM:
      return kMultiPoint;
    default:
      return code;
  }
}

namespace {

// The point ranges [begin, end) of a shape's parts, checked against its
// point count.
Result<std::vector<std::pair<int, int>>> partRanges(const SHPObject& s) {
  // Must precede the reserve below: a negative count cast to size_t would become a huge size.
  if (s.nParts < 0 || s.nVertices < 0) return base::CorruptError("negative part or point count");
  if (s.nParts > 0 && s.panPartStart == nullptr) return base::CorruptError("parts without offsets");
  std::vector<std::pair<int, int>> parts;
  parts.reserve(static_cast<size_t>(s.nParts));
  for (int i = 0; i < s.nParts; ++i) {
    int begin = s.panPartStart[i];
    // A part ends where the next begins, and the last at the point count: offsets 0 and 4 with 10
    // points give [0, 4) and [4, 10).
    int end = i + 1 < s.nParts ? s.panPartStart[i + 1] : s.nVertices;
    // Equal begin and end pass, as an empty part; callers skip those. The bounds kept here are
    // what lets pointsOf index without checks.
    if (begin < 0 || begin > end || end > s.nVertices) {
      return base::CorruptError("bad part offsets: part " + std::to_string(i) + " spans points " +
                                std::to_string(begin) + " to " + std::to_string(end) + " of " +
                                std::to_string(s.nVertices));
    }
    parts.emplace_back(begin, end);
  }
  return parts;
}

template <class Ring>
Ring pointsOf(const SHPObject& s, int begin, int end) {
  Ring r;
  r.reserve(static_cast<size_t>(end - begin));
  for (int k = begin; k < end; ++k) r.push_back(geom::Point{s.padfX[k], s.padfY[k]});
  return r;
}

}  // namespace

Result<std::optional<geom::Geom>> shp2Geom(const SHPObject& s) {
  const int t = s.nSHPType;
  // One test covers the branches below that read coordinates. Null arrays are accepted when there
  // are no points, since nothing is then read.
  if (t != kNullShape && t != kMultiPatch && s.nVertices > 0 &&
      (s.padfX == nullptr || s.padfY == nullptr)) {
    return base::CorruptError("shape without coordinates");
  }
  switch (t) {
    case kNullShape:
      return std::optional<geom::Geom>();
    case kPoint:
    case kPointZ:
    case kPointM: {
      // The check above lets a count of zero through, but a point needs element 0.
      if (s.nVertices < 1) return base::CorruptError("point shape without coordinates");
      const double x = s.padfX[0], y = s.padfY[0];
      // The format marks an empty point by two not-a-numbers.
      if (std::isnan(x) && std::isnan(y)) return std::optional<geom::Geom>();
      // Two not-a-numbers have already returned, so (NaN, 5) ends here as an error.
      if (!std::isfinite(x) || !std::isfinite(y)) {
        return base::CorruptError("point (" + base::FormatG(x) + ", " + base::FormatG(y) +
                                  ") has a coordinate that is not a finite number");
      }
      return std::optional<geom::Geom>(geom::Point{x, y});
    }
    case kPolygon:
    case kPolygonZ:
    case kPolygonM: {
      TOVRA_ASSIGN_OR_RETURN(auto parts, partRanges(s));
      geom::Polygon p;
      p.reserve(parts.size());
      // A part without points (which some writers make for an empty
      // shape) holds no ring.
      for (auto [b, e] : parts)
        if (e > b) p.push_back(pointsOf<geom::Path>(s, b, e));
      // The unqualified name is the flag declared in shp.h; op::FixOrientation is the function
      // that works on p.
      if (t != kPolygon || FixOrientation) {
        TOVRA_RETURN_IF_ERROR(AsStatus([&] { return op::FixOrientation(p); }));
      }
      return std::optional<geom::Geom>(std::move(p));
    }
    case kPolyLine:
    case kPolyLineZ:
    case kPolyLineM: {
      TOVRA_ASSIGN_OR_RETURN(auto parts, partRanges(s));
      // Even a single part yields a MultiLineString; Decoder::storeGeometry unwraps it for a
      // LineString field.
      geom::MultiLineString ml;
      ml.reserve(parts.size());
      for (auto [b, e] : parts)
        if (e > b) ml.push_back(pointsOf<geom::LineString>(s, b, e));
      return std::optional<geom::Geom>(std::move(ml));
    }
    case kMultiPoint:
    case kMultiPointZ:
    case kMultiPointM:
      // Multipoints have no parts, so partRanges does not vet the count for them. Zero points give
      // an empty MultiPoint, not an absent geometry.
      if (s.nVertices < 0) return base::CorruptError("negative point count");
      return std::optional<geom::Geom>(pointsOf<geom::MultiPoint>(s, 0, s.nVertices));
    case kMultiPatch:
      return base::UnimplementedError("Unsupported shape type: " + ShapeTypeName(t));
    default:
      return base::CorruptError("unknown shape type code " + std::to_string(t));
  }
}

namespace {

// This is 67,108,863 points; at 16 bytes for each X and Y pair, coordinates fill at most about
// half of INT_MAX. Point counts also stay within int for the casts below.
constexpr size_t kMaxPoints = INT_MAX / 32;  // a record's length must fit its 32-bit field

// A polyline or polygon shape from parts; empty parts are left out, since
// a part must hold at least one point.
template <class Parts>
Result<ShapePtr> multipart(int type, const Parts& parts) {
  // Parts of 4, 0 and 3 points give starts 0 and 4 and seven coordinates.
  std::vector<int> starts;
  std::vector<double> xs, ys;
  size_t points = 0;
  for (const auto& part : parts) points += part.size();
  starts.reserve(std::size(parts));
  // The cap keeps an oversized input from reserving far more memory than the limit allows to be
  // used.
  xs.reserve(std::min(points, kMaxPoints + 1));
  ys.reserve(std::min(points, kMaxPoints + 1));
  for (const auto& part : parts) {
    if (part.empty()) continue;
    starts.push_back(static_cast<int>(xs.size()));
    for (const geom::Point& p : part) {
      xs.push_back(p.X);
      ys.push_back(p.Y);
    }
    // Tested after each part, so the next start offset fits an int and copying stops at the first
    // part that crosses the limit.
    if (xs.size() > kMaxPoints) return base::CorruptError("shape has too many points");
  }
  // The id -1 marks a shape that has no record number yet. Shapelib copies the arrays, so the
  // local vectors may go away on return.
  return ShapePtr(SHPCreateObject(type, -1, static_cast<int>(starts.size()), starts.data(), nullptr,
                                  static_cast<int>(xs.size()), xs.data(), ys.data(), nullptr,
                                  nullptr));
}

}  // namespace

Result<ShapePtr> geom2Shp(GeomRef g, int asType) {
  // Keeps the requested type only when its plain kind matches the geometry: for a polygon, 15
  // stays 15, but 13 gives 5. A mismatch is thus not an error here but shows in the type of the
  // returned shape.
  auto as = [asType](int plain) {
    return asType != 0 && PlainShapeType(asType) == plain ? asType : plain;
  };
  switch (g.type()) {
    case GeomType::kNone:
      // A null shape may stand in a file of any shape type, so asType plays no part.
      return ShapePtr(SHPCreateSimpleObject(SHPT_NULL, 0, nullptr, nullptr, nullptr));
    case GeomType::kPoint: {
      const auto& p = g.as<geom::Point>();
      double x = p.X, y = p.Y;
      return ShapePtr(SHPCreateSimpleObject(as(kPoint), 1, &x, &y, nullptr));
    }
    case GeomType::kLineString: {
      const auto& l = g.as<geom::LineString>();
      // The span presents the line as a list of one part without copying it.
      return multipart(as(kPolyLine), std::span<const geom::LineString>(&l, 1));
    }
    case GeomType::kMultiLineString:
      return multipart(as(kPolyLine), g.as<geom::MultiLineString>());
    case GeomType::kPolygon:
      return multipart(as(kPolygon), g.as<geom::Polygon>());
    case GeomType::kMultiPoint: {
      const auto& mp = g.as<geom::MultiPoint>();
      if (mp.size() > kMaxPoints) return base::CorruptError("shape has too many points");
      std::vector<double> xs, ys;
      xs.reserve(mp.size());
      ys.reserve(mp.size());
      for (const geom::Point& p : mp) {
        xs.push_back(p.X);
        ys.push_back(p.Y);
      }
      return ShapePtr(SHPCreateSimpleObject(as(kMultiPoint), static_cast<int>(xs.size()), xs.data(),
                                            ys.data(), nullptr));
    }
    // MultiPolygon and Bounds end here, as no case above converts them.
    default:
      return base::UnimplementedError("Unsupported geom type: " +
                                      std::string(GeomTypeName(g.type())));
  }
}

}  // namespace internal
}  // namespace tovra::shp
