#include "core/grid/population.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "base/text.h"
#include "core/grid/celldata.h"
#include "geom/encoding/shp/shp.h"

namespace tovra {

PopIndices popIndicesOf(const VarGridConfig& config) {
  PopIndices out;
  for (size_t i = 0; i < config.CensusPopColumns.size(); ++i) {
    out.insert_or_assign(config.CensusPopColumns[i], static_cast<int>(i));
  }
  return out;
}

MortIndices mortIndicesOf(const VarGridConfig& config) {
  MortIndices out;
  int i = 0;
  // std::map keeps its keys in byte order.
  for (const auto& kv : config.MortalityRateColumns) out.emplace(kv.first, i++);
  return out;
}

Result<double> s2f(std::string_view s) {
  auto trimmed = [](char ch) { return ch == '\0' || ch == '*' || ch == ' '; };
  while (!s.empty() && trimmed(s.front())) s.remove_prefix(1);
  while (!s.empty() && trimmed(s.back())) s.remove_suffix(1);
  if (s.empty()) return 0.0;
  const std::string original(s);
  bool negative = false;
  std::string_view body = s;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  auto bad = [&]() {
    return base::InvalidArgumentError("tovra: s2f: " + base::Quote(original) + " is not a number");
  };
  if (body.empty() || body.front() == '+' || body.front() == '-') return bad();
  std::string lower(body);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  // nan takes no sign; inf and infinity may have one.
  if (lower == "nan") {
    if (body.size() != s.size()) return bad();
    return std::nan("");
  }
  if (lower == "inf" || lower == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // Plain decimal notation only: digits, one point, an exponent.
  for (char ch : lower) {
    if (!(std::isdigit(static_cast<unsigned char>(ch)) || ch == '.' || ch == 'e' || ch == '+' ||
          ch == '-')) {
      return bad();
    }
  }
  double v = 0;
  auto [ptr, ec] =
      std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (ptr != body.data() + body.size()) return bad();
  if (ec == std::errc::result_out_of_range) {
    // Too large reads as infinity, too small as zero, as strtod gives them.
    v = std::strtod(original.c_str(), nullptr);
    return v;
  }
  if (ec != std::errc()) return bad();
  return negative ? -v : v;
}

namespace {

struct ShapeSource {
  const char* what;       // "population", "mortality rate"
  const char* loadName;   // "loadPopulation", "loadMortality"
  const char* shapeWord;  // "population shapes", "mortality rate shapes"
};

// Reads every record of a polygon shapefile with the named columns, in the
// grid projection. add(polygon, values, record) stores one record; record
// counts the file's records from 0.
template <class Add>
Status readPolygonFile(const std::string& path, const std::vector<std::string>& columns,
                       const proj::SR& gridSR, const ShapeSource& src, Add add) {
  TOVRA_ASSIGN_OR_RETURN(shp::Decoder d, shp::NewDecoder(path));
  auto srcSR = d.SR();
  if (!srcSR.ok()) {
    d.Close();
    return srcSR.error();
  }
  auto trans = proj::NewTransform(**srcSR, gridSR);
  if (!trans.ok()) {
    d.Close();
    // A definition the transform refuses is the file's fault: name it.
    return trans.error().Wrap(std::string("tovra: ") + src.loadName + ": " + path);
  }
  for (int64_t rec = 0;; ++rec) {
    shp::Decoder::Row row = d.DecodeRowFields(std::span<const std::string>(columns));
    if (!row.more) break;
    std::vector<double> values(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) {
      auto it = row.fields.find(columns[i]);
      if (it == row.fields.end()) {
        // A table that cannot be read is reported as such, not as a table
        // without the column.
        Status readErr = d.Error();
        d.Close();
        if (!readErr.ok() && readErr.error().code() != ErrorCode::kNotFound) return readErr;
        return base::NotFoundError(std::string("tovra: loading ") + src.what +
                                   " shapefile: missing attribute column " + columns[i]);
      }
      auto v = s2f(it->second);
      if (!v.ok()) {
        d.Close();
        return v.error();
      }
      if (std::isnan(*v)) {
        d.Close();
        if (std::string_view(src.what) == "population")
          return base::InvalidArgumentError("tovra: loadPopulation: NaN population value");
        return base::InvalidArgumentError("NaN mortality rate!");
      }
      values[i] = *v;
    }
    if (!d.Error().ok()) break;
    auto notPolygon = [&]() {
      return base::InvalidArgumentError(std::string("tovra: ") + src.loadName + ": " +
                                        src.shapeWord + " need to be polygons");
    };
    if (!row.g) {
      d.Close();
      return notPolygon();
    }
    auto g = geom::Transform(*row.g, *trans);
    if (!g.ok()) {
      d.Close();
      return g.error();
    }
    if (!std::holds_alternative<geom::Polygon>(*g) &&
        !std::holds_alternative<geom::MultiPolygon>(*g)) {
      d.Close();
      return notPolygon();
    }
    add(flattenPolygonal(*g), std::move(values), rec);
  }
  Status err = d.Error();
  d.Close();
  return err;
}

}  // namespace

Result<std::pair<Population, PopIndices>> loadPopulation(const VarGridConfig& config,
                                                         const proj::SR& gridSR) {
  Population pop;
  PopIndices idx = popIndicesOf(config);
  Status s = readPolygonFile(config.CensusFile, config.CensusPopColumns, gridSR,
                             {"population", "loadPopulation", "population shapes"},
                             [&](geom::Polygon p, std::vector<double> v, int64_t rec) {
                               PopulationRecord r;
                               r.Record = rec;
                               r.area = p.Area();
                               r.Polygonal = std::move(p);
                               r.PopData = std::move(v);
                               pop.Insert(std::move(r));
                             });
  if (!s.ok()) return s.error();
  return std::make_pair(std::move(pop), std::move(idx));
}

Result<std::pair<MortalityRates, MortIndices>> loadMortality(const VarGridConfig& config,
                                                             const proj::SR& gridSR) {
  MortalityRates mort;
  MortIndices idx = mortIndicesOf(config);
  std::vector<std::string> columns;
  for (const auto& kv : config.MortalityRateColumns) columns.push_back(kv.first);
  Status s = readPolygonFile(config.MortalityRateFile, columns, gridSR,
                             {"mortality rate", "loadMortality", "mortality rate shapes"},
                             [&](geom::Polygon p, std::vector<double> v, int64_t rec) {
                               MortalityRecord r;
                               r.Record = rec;
                               r.Polygonal = std::move(p);
                               r.MortData = std::move(v);
                               mort.Insert(std::move(r));
                             });
  if (!s.ok()) return s.error();
  return std::make_pair(std::move(mort), std::move(idx));
}

Result<PopMort> LoadPopMort(const VarGridConfig& config) {
  TOVRA_RETURN_IF_ERROR(config.Check());
  // A rate weighted by a census column that is not loaded would be weighted
  // by some other group; refuse it before reading anything.
  const PopIndices popIdx = popIndicesOf(config);
  for (const auto& [rate, census] : config.MortalityRateColumns) {
    if (popIdx.find(census) == popIdx.end()) {
      return base::InvalidArgumentError(
          "tovra: mortality rate column " + rate + " is weighted by census column " + census +
          ", which is not one of CensusPopColumns " + base::FormatList(config.CensusPopColumns));
    }
  }
  auto sr = proj::Parse(config.GridProj);
  if (!sr.ok()) return sr.error().Wrap("tovra: while parsing GridProj");
  auto pop = loadPopulation(config, **sr);
  if (!pop.ok()) return pop.error().Wrap("tovra: while loading population");
  auto mort = loadMortality(config, **sr);
  if (!mort.ok()) return mort.error().Wrap("tovra: while loading mortality rate");
  PopMort out;
  out.pop = std::move(pop->first);
  out.popIndices = std::move(pop->second);
  out.mortRates = std::move(mort->first);
  out.mortIndices = std::move(mort->second);
  return out;
}

Status loadPopMortalityRate(Cell& c, const VarGridConfig& config, const MortalityRates& mortRates,
                            const MortIndices& mortIndices, const Population& pop,
                            const PopIndices& popIndices) {
  // Positions of each rate column and of the census column that weights it.
  struct Pair {
    size_t rate;
    size_t census;
  };
  std::vector<Pair> pairs;
  for (const auto& [rate, census] : config.MortalityRateColumns) {
    auto r = mortIndices.find(rate);
    auto g = popIndices.find(census);
    if (r == mortIndices.end() || static_cast<size_t>(r->second) >= c.MortData.size()) continue;
    const size_t gi = g == popIndices.end() ? 0 : static_cast<size_t>(g->second);
    if (gi >= c.PopData.size()) continue;
    pairs.push_back({static_cast<size_t>(r->second), gi});
  }
  auto gridCol = popIndices.find(config.PopGridColumn);
  const bool haveGridCol = gridCol != popIndices.end();

  struct Piece {
    const MortalityRecord* m;
    double b;
  };
  std::vector<Piece> pieces;
  for (const PopulationRecord* p : pop.SearchIntersect(c.GetBounds())) {
    // A clipping failure names the record whose shape could not be cut.
    auto Ir = intersectPolygons(c.Polygonal, p->Polygonal);
    if (!Ir.ok()) {
      return Ir.error().Wrap("tovra: census shapefile " + config.CensusFile + ", record " +
                             std::to_string(p->Record));
    }
    const geom::Polygon I = std::move(*Ir);
    const double a = I.Area();
    if (a == 0) continue;
    const double P = p->area;
    const double share = a / P;
    const size_t n = std::min(c.PopData.size(), p->PopData.size());
    for (size_t j = 0; j < n; ++j) c.PopData[j] += share * p->PopData[j];
    if (haveGridCol && static_cast<size_t>(gridCol->second) < p->PopData.size() &&
        p->PopData[static_cast<size_t>(gridCol->second)] / P > config.PopDensityThreshold) {
      c.AboveDensityThreshold = true;
    }
    if (pairs.empty()) continue;
    pieces.clear();
    double S = 0;
    for (const MortalityRecord* m : mortRates.SearchIntersect(I.GetBounds())) {
      auto Imr = intersectPolygons(I, m->Polygonal);
      if (!Imr.ok()) {
        return Imr.error().Wrap("tovra: mortality rate shapefile " + config.MortalityRateFile +
                                ", record " + std::to_string(m->Record) +
                                " (over census shapefile " + config.CensusFile + ", record " +
                                std::to_string(p->Record) + ")");
      }
      const geom::Polygon& Im = *Imr;
      const double b = Im.Area();
      if (b == 0) continue;
      pieces.push_back({m, b});
      S += b;
    }
    for (const Piece& pc : pieces) {
      for (const Pair& pr : pairs) {
        if (pr.census >= p->PopData.size() || pr.rate >= pc.m->MortData.size()) continue;
        c.MortData[pr.rate] += share * p->PopData[pr.census] * pc.m->MortData[pr.rate] * (pc.b / S);
      }
    }
  }
  for (const Pair& pr : pairs) {
    const double p = std::as_const(c.PopData)[pr.census];
    if (p > 0) c.MortData[pr.rate] /= p;
  }
  return Status();
}

}  // namespace tovra
