#include "core/results/output.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

#include "aqhealth/aqhealth.h"
#include "base/fatal.h"
#include "base/log.h"
#include "base/text.h"
#include "core/run/cellfields.h"
#include "core/run/mechanism.h"
#include "geom/encoding/shp/shp.h"

namespace tovra {

const std::map<std::string, BaselinePolLabel, std::less<>>& baselinePolLabels() {
  static const std::map<std::string, BaselinePolLabel, std::less<>> labels = {
      {"BaselineTotalPM25", {{2}, {1}}},
      {"BaselineVOC", {{0}, {1}}},
      {"BaselineSOA", {{1}, {1}}},
      {"BaselineNH3", {{3}, {1.215886682801802}}},
      {"BaselinePNH4", {{4}, {1.2878486724210556}}},
      {"BaselineSOx", {{5}, {0.500519789461854}}},
      {"BaselinePSO4", {{6}, {0.3337958760482682}}},
      {"BaselineNOx", {{7}, {3.284535258126468}}},
      {"BaselinePNO3", {{8}, {4.426810740574154}}},
  };
  return labels;
}

namespace {

// Where the values of one variable come from.
struct Source {
  enum class Kind { kMechanism, kBaseline, kPopulation, kMortality, kField } kind;
  const BaselinePolLabel* baseline = nullptr;
  int position = 0;  // population or mortality column
};

template <class Map>
const int* FindColumn(const Map& columns, std::string_view v) {
  auto it = columns.find(std::string(v));
  return it == columns.end() ? nullptr : &it->second;
}

// The non-mechanism source of v, or none.
std::optional<Source> StaticSource(std::string_view v, const std::map<std::string, int>& popIndices,
                                   const std::map<std::string, int>& mortIndices) {
  const auto& labels = baselinePolLabels();
  if (auto it = labels.find(v); it != labels.end()) {
    return Source{Source::Kind::kBaseline, &it->second, 0};
  }
  if (const int* p = FindColumn(popIndices, v))
    return Source{Source::Kind::kPopulation, nullptr, *p};
  if (const int* p = FindColumn(mortIndices, v))
    return Source{Source::Kind::kMortality, nullptr, *p};
  return std::nullopt;
}

double At(const SpeciesList& v, int pos, const char* what) {
  if (pos < 0 || static_cast<size_t>(pos) >= v.size()) {
    base::Fatal(std::string("tovra: cell ") + what + " has no column " + std::to_string(pos));
  }
  return v[pos];
}

Result<double> ValueFrom(const Source& s, const Cell& c, std::string_view v) {
  switch (s.kind) {
    case Source::Kind::kBaseline: {
      double sum = 0;
      for (size_t i = 0; i < s.baseline->positions.size(); ++i) {
        sum += At(c.CBaseline, s.baseline->positions[i], "CBaseline") * s.baseline->factors[i];
      }
      return sum;
    }
    case Source::Kind::kPopulation:
      return At(c.PopData, s.position, "PopData");
    case Source::Kind::kMortality:
      return At(c.MortData, s.position, "MortData");
    case Source::Kind::kField:
    case Source::Kind::kMechanism:
      break;
  }
  return CellFieldValue(c, v);
}

std::string ExtensionlessBase(const std::string& fileName) {
  const size_t slash = fileName.find_last_of('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = fileName.find_last_of('.');
  if (dot != std::string::npos && dot >= start) return fileName.substr(0, dot);
  return fileName;
}

// The name of a linear unit of a .prj for a to-metre factor.
std::string LinearUnitName(double toMeter) {
  if (toMeter == 1) return "Meter";
  if (toMeter == 1000) return "Kilometer";
  if (toMeter == 0.3048) return "Foot";
  if (toMeter == 0.3048006096012192) return "Foot_US";
  return "Unknown";
}

}  // namespace

Result<double> getValue(const Cell& c, std::string_view v,
                        const std::map<std::string, int>& popIndices,
                        const std::map<std::string, int>& mortIndices, const Mechanism& m) {
  if (Result<double> r = m.Value(c, v); r.ok()) return r;
  if (std::optional<Source> s = StaticSource(v, popIndices, mortIndices))
    return ValueFrom(*s, c, v);
  return CellFieldValue(c, v);
}

std::string getUnits(const Tovra& d, std::string_view v, const Mechanism& m) {
  if (Result<std::string> u = m.Units(v); u.ok()) return *u;
  if (baselinePolLabels().count(v) > 0) return "μg/m³";
  if (FindColumn(d.popIndices, v) != nullptr) return "people/grid cell";
  if (FindColumn(d.mortIndices, v) != nullptr) return "deaths/100,000";
  {
    std::string s(v);
    if (size_t p = s.find(" deaths"); p != std::string::npos) {
      s.erase(p, 7);
      if (FindColumn(d.popIndices, s) != nullptr) return "deaths/grid cell";
    }
  }
  if (const CellField* f = FindCellField(v)) return std::string(f->units);
  base::Fatal("Unknown variable " + std::string(v) + ".");
}

OutputOptionList OutputOptions(const Tovra& d, const Mechanism& m) {
  OutputOptionList o;
  auto add = [&o](std::string name, std::string description) {
    o.names.push_back(std::move(name));
    o.descriptions.push_back(std::move(description));
  };
  for (const std::string& s : m.Species()) {
    add(s, s.find("Emissions") != std::string::npos ? s : s + " Concentration");
  }
  for (const auto& [name, label] : baselinePolLabels()) add(name, name + "Concentration");
  for (const auto& [name, pos] : d.popIndices) add(name, name + "Population");
  for (const auto& [name, pos] : d.mortIndices) {
    std::string s = name;
    if (size_t p = s.find("Mort"); p != std::string::npos) s.erase(p, 4);
    add(name, s + "MortalityRate");
  }
  for (const CellField& f : CellFields()) {
    if (!f.description.empty()) add(std::string(f.name), std::string(f.description));
  }
  o.units.reserve(o.names.size());
  for (const std::string& n : o.names) o.units.push_back(getUnits(d, n, m));
  return o;
}

Result<std::vector<double>> toArray(const Tovra& d, std::string_view v, int layer,
                                    const Mechanism& m) {
  std::vector<double> out;
  // The mechanism answers by name, so the first cell decides whether it is
  // the source; the other sources depend on the name alone.
  std::optional<Source> source;
  // No pass runs while the cells are read.
  std::shared_lock pass(d.passMutex);
  for (size_t i = 0; i < d.cells.len(); ++i) {
    const Cell& c = *d.cells[i];
    if (layer >= 0 && c.Layer > layer) break;
    if (layer != -1 && c.Layer != layer) continue;
    if (!source) {
      if (m.Value(c, v).ok()) {
        source = Source{Source::Kind::kMechanism};
      } else if (std::optional<Source> s = StaticSource(v, d.popIndices, d.mortIndices)) {
        source = *s;
      } else {
        source = Source{Source::Kind::kField};
      }
    }
    Result<double> r = source->kind == Source::Kind::kMechanism
                           ? getValue(c, v, d.popIndices, d.mortIndices, m)
                           : ValueFrom(*source, c, v);
    if (!r.ok()) return r.error();
    out.push_back(*r);
  }
  return out;
}

Status checkModelVars(const Tovra& d, const Mechanism& m, std::span<const std::string> names) {
  const OutputOptionList options = OutputOptions(d, m);
  const std::set<std::string, std::less<>> known(options.names.begin(), options.names.end());
  for (const std::string& n : names) {
    if (known.count(n) == 0)
      return base::NotFoundError("tovra: undefined variable name '" + n + "'");
  }
  return Status();
}

Result<std::shared_ptr<Outputter>> NewOutputter(std::string fileName, bool allLayers,
                                                expr::OutputTable outputVariables,
                                                const expr::FunctionTable& outputFunctions,
                                                const Mechanism& m) {
  auto o = std::make_shared<Outputter>();
  o->fileName = std::move(fileName);
  o->allLayers = allLayers;
  o->outputVariables = std::move(outputVariables);
  o->outputFunctions = aqhealth::OutputFunctions();
  for (const auto& [name, f] : outputFunctions) o->outputFunctions.insert_or_assign(name, f);
  o->m = &m;
  TOVRA_ASSIGN_OR_RETURN(o->modelVariables,
                         expr::ResolveOutputs(o->outputVariables, o->outputFunctions));
  return o;
}

DomainManipulator Outputter::CheckOutputVars(const Mechanism& mech) {
  std::shared_ptr<Outputter> self = shared_from_this();
  const Mechanism* mp = &mech;
  return [self, mp](Tovra& d) -> Status {
    TOVRA_RETURN_IF_ERROR(checkModelVars(d, *mp, self->modelVariables));
    return expr::CheckOutputNames(self->outputVariables);
  };
}

Result<std::map<std::string, std::vector<double>>> Results(const Tovra& d, Outputter& o) {
  if (o.m == nullptr) base::Fatal("tovra: Results of an outputter without a mechanism");
  const int layer = o.allLayers ? -1 : 0;
  std::vector<std::vector<double>> columns;
  columns.reserve(o.modelVariables.size());
  for (const std::string& v : o.modelVariables) {
    TOVRA_ASSIGN_OR_RETURN(std::vector<double> col, toArray(d, v, layer, *o.m));
    columns.push_back(std::move(col));
  }
  return expr::EvaluateOutputs(o.outputVariables, o.outputFunctions, o.modelVariables, columns);
}

Result<std::string> PrjText(const proj::SR& sr) {
  if (sr.Name == "longlat") {
    return std::string(
        "GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\",6378137,298.257223563]]"
        ","
        "PRIMEM[\"Greenwich\",0],UNIT[\"Degree\",0.017453292519943295]]");
  }
  // The names a Lambert conformal conic projection goes by, in parameter
  // strings and in WKT.
  std::string name = sr.Name;
  for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (name != "lcc" && name != "lambert_conformal_conic" && name != "lambert_conformal_conic_2sp" &&
      name != "lambert tangential conformal conic projection") {
    return base::UnimplementedError("only `lcc` and `longlat` projections are supported, not " +
                                    sr.Name);
  }
  auto deg = [](double rad) { return base::FormatG(rad / 3.141592653589793 * 180); };
  // A sphere has an inverse flattening of 0 in this notation.
  const double rf = (sr.sphere || !std::isfinite(sr.Rf) || sr.Rf <= 0) ? 0 : sr.Rf;
  const double toMeter = std::isfinite(sr.ToMeter) && sr.ToMeter > 0 ? sr.ToMeter : 1;
  // False easting and northing are held in metres and written in the
  // linear unit of the projection.
  auto offset = [toMeter](double metres) {
    return base::FormatG(std::isfinite(metres) ? metres / toMeter : 0);
  };
  return "PROJCS[\"Lambert_Conformal_Conic\",GEOGCS[\"GCS_unnamed ellipse\",DATUM[\"D_unknown\","
         "SPHEROID[\"Unknown\"," +
         base::FormatF(sr.A, 6) + "," + base::FormatG(rf) +
         "]],PRIMEM[\"Greenwich\",0],UNIT[\"Degree\",0.017453292519943295]],"
         "PROJECTION[\"Lambert_Conformal_Conic\"],PARAMETER[\"standard_parallel_1\"," +
         deg(sr.Lat1) + "],PARAMETER[\"standard_parallel_2\"," +
         deg(std::isnan(sr.Lat2) ? sr.Lat1 : sr.Lat2) +  // one parallel: a tangent cone
         "],PARAMETER[\"latitude_of_origin\"," + deg(sr.Lat0) +
         "],PARAMETER[\"central_meridian\"," + deg(sr.Long0) + "],PARAMETER[\"false_easting\"," +
         offset(sr.X0) + "],PARAMETER[\"false_northing\"," + offset(sr.Y0) + "],UNIT[\"" +
         LinearUnitName(toMeter) + "\"," + base::FormatG(toMeter) + "]]";
}

DomainManipulator Outputter::Output(std::shared_ptr<const proj::SR> sr) {
  std::shared_ptr<Outputter> self = shared_from_this();
  return [self, sr = std::move(sr)](Tovra& d) -> Status {
    if (sr == nullptr) base::Fatal("tovra: output step without a spatial reference");
    TOVRA_ASSIGN_OR_RETURN(const std::string prj, PrjText(*sr));
    TOVRA_ASSIGN_OR_RETURN(const auto results, Results(d, *self));

    // Columns in ascending byte order of the names. Without results (no
    // model variable used) the file still has the outputs' columns.
    std::vector<std::string> names;
    if (!results.empty()) {
      for (const auto& [name, vals] : results) names.push_back(name);
    } else {
      for (const auto& [name, e] : self->outputVariables) names.push_back(name);
      if (self->modelVariables.empty() && !self->outputVariables.empty()) {
        base::Log("tovra: the output expressions use no model variable, so the output shapefile " +
                  base::Quote(self->fileName) + " has no records");
      }
    }
    std::vector<shp::Column> columns;
    std::vector<const std::vector<double>*> values;
    for (const std::string& n : names) {
      columns.push_back(shp::FloatColumn(n, 14, 8));
      if (!results.empty()) values.push_back(&results.at(n));
    }
    const size_t n = values.empty() ? 0 : values.front()->size();
    if (n > d.cells.len()) base::Fatal("tovra: more results than cells");

    const std::string base = ExtensionlessBase(self->fileName);
    self->fileName = base + ".shp";
    Result<shp::Encoder> enc = shp::NewEncoderFromFields(self->fileName, shp::kPolygon, columns);
    if (!enc.ok()) return enc.error().Wrap("error creating output shapefile");
    std::vector<double> row(values.size());
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < values.size(); ++j) row[j] = (*values[j])[i];
      const Cell& c = *d.cells[i];
      if (Status st = enc->EncodeFields(c.Polygonal, std::span<const double>(row)); !st.ok()) {
        return st.error().Wrap("error writing output shapefile");
      }
    }
    if (Status st = enc->Close(); !st.ok()) {
      return st.error().Wrap("error writing output shapefile");
    }

    const std::string prjPath = base + ".prj";
    std::FILE* f = std::fopen(prjPath.c_str(), "wb");
    if (f == nullptr) {
      return base::IOError("error creating output prj file: open " + prjPath + ": " +
                           std::strerror(errno));
    }
    const bool wrote = std::fwrite(prj.data(), 1, prj.size(), f) == prj.size();
    const bool closed = std::fclose(f) == 0;
    if (!wrote || !closed) {
      return base::IOError("error creating output prj file: write " + prjPath + ": " +
                           std::strerror(errno));
    }
    return Status();
  };
}

}  // namespace tovra
