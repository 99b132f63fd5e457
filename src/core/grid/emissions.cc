/*
 * Reads emission sources from shapefiles into a searchable set and spreads their rates over the
 * cells of a model grid. ReadEmissionShapefiles scales the rates to μg/s, reprojects the shapes to
 * the grid, screens out shapes that cannot be shared among cells, and passes the rest to
 * Emissions::Add, which stores and indexes them. Once that set is complete, setEmissionsFlux works
 * on one cell at a time: it looks up sources near the cell, weights each by the share lying inside
 * it, and hands the products to the mechanism. The shape checks at reading time matter later,
 * because the weights divide by a polygon's area or depend on a line's length.
 */
#include "core/grid/emissions.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "core/grid/celldata.h"
#include "geom/encoding/shp/shp.h"
#include "geom/op/op.h"

namespace tovra {

namespace {

// One row of an emission shapefile as the decoder fills it.
struct emisRow {
  // Stays empty for a null shape or an empty point, which the reader treats as an error.
  std::optional<geom::Geom> Geom;
  double VOC = 0, NOx = 0, NH3 = 0, SOx = 0, PM25 = 0;
  double Height = 0, Diam = 0, Temp = 0, Velocity = 0;

  // Ties column names to members for the decoder. PM25 needs the third argument because its column
  // is called PM2_5, which differs from the member name.
  static constexpr auto Fields() {
    using shp::Field;
    return std::tuple(Field("Geom", &emisRow::Geom), Field("VOC", &emisRow::VOC),
                      Field("NOx", &emisRow::NOx), Field("NH3", &emisRow::NH3),
                      Field("SOx", &emisRow::SOx), Field("PM25", &emisRow::PM25, "PM2_5"),
                      Field("Height", &emisRow::Height), Field("Diam", &emisRow::Diam),
                      Field("Temp", &emisRow::Temp), Field("Velocity", &emisRow::Velocity));
  }
};

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast to unsigned char is required: std::tolower has undefined behaviour for negative
    // values, which a plain char can hold for non-ASCII column names.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string pointLiteral(const geom::Point& p) {
  return "geom.Point{X:" + base::FormatG(p.X) + ", Y:" + base::FormatG(p.Y) + "}";
}

// Joins the items with commas inside braces after the type name. An empty sequence gives just the
// type and a pair of braces, such as geom.Path{}.
template <class Seq, class F>
std::string listLiteral(const std::string& type, const Seq& s, F item) {
  std::string o = type + "{";
  for (size_t i = 0; i < s.size(); ++i) {
    if (i > 0) o += ", ";
    o += item(s[i]);
  }
  return o + "}";
}

std::string pathLiteral(const std::string& type, const std::vector<geom::Point>& pts) {
  return listLiteral(type, pts, pointLiteral);
}

}  // namespace

// Renders a geometry as text for error messages. The visitor picks a branch at compile time, and
// nested shapes recurse through listLiteral down to single points. The last branch takes whatever
// alternative remains and reads Min and Max, so a new alternative in the variant needs its own
// branch above it.
std::string geomLiteral(const geom::Geom& g) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, geom::Point>) {
          return pointLiteral(v);
        } else if constexpr (std::is_same_v<T, geom::MultiPoint>) {
          return pathLiteral("geom.MultiPoint", v);
        } else if constexpr (std::is_same_v<T, geom::LineString>) {
          return pathLiteral("geom.LineString", v);
        } else if constexpr (std::is_same_v<T, geom::MultiLineString>) {
          return listLiteral("geom.MultiLineString", v, [](const geom::LineString& l) {
            return pathLiteral("geom.LineString", l);
          });
        } else if constexpr (std::is_same_v<T, geom::Polygon>) {
          return listLiteral("geom.Polygon", v,
                             [](const geom::Path& r) { return pathLiteral("geom.Path", r); });
        } else if constexpr (std::is_same_v<T, geom::MultiPolygon>) {
          return listLiteral("geom.MultiPolygon", v, [](const geom::Polygon& p) {
            return listLiteral("geom.Polygon", p,
                               [](const geom::Path& r) { return pathLiteral("geom.Path", r); });
          });
        } else {
          return "&geom.Bounds{Min:" + pointLiteral(v.Min) + ", Max:" + pointLiteral(v.Max) + "}";
        }
      },
      g);
}

