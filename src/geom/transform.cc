// Every vertex of a geometry through a point transform.
#include "geom/geom.h"

namespace tovra::geom {

namespace {

// The points through t, in order; stops at the first error.
template <class L>
Status transformPoints(const L& in, L& out, const Transformer& t) {
  out.reserve(in.size());
  for (const Point& p : in) {
    TOVRA_ASSIGN_OR_RETURN(Point q, t(p.X, p.Y));
    out.push_back(q);
  }
  return base::Ok();
}

Result<Polygon> transformPolygon(const Polygon& p, const Transformer& t) {
  Polygon out;
  out.reserve(p.size());
  for (const Path& r : p) {
    Path q;
    TOVRA_RETURN_IF_ERROR(transformPoints(r, q, t));
    out.push_back(std::move(q));
  }
  return out;
}

Result<LineString> transformLine(const LineString& l, const Transformer& t) {
  LineString out;
  TOVRA_RETURN_IF_ERROR(transformPoints(l, out, t));
  return out;
}

}  // namespace

Result<Geom> Transform(const Geom& g, const Transformer& t) {
  if (const auto* p = std::get_if<Point>(&g)) {
    TOVRA_ASSIGN_OR_RETURN(Point q, t(p->X, p->Y));
    return Geom(q);
  }
  if (const auto* mp = std::get_if<MultiPoint>(&g)) {
    MultiPoint out;
    TOVRA_RETURN_IF_ERROR(transformPoints(*mp, out, t));
    return Geom(std::move(out));
  }
  if (const auto* l = std::get_if<LineString>(&g)) {
    TOVRA_ASSIGN_OR_RETURN(LineString out, transformLine(*l, t));
    return Geom(std::move(out));
  }
  if (const auto* ml = std::get_if<MultiLineString>(&g)) {
    MultiLineString out;
    out.reserve(ml->size());
    for (const LineString& l : *ml) {
      TOVRA_ASSIGN_OR_RETURN(LineString q, transformLine(l, t));
      out.push_back(std::move(q));
    }
    return Geom(std::move(out));
  }
  if (const auto* p = std::get_if<Polygon>(&g)) {
    TOVRA_ASSIGN_OR_RETURN(Polygon out, transformPolygon(*p, t));
    return Geom(std::move(out));
  }
  if (const auto* mp = std::get_if<MultiPolygon>(&g)) {
    MultiPolygon out;
    out.reserve(mp->size());
    for (const Polygon& p : *mp) {
      TOVRA_ASSIGN_OR_RETURN(Polygon q, transformPolygon(p, t));
      out.push_back(std::move(q));
    }
    return Geom(std::move(out));
  }
  // A box: Max first, then Min; the corners are not re-ordered, so an
  // axis-reversing transform gives an empty box.
  const Bounds& b = std::get<Bounds>(g);
  Bounds out;
  TOVRA_ASSIGN_OR_RETURN(out.Max, t(b.Max.X, b.Max.Y));
  TOVRA_ASSIGN_OR_RETURN(out.Min, t(b.Min.X, b.Min.Y));
  return Geom(out);
}

}  // namespace tovra::geom