Emissions::Emissions()
    : data_(std::make_unique<rtree::Rtree<const EmisRecord>>(rtree::kMinChildren,
                                                             rtree::kMaxChildren)) {}

// The index keeps a raw pointer while dataSlice_ takes over the owning one, so each record lives
// in its own heap allocation: its address stays valid when dataSlice_ grows or the Emissions
// object is moved. Insert must come before the push_back, which empties p. The bounds are taken
// here, so a record's shape should not change afterwards.
void Emissions::Add(EmisRecord r) {
  auto p = std::make_unique<EmisRecord>(std::move(r));
  data_->Insert(p.get(), p->GetBounds());
  dataSlice_.push_back(std::move(p));
}

// Gives the multiplier that turns a rate in the named units into μg/s; 2 kg/year, for instance,
// becomes about 63.42 μg/s. Names must match exactly, including letter case, and anything else is
// an error.
Result<double> emissionUnitFactor(std::string_view units) {
  if (units == "μg/s" || units == "ug/s") return 1.0;
  if (units == "kg/year") return 31.709791983764585;  // 1e9 μg/kg over 31536000 s
  if (units == "tons/year")
    return 28766.639396245562;  // 907.18474 kg/ton × 1e9 μg/kg over 31536000 s
  return base::InvalidArgumentError("tovra: invalid emissions units '" + std::string(units) + "'");
}

namespace {

// Where two edges of a polygon's rings cross each other at a point inside
// both (a bowtie's middle), if any: rings that only touch, or edges that
// overlap along a line, are not crossings.
std::optional<geom::Point> RingCrossing(const geom::Polygon& poly) {
  struct Edge {
    geom::Point a, b;
    // Position of the edge within its ring and the ring's edge count, kept because sorting loses
    // the original order and the neighbour test needs it.
    size_t ring, index, count;
    double minX, maxX;
  };
  std::vector<Edge> edges;
  for (size_t r = 0; r < poly.size(); ++r) {
    const geom::Path& ring = poly[r];
    const size_t n = ring.size();
    if (n < 2) continue;
    // Rings are closed whether or not the last point repeats the first.
    const bool closed = ring.front().X == ring.back().X && ring.front().Y == ring.back().Y;
    // A repeated last point would add an edge of zero length, so it is not counted. A square given
    // as 5 points with the first repeated and one given as 4 points both yield 4 edges; in the
    // second case the modulo below leads the last edge back to point 0.
    const size_t count = closed ? n - 1 : n;
    for (size_t i = 0; i < count; ++i) {
      const geom::Point& a = ring[i];
      const geom::Point& b = ring[(i + 1) % n];
      edges.push_back({a, b, r, i, count, std::min(a.X, b.X), std::max(a.X, b.X)});
    }
  }
  // Sorting by left end lets the inner loop stop at the first edge that starts to the right of e,
  // as all later ones do too. Earlier edges have already been paired with e.
  std::sort(edges.begin(), edges.end(),
            [](const Edge& x, const Edge& y) { return x.minX < y.minX; });
  // Tells on which side of the line from p to q the point r lies: 1 for left, -1 for right, 0 when
  // the three are in line.
  auto orient = [](const geom::Point& p, const geom::Point& q, const geom::Point& r) {
    const double v = (q.X - p.X) * (r.Y - p.Y) - (q.Y - p.Y) * (r.X - p.X);
    return v > 0 ? 1 : (v < 0 ? -1 : 0);
  };
  for (size_t i = 0; i < edges.size(); ++i) {
    const Edge& e = edges[i];
    for (size_t j = i + 1; j < edges.size() && edges[j].minX <= e.maxX; ++j) {
      const Edge& f = edges[j];
      if (e.ring == f.ring) {
        const size_t d = e.index > f.index ? e.index - f.index : f.index - e.index;
        // The second test catches the first and last edge of a ring: in a square, edges 0 and 3
        // differ by 3, and 3 + 1 equals the count of 4.
        if (d <= 1 || d + 1 == e.count) continue;  // neighbours share a point
      }
      // The sweep only guarantees overlap in X, so pairs whose Y ranges are apart are dropped
      // before the orientation tests.
      if (std::min(e.a.Y, e.b.Y) > std::max(f.a.Y, f.b.Y) ||
          std::min(f.a.Y, f.b.Y) > std::max(e.a.Y, e.b.Y)) {
        continue;
      }
      const int o1 = orient(e.a, e.b, f.a), o2 = orient(e.a, e.b, f.b);
      const int o3 = orient(f.a, f.b, e.a), o4 = orient(f.a, f.b, e.b);
      // Each edge must have its ends strictly on opposite sides of the other. An end lying on the
      // other edge gives orientation 0, so the product is 0 and a mere touch or overlap does not
      // count.
      if (o1 * o2 < 0 && o3 * o4 < 0) {
        const double d1 = (e.b.X - e.a.X) * (f.a.Y - e.a.Y) - (e.b.Y - e.a.Y) * (f.a.X - e.a.X);
        const double d2 = (e.b.X - e.a.X) * (f.b.Y - e.a.Y) - (e.b.Y - e.a.Y) * (f.b.X - e.a.X);
        // d1 and d2 are proportional to the signed distances of f's ends from e's line and have
        // opposite signs here, so the divisor is not zero. With e from (0,0) to (2,2) and f from
        // (2,0) to (0,2), d1 is -4, d2 is 4 and t is 0.5, giving the point (1,1).
        const double t = d1 / (d1 - d2);
        return geom::Point{f.a.X + t * (f.b.X - f.a.X), f.a.Y + t * (f.b.Y - f.a.Y)};
      }
    }
  }
  return std::nullopt;
}

// Why a record's shape cannot carry emissions ("" when it can): a polygon
// without area or a line without length would divide its rates by zero when
// they are shared among cells. A polygon whose boundary crosses itself is an
// error of its own (crossing set).
std::string UnusableShape(const geom::Geom& g, std::optional<geom::Point>* crossing) {
  if (const auto* p = std::get_if<geom::Polygon>(&g)) {
    *crossing = RingCrossing(*p);
    // Tested before the area because the two loops of a bowtie can cancel to zero area, and the
    // crossing is the more useful reason to report.
    if (crossing->has_value()) return "its boundary crosses itself";
    // Written as a negated comparison so that a NaN area is refused along with zero and negative
    // ones.
    if (!(p->Area() > 0)) return "its polygon has no area";
  } else if (const auto* mp = std::get_if<geom::MultiPolygon>(&g)) {
    for (const geom::Polygon& part : *mp) {
      *crossing = RingCrossing(part);
      if (crossing->has_value()) return "its boundary crosses itself";
    }
    // The area is that of the whole shape, so one flat part does not exclude a record whose other
    // parts have area.
    if (!(mp->Area() > 0)) return "its polygon has no area";
  } else if (std::holds_alternative<geom::LineString>(g) ||
             std::holds_alternative<geom::MultiLineString>(g)) {
    if (!(geom::Length(g) > 0)) return "its line has no length";
  }
  return "";
}

}  // namespace

Result<Emissions> ReadEmissionShapefiles(const proj::SR& gridSR, std::string_view units,
                                         base::Chan<std::string>* c,
                                         const std::vector<std::string>& shapefiles) {
  // Unknown units end the call before any file is opened.
  TOVRA_ASSIGN_OR_RETURN(const double factor, emissionUnitFactor(units));
  Emissions e;
  // Warnings go where the progress messages go.
  auto warn = [c](const std::string& text) {
    // Falls back to the log when there is no channel or Send returns false, so a warning is not
    // lost. The progress message below has no such fallback.
    if (c == nullptr || !c->Send(text)) base::Log(text);
  };
  std::vector<std::string> empty;
  for (const std::string& path : shapefiles) {
    if (c != nullptr) c->Send("Loading emissions shapefile: " + path + ".");
    std::string base = path;
    // The path may be given with or without the .shp ending; base then serves to find the
    // companion table and to word the messages.
    if (base.size() >= 4 && base.compare(base.size() - 4, 4, ".shp") == 0)
      base.resize(base.size() - 4);
    auto d = shp::NewDecoder(base + ".shp");
    if (!d.ok()) {
      return Error("there was a problem reading the emissions shapefile '" + base +
                       "'. The error message was " + d.error().message() + ".",
                   d.error().code());
    }
    // The rates live in the attribute table: without it every record would
    // silently emit nothing.
    if (shp::CompanionFile(base, "dbf").empty()) {
      d->Close();
      return base::NotFoundError("there was a problem reading the emissions shapefile '" + base +
                                 "'. The error message was " + base +
                                 ".dbf: the attribute table is missing.");
    }
    // A table without any rate column would silently emit nothing.
    auto columns = d->ColumnNames();
    if (!columns.ok()) {
      d->Close();
      return Error("there was a problem reading the emissions shapefile '" + base +
                   "'. The error message was " + columns.error().message() + ".");
    }
    bool rates = false;
    std::string listed;
    for (const std::string& col : *columns) {
      listed += (listed.empty() ? "" : ", ") + col;
      // One matching column is enough to accept the file.
      for (const char* p : {"VOC", "NOx", "NH3", "SOx", "PM2_5"})
        rates = rates || equalFold(col, p);
    }
    if (!rates) {
      d->Close();
      return base::InvalidArgumentError(
          "tovra: the emissions shapefile " + base +
          ".shp has none of the emission rate columns VOC, NOx, NH3, SOx and PM2_5 "
          "(letter case ignored); its columns are: " +
          (listed.empty() ? std::string("none") : listed));
    }
    auto sr = d->SR();
    if (!sr.ok()) {
      d->Close();
      return Error(
          "there was a problem reading the projection information for the emissions shapefile '" +
              base + "'. The error message was " + sr.error().message() + ".",
          sr.error().code());
    }
    // Built per file, since each shapefile brings its own projection.
    auto trans = proj::NewTransform(**sr, gridSR);
    if (!trans.ok()) {
      d->Close();
      return Error(
          "there was a problem creating a spatial reprojector for the emissions shapefile '" +
              base + "'. The error message was " + trans.error().message() + ".",
          trans.error().code());
    }
    // The records of a file share this one string instead of each holding a copy. It keeps the
    // path as the caller gave it, and weightFactor uses it in its error messages.
    auto file = std::make_shared<const std::string>(path);
    emisRow row;
    int64_t records = 0, leftOut = 0;
    double leftOutRates[5] = {};
    // The row is reset after each record so that no value carries over into the next one. This
    // also happens on the continue for left-out records, which keeps rec in step with the file's
    // zero-based record numbers.
    for (int64_t rec = 0; d->DecodeRow(row); ++rec, row = emisRow{}) {
      ++records;
      if (!row.Geom) {
        d->Close();
        return base::CorruptError("there was a problem reading emissions file " + base +
                                  ": record " + std::to_string(rec) +
                                  " has no shape (a null shape or an empty point)");
      }
      auto g = geom::Transform(*row.Geom, *trans);
      if (!g.ok()) {
        d->Close();
        return Error("there was a problem spatially reprojecting in emissions file " + base +
                         ". The error message was " + g.error().message(),
                     g.error().code());
      }
      EmisRecord r;
      r.Geom = std::move(*g);
      r.File = file;
      r.Record = rec;
      const std::pair<const char*, double> rates[] = {{"VOC", row.VOC},
                                                      {"NOx", row.NOx},
                                                      {"NH3", row.NH3},
                                                      {"SOx", row.SOx},
                                                      {"PM2_5", row.PM25}};
      // Checked before scaling, so the message shows the value as read from the file. A single NaN
      // or infinite rate ends the whole read, as it would otherwise spread into the cell totals.
      for (const auto& [col, v] : rates) {
        if (!std::isfinite(v)) {
          d->Close();
          return base::InvalidArgumentError("tovra: emissions file " + base + ", record " +
                                            std::to_string(rec) + ": the " + col +
                                            " emission rate reads as " + base::FormatG(v));
        }
      }
      r.VOC = row.VOC * factor;
      r.NOx = row.NOx * factor;
      r.NH3 = row.NH3 * factor;
      r.SOx = row.SOx * factor;
      r.PM25 = row.PM25 * factor;
      // Unlike the rates, missing stack data is tolerated: a NaN height becomes 0, which makes
      // setEmissionsFlux treat the record as a ground-level source.
      auto zeroNaN = [](double v) { return std::isnan(v) ? 0.0 : v; };
      r.Height = zeroNaN(row.Height);
      r.Diam = zeroNaN(row.Diam);
      r.Temp = zeroNaN(row.Temp);
      r.Velocity = zeroNaN(row.Velocity);
      std::optional<geom::Point> crossing;
      // Done on the reprojected shape, because that is the one whose area or length the weights
      // are based on. A crossing stops the read, while a shape without area or length is only left
      // out.
      if (const std::string why = UnusableShape(r.Geom, &crossing); !why.empty()) {
        if (crossing) {
          d->Close();
          return base::InvalidArgumentError(
              "tovra: emissions file " + base + ".shp, record " + std::to_string(rec) + ": " + why +
              " (near x=" + base::FormatG(crossing->X) + ", y=" + base::FormatG(crossing->Y) +
              " in the grid projection), so the share of its emissions in each grid cell is "
              "undefined; repair the polygon (split it into polygons whose rings do not cross)");
        }
        // Only the first ten left-out records of each file get their own warning; the summary
        // after the loop still counts them all.
        constexpr int64_t kNamed = 10;
        if (leftOut < kNamed) {
          warn("warning: emissions file " + base + ".shp, record " + std::to_string(rec) + ": " +
               why + ", so it is left out");
        }
        ++leftOut;
        // These rates are already scaled, which is why the summary can give its sums in μg/s.
        const double rs[5] = {r.VOC, r.NOx, r.NH3, r.SOx, r.PM25};
        for (int i = 0; i < 5; ++i) leftOutRates[i] += rs[i];
        continue;
      }
      e.Add(std::move(r));
    }
    if (leftOut > 0) {
      const char* names[5] = {"VOC", "NOx", "NH3", "SOx", "PM2_5"};
      std::string line = "warning: emissions file " + base + ".shp: " + std::to_string(leftOut) +
                         " of " + std::to_string(records) +
                         " records left out (no area or length); their emissions, not in the "
                         "totals:";
      for (int i = 0; i < 5; ++i) {
        line += std::string(" ") + names[i] + " " + base::FormatG(leftOutRates[i]) + " μg/s";
      }
      warn(line);
    }
    // The error check keeps a file that failed on its first record from being reported as empty.
    if (records == 0 && d->Error().ok()) {
      warn("warning: the emissions file " + base + ".shp holds no records");
      empty.push_back(base + ".shp");
    }
    // DecodeRow returns false both at the end of the file and on failure, so this status is what
    // tells them apart. It is fetched before the decoder is closed.
    Status err = d->Error();
    d->Close();
    if (!err.ok()) {
      return Error("problem reading emissions shapefile.\nfile: " + base +
                       "\nerror: " + err.error().message(),
                   err.error().code());
    }
  }
  // One empty file among several only earns a warning; the run stops when all of them are empty.
  // An empty list of files is accepted and gives an empty set.
  if (!shapefiles.empty() && empty.size() == shapefiles.size()) {
    std::string list;
    for (const std::string& f : empty) list += (list.empty() ? "" : ", ") + f;
    return base::InvalidArgumentError("tovra: every emissions file holds no records (" + list +
                                      "): there are no emissions to run with");
  }
  // Reached when at least one file had records but each of them was left out.
  if (!shapefiles.empty() && e.EmisRecords().empty()) {
    return base::InvalidArgumentError(
        "tovra: no record of the emissions files can be used (every shape has no area or "
        "length, see the warnings above): there are no emissions to run with");
  }
  return e;
}

namespace {

// calcWeightFactor for a geometry read from src (or from no file when null):
// a clipping failure names src's file and record before its own text.
Result<double> weightFactor(const geom::Geom& g, const Cell& c, const EmisRecord* src) {
  auto named = [src](const Error& e) {
    if (src == nullptr || !src->File) return e;
    return e.Wrap("tovra: emissions file " + *src->File + ", record " +
                  std::to_string(src->Record));
  };
  if (const auto* p = std::get_if<geom::Point>(&g)) {
    switch (geom::Within(*p, c.Polygons())) {
      case geom::WithinStatus::Inside:
        return 1.0;
      case geom::WithinStatus::Outside:
        return 0.0;
      // A source on a shared border is split so that the cells around it add up to 1: two cells
      // meeting at an edge take 0.5 each, four meeting at a corner take 0.25 each. Where two small
      // cells meet the side of a larger one, the split is 0.25 + 0.25 + 0.5.
      case geom::WithinStatus::OnEdge:
        if (!c.Polygonal.empty() && !c.Polygonal[0].empty()) {
          for (const geom::Point& v : c.Polygonal[0]) {
            // Corners are matched by exact coordinates and only against the first ring of the
            // cell.
            if (v.X == p->X && v.Y == p->Y) return 0.25;
          }
        }
        return 0.5;
    }
    return 0.0;
  }
  if (std::holds_alternative<geom::Polygon>(g) || std::holds_alternative<geom::MultiPolygon>(g)) {
    const geom::Polygon poly = flattenPolygonal(g);
    auto inr = intersectPolygons(poly, c.Polygonal);
    if (!inr.ok()) return named(inr.error());
    const geom::Polygon& in = *inr;
    if (in.empty()) return 0.0;
    // A polygon of area 8 with 2 of it inside the cell gives 0.25. The divisor is the area of the
    // whole shape, which the reader has checked to be above zero; other callers must ensure that
    // themselves.
    return in.Area() / geom::Area(g);
  }
  if (const auto* l = std::get_if<geom::LineString>(&g)) {
    // The single line is wrapped in a span of length one, so it goes through the same calculation
    // as a multi-line.
    auto share = op::LineShare(std::span<const geom::LineString>(l, 1), c.Polygons());
    if (!share.ok()) {
      return base::FatalRunError("while allocating emissions to grid: " +
                                 named(share.error()).message());
    }
    return *share;
  }
  if (const auto* ml = std::get_if<geom::MultiLineString>(&g)) {
    auto share =
        op::LineShare(std::span<const geom::LineString>(ml->data(), ml->size()), c.Polygons());
    if (!share.ok()) {
      return base::FatalRunError("while allocating emissions to grid: " +
                                 named(share.error()).message());
    }
    return *share;
  }
  // Shapes with no sharing rule, such as a MultiPoint or plain bounds, end up here and return an
  // error.
  return base::FatalRunError("unsupported geometry type: " + geomLiteral(g) + " in emissions file");
}

}  // namespace

// Share of g that belongs to cell c, for callers without a source record; errors therefore name no
// file.
Result<double> calcWeightFactor(const geom::Geom& g, const Cell& c) {
  return weightFactor(g, c, nullptr);
}

// Replaces the cell's emission flux with the sum over the sources that reach it. Because the row
// starts from zeros, calling it again does not add the same emissions twice. The cell's layer and
// shape must be set beforehand, and an error can leave the flux partly summed.
Status setEmissionsFlux(Cell& c, const Emissions& e, const Mechanism& m) {
  // Most cells hold no source: their flux shares the row of zeros until a
  // source writes it.
  c.EmisFlux.assignZeros(static_cast<size_t>(m.Len()));
  // The search compares bounding boxes only, so it can return sources that do not really touch the
  // cell; those get weight 0 below.
  for (const EmisRecord* r : e.SearchIntersect(c.GetBounds())) {
    // A source with a stack height goes to the cells its plume falls in, as decided by IsPlumeIn,
    // whatever their layer. One without height goes to layer 0 only.
    if (r->Height > 0) {
      TOVRA_ASSIGN_OR_RETURN(Cell::PlumeIn in,
                             c.IsPlumeIn(r->Height, r->Diam, r->Temp, r->Velocity));
      if (!in.in) continue;
    } else if (c.Layer != 0) {
      continue;
    }
    TOVRA_ASSIGN_OR_RETURN(const double w, weightFactor(r->Geom, c, r));
    // Skipping here avoids a write of zeros, so an untouched cell keeps sharing the common row.
    if (w == 0) continue;
    // The weight scales all five rates alike: a source of 100 μg/s with weight 0.25 passes 25 to
    // the mechanism for this cell.
    TOVRA_RETURN_IF_ERROR(m.AddEmisFlux(c, "VOC", r->VOC * w));
    TOVRA_RETURN_IF_ERROR(m.AddEmisFlux(c, "NOx", r->NOx * w));
    TOVRA_RETURN_IF_ERROR(m.AddEmisFlux(c, "NH3", r->NH3 * w));
    TOVRA_RETURN_IF_ERROR(m.AddEmisFlux(c, "SOx", r->SOx * w));
    TOVRA_RETURN_IF_ERROR(m.AddEmisFlux(c, "PM2_5", r->PM25 * w));
  }
  return Status();
}

}  // namespace tovra
