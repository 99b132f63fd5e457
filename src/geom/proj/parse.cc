// Reading definitions: named definitions, "+key=value" parameter strings
// and WKT.

#include <charconv>
#include <cmath>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "base/text.h"
#include "geom/proj/internal.h"
#include "geom/proj/proj.h"

namespace tovra::proj {

using internal::kDegToRad;
using internal::ToLower;

namespace {

// Nesting deeper than this is refused; real definitions use five levels.
constexpr size_t kMaxWKTDepth = 32;

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view Trim(std::string_view s, std::string_view cut) {
  size_t b = s.find_first_not_of(cut);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(cut);
  return s.substr(b, e - b + 1);
}

std::string_view TrimSpace(std::string_view s) { return Trim(s, kSpace); }

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

bool Contains(std::string_view s, std::string_view sub) {
  return s.find(sub) != std::string_view::npos;
}

// "[PROJCS GEOGCS DATUM]"
std::string PathV(const std::vector<std::string>& path) {
  std::string out = "[";
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) out += ' ';
    out += path[i];
  }
  return out + "]";
}

// path{"PROJCS", "EXTENSION"}
std::string PathSharpV(const std::vector<std::string>& path) {
  std::string out = "path{";
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) out += ", ";
    out += '"' + path[i] + '"';
  }
  return out + "}";
}

Status checkDatumParams(const SR& sr) {
  size_t n = sr.DatumParams.size();
  if (n != 0 && n != 3 && n != 7)
    return Error("proj: a datum shift needs 3 or 7 parameters, not " + std::to_string(n));
  return base::Ok();
}

// ---------------- parameter strings ----------------

Result<double> number(std::string_view s) { return ParseNumber(s); }

Result<SR> projString(std::string_view defData) {
  SR sr;
  std::vector<std::string_view> pieces = Split(defData, '+');
  for (size_t i = 1; i < pieces.size(); ++i) {
    std::string_view piece = TrimSpace(pieces[i]);
    std::vector<std::string_view> kv = Split(piece, '=');
    std::string key = ToLower(kv[0]);
    std::string_view value = kv.size() > 1 ? kv[1] : std::string_view("true");
    auto num = [&](double* field, double scale) -> Status {
      TOVRA_ASSIGN_OR_RETURN(double v, number(value));
      *field = v * scale;
      return base::Ok();
    };
    Status st;
    if (key == "proj") {
      sr.Name = value;
    } else if (key == "title") {
      sr.Title = value;
    } else if (key == "datum") {
      sr.DatumCode = value;
    } else if (key == "ellps") {
      sr.Ellps = value;
    } else if (key == "a") {
      st = num(&sr.A, 1);
    } else if (key == "b") {
      st = num(&sr.B, 1);
    } else if (key == "rf") {
      st = num(&sr.Rf, 1);
    } else if (key == "r_a") {
      sr.Ra = true;
    } else if (key == "k" || key == "k_0") {
      st = num(&sr.K0, 1);
    } else if (key == "lat_0") {
      st = num(&sr.Lat0, kDegToRad);
    } else if (key == "lat_1") {
      st = num(&sr.Lat1, kDegToRad);
    } else if (key == "lat_2") {
      st = num(&sr.Lat2, kDegToRad);
    } else if (key == "lat_ts") {
      st = num(&sr.LatTS, kDegToRad);
    } else if (key == "lon_0") {
      st = num(&sr.Long0, kDegToRad);
    } else if (key == "lon_1") {
      st = num(&sr.Long1, kDegToRad);
    } else if (key == "lon_2") {
      st = num(&sr.Long2, kDegToRad);
    } else if (key == "lonc") {
      st = num(&sr.LongC, kDegToRad);
    } else if (key == "alpha") {
      st = num(&sr.Alpha, kDegToRad);
    } else if (key == "x_0") {
      st = num(&sr.X0, 1);
    } else if (key == "y_0") {
      st = num(&sr.Y0, 1);
    } else if (key == "zone") {
      st = num(&sr.Zone, 1);
    } else if (key == "south") {
      sr.UTMSouth = true;
    } else if (key == "units") {
      sr.Units = value;
      double tm;
      if (internal::findUnit(value, &tm)) sr.ToMeter = tm;
    } else if (key == "to_meter") {
      st = num(&sr.ToMeter, 1);
    } else if (key == "from_greenwich") {
      st = num(&sr.FromGreenwich, kDegToRad);
    } else if (key == "pm") {
      double deg;
      if (internal::findPrimeMeridian(value, &deg)) {
        sr.FromGreenwich = deg * kDegToRad;
      } else {
        st = num(&sr.FromGreenwich, kDegToRad);
      }
    } else if (key == "towgs84") {
      sr.DatumParams.clear();
      for (std::string_view part : Split(value, ',')) {
        auto v = number(part);
        if (!v.ok()) return v.error();
        sr.DatumParams.push_back(*v);
      }
    } else if (key == "nadgrids") {
      if (value == "@null") {
        sr.DatumCode = "none";
      } else {
        sr.NADGrids = value;
      }
    } else if (key == "axis") {
      if (value.size() == 3 && value.find_first_not_of("ewnsud") == std::string_view::npos)
        sr.Axis = value;
    } else if (key == "no_defs") {
      sr.NoDefs = true;
    } else {
      return Error("proj: invalid field '" + key + "'");
    }
    if (!st.ok()) return st.error();
  }
  if (sr.DatumCode != "WGS84") sr.DatumCode = ToLower(sr.DatumCode);
  return sr;
}

// ---------------- WKT ----------------

bool testWKT(std::string_view code) {
  return Contains(code, "GEOGCS") || Contains(code, "GEOCCS") || Contains(code, "PROJCS") ||
         Contains(code, "LOCAL_CS");
}

class WKTReader {
 public:
  SR sr;

  Status parseWKTSection(const std::vector<std::string>& secName, std::string_view secData) {
    if (secName.size() >= kMaxWKTDepth) return Error("proj: WKT sections nested too deeply");
    std::vector<size_t> open, close;
    if (!findWKTSections(secData, &open, &close) || open.size() != close.size())
      return Error("proj: malformed WKT section '" + std::string(secData) + "'");
    for (size_t i = 0; i < open.size(); ++i) {
      std::string_view name = Trim(secData.substr(0, open[i]), ", ");
      if (size_t c = name.rfind(','); c != std::string_view::npos) {
        name = TrimSpace(name.substr(c + 1));
      } else if (!secName.empty()) {
        // The first section of a body may stand on a line of its own, as in
        // WKT printed one section a line.
        name = TrimSpace(name);
      }
      std::vector<std::string> path = secName;
      path.emplace_back(name);
      std::string_view body = secData.substr(open[i] + 1, close[i] - open[i] - 1);
      Status st;
      const std::string& outer = path[0];
      if (outer == "GEOGCS") {
        sr.Name = "longlat";
        st = parseWKTGeogCS(path, body);
      } else if (outer == "PROJCS") {
        st = parseWKTProjCS(path, body);
      } else if (outer == "LOCAL_CS") {
        sr.Name = "identity";
        sr.local = true;
      } else {
        return base::UnimplementedError("proj: unknown WKT section name '" + PathV(path) + "'");
      }
      if (!st.ok()) return st;
    }
    return base::Ok();
  }

 private:
  // Positions of the outermost brackets; false when a "]" closes more than
  // was opened.
  static bool findWKTSections(std::string_view s, std::vector<size_t>* open,
                              std::vector<size_t>* close) {
    long depth = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '[') {
        if (depth == 0) open->push_back(i);
        ++depth;
      } else if (s[i] == ']') {
        if (depth == 1) close->push_back(i);
        --depth;
        if (depth < 0) return false;
      }
    }
    return true;
  }

  static bool inProjCS(const std::vector<std::string>& path) { return path[0] == "PROJCS"; }

  // Errors of a PROJCS's GEOGCS that are dropped: sections that the
  // geographic part does not read there (its angular UNIT, AXIS, extensions).
  static bool ignorable(const Error& e) { return e.code() == ErrorCode::kUnimplemented; }

  Status parseWKTProjCS(const std::vector<std::string>& path, std::string_view body) {
    if (path.size() == 1) {
      size_t c = body.find(',');
      if (c == std::string_view::npos)
        return Error("proj.parseWKTProjCS: PROJCS has no body after its name");
      sr.SRSCode = body.substr(0, c);
      return parseWKTSection(path, body.substr(c + 1));
    }
    const std::string& second = path[1];
    if (second == "PROJECTION") {
      parseWKTProjection(body);
      return base::Ok();
    }
    if (second == "PARAMETER") return parseWKTParameter(body);
    if (second == "UNIT") return parseWKTUnit(body);
    if (second == "PRIMEM") return parseWKTPrimeM(path, body);
    if (second == "GEOGCS") {
      Status st = parseWKTGeogCS(path, body);
      if (!st.ok() && !ignorable(st.error())) return st;
      return base::Ok();
    }
    if (second == "AXIS" || second == "AUTHORITY") return base::Ok();
    return base::UnimplementedError("proj.parseWKTProjCS: unknown WKT section " + PathSharpV(path));
  }

  Status parseWKTGeogCS(const std::vector<std::string>& path, std::string_view body) {
    const std::string& last = path.back();
    if (last == "GEOGCS") {
      size_t c = body.find(',');
      if (c == std::string_view::npos)
        return Error("proj.parseWKTGeogCS: GEOGCS has no body after its name");
      sr.DatumCode = ToLower(body.substr(0, c));
      datumRename();
      return parseWKTSection(path, body.substr(c + 1));
    }
    for (const std::string& n : path)
      if (n == "DATUM") return parseWKTDatum(path, body);
    if (last == "PRIMEM") return parseWKTPrimeM(path, body);
    if (last == "UNIT" && sr.Name == "longlat") return parseWKTUnit(body);
    if (last == "AUTHORITY" || last == "METADATA") return base::Ok();
    return base::UnimplementedError("proj.parseWKTGeogCS: unknown WKT section " + PathV(path));
  }

  Status parseWKTDatum(const std::vector<std::string>& path, std::string_view body) {
    const std::string& last = path.back();
    if (last == "DATUM") {
      size_t c = body.find(',');
      if (c == std::string_view::npos)
        return Error("proj.parseWKTDatum: DATUM " + std::string(body) + " has no SPHEROID");
      sr.DatumCode = ToLower(Trim(body.substr(0, c), "\" "));
      datumRename();
      return parseWKTSection(path, body.substr(c + 1));
    }
    if (last == "TOWGS84") {
      sr.DatumParams.clear();
      for (std::string_view part : Split(body, ',')) {
        auto v = ParseNumber(TrimSpace(part));
        if (!v.ok()) return v.error();
        sr.DatumParams.push_back(*v);
      }
      return base::Ok();
    }
    if (last == "SPHEROID") return parseWKTSpheroid(body);
    if (last == "AUTHORITY") return base::Ok();
    return base::UnimplementedError("proj.parseWKTDatum: unknown WKT section " + PathV(path));
  }

  void datumRename() {
    std::string& d = sr.DatumCode;
    if (d.starts_with("d_")) d.erase(0, 2);
    if (d == "new_zealand_geodetic_datum_1949" || d == "new_zealand_1949") d = "nzgd49";
    if (d == "wgs_1984") {
      d = "wgs84";
      if (sr.Name == "Mercator_Auxiliary_Sphere") sr.sphere = true;
    }
    if (d.ends_with("_ferro")) d.erase(d.size() - 6);
    if (d.ends_with("_jakarta")) d.erase(d.size() - 8);
    if (Contains(d, "belge")) d = "rnb72";
  }

  Status parseWKTSpheroid(std::string_view body) {
    std::vector<std::string_view> parts = Split(body, ',');
    if (parts.size() < 3)
      return Error(
          "proj.parseWKTSpheroid: SPHEROID needs a name, a semi-major axis and an inverse "
          "flattening: '" +
          std::string(body) + "'");
    std::string e(Trim(parts[0], "\""));
    e = ReplaceAll(e, "_19", "");
    e = ReplaceAll(e, "clarke_18", "clrk");
    e = ReplaceAll(e, "Clarke_18", "clrk");
    if (e.size() > 12 && ToLower(e.substr(0, 13)) == "international") e = "intl";
    sr.Ellps = e;
    auto a = ParseNumber(parts[1]);
    if (!a.ok()) return Error("in proj.parseWKTSpheroid a: '" + a.error().message() + "'");
    sr.A = *a;
    auto rf = ParseNumber(parts[2]);
    if (!rf.ok()) {
      sr.Rf = 0;
      return Error("in proj.parseWKTSpheroid rf: '" + rf.error().message() + "'");
    }
    sr.Rf = *rf;
    if (Contains(sr.DatumCode, "osgb_1936")) sr.DatumCode = "osgb36";
    return base::Ok();
  }

  void parseWKTProjection(std::string_view body) {
    if (size_t c = body.find(','); c != std::string_view::npos) {
      sr.Name = Trim(body.substr(0, c), "\" ");
    } else {
      sr.Name = Trim(body, "\"");
    }
  }

  Status parseWKTParameter(std::string_view body) {
    std::vector<std::string_view> parts = Split(body, ',');
    if (parts.size() < 2)
      return Error("proj.parseWKTParameter: PARAMETER needs a name and a value: '" +
                   std::string(body) + "'");
    std::string name = ToLower(Trim(parts[0], "\""));
    auto v = ParseNumber(TrimSpace(parts[1]));
    if (!v.ok()) return Error("in proj.parseWKTParameter: " + v.error().message());
    double x = *v;
    if (name == "standard_parallel_1") {
      sr.Lat1 = x * kDegToRad;
    } else if (name == "standard_parallel_2") {
      sr.Lat2 = x * kDegToRad;
    } else if (name == "latitude_of_origin" || name == "latitude_of_center" ||
               name == "central_parallel") {
      sr.Lat0 = x * kDegToRad;
    } else if (name == "central_meridian") {
      sr.Long0 = x * kDegToRad;
    } else if (name == "longitude_of_center") {
      sr.LongC = x * kDegToRad;
    } else if (name == "azimuth") {
      sr.Alpha = x * kDegToRad;
    } else if (name == "scale_factor") {
      sr.K0 = x;
    } else if (name == "false_easting") {
      sr.X0 = x;
    } else if (name == "false_northing") {
      sr.Y0 = x;
    } else if (name == "rectified_grid_angle" || name == "auxiliary_sphere_type") {
      // not used
    } else {
      return Error("proj.parseWKTParameter: unknown name " + name);
    }
    return base::Ok();
  }

  // Outside a PROJCS only Greenwich is accepted. Inside a PROJCS's GEOGCS
  // the meridian's longitude (degrees, as GIS tools write it) is applied.
  Status parseWKTPrimeM(const std::vector<std::string>& path, std::string_view body) {
    std::vector<std::string_view> parts = Split(body, ',');
    std::string name = ToLower(Trim(parts[0], "\""));
    if (name == "greenwich") return base::Ok();
    if (inProjCS(path) && path.size() > 2 && path[1] == "GEOGCS") {
      if (parts.size() < 2)
        return Error("proj.parseWKTPrimeM: prime meridian " + name + " has no longitude");
      auto v = ParseNumber(TrimSpace(parts[1]));
      if (!v.ok()) return Error("in proj.parseWKTPrimeM: " + v.error().message());
      sr.FromGreenwich = *v * kDegToRad;
      return base::Ok();
    }
    return Error("in proj.parseWTKPrimeM: prime meridian is " + name +
                 " butonly greenwich is supported");
  }

  Status parseWKTUnit(std::string_view body) {
    std::vector<std::string_view> parts = Split(body, ',');
    std::string u = ToLower(Trim(parts[0], "\""));
    if (u == "metre") u = "meter";
    sr.Units = u;
    if (parts.size() > 1) {
      auto v = ParseNumber(TrimSpace(parts[1]));
      if (!v.ok()) return Error("in proj.parseWKTUnit: " + v.error().message());
      sr.ToMeter = sr.Name == "longlat" ? *v * sr.A : *v;
    }
    return base::Ok();
  }
};

bool isMercatorName(std::string_view name) {
  std::string n = ToLower(name);
  return n == "mercator" || n == "popular visualisation pseudo mercator" || n == "mercator_1sp" ||
         n == "mercator_auxiliary_sphere" || n == "merc";
}

// The datum of a WKT definition. GIS tools name datums differently from the
// datum table; the names they write for datums whose table row gives the
// shift they apply themselves are read as the row's key. A datum that is
// then no key and carries no TOWGS84 says nothing but its figure (the
// model's own "D_unknown" sphere, "unknown", "D_RGF_1993"...): the tools
// place WGS84 positions on it unchanged, and so does a datum of kind none,
// as in a parameter string without +datum. (Read as of the WGS84 kind it
// would move every position by an ellipsoid change, 21 km on a sphere.)
void wktDatum(SR& sr) {
  if (sr.DatumCode.empty() || !sr.DatumParams.empty()) return;
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"north_american_datum_1983", "nad83"},
      {"north_american_1983", "nad83"},
      {"greek_geodetic_reference_system_1987", "ggrs87"},
      {"ggrs_1987", "ggrs87"},
      {"deutsches_hauptdreiecksnetz", "potsdam"},
      {"tm65", "ire65"},
  };
  for (const auto& [name, key] : kNames) {
    if (sr.DatumCode == name) {
      sr.DatumCode = key;
      break;
    }
  }
  if (internal::findDatum(sr.DatumCode) == nullptr) sr.DatumCode = "none";
}

Result<SR> wkt(std::string_view text) {
  WKTReader r;
  Status st = r.parseWKTSection({}, text);
  SR& sr = r.sr;
  wktDatum(sr);
  sr.X0 = sr.ToMeter * sr.X0;
  sr.Y0 = sr.ToMeter * sr.Y0;
  if (std::isnan(sr.Lat0)) sr.Lat0 = sr.Lat1;
  // GDAL's Albers names its central meridian the longitude of the centre.
  if (std::isnan(sr.Long0)) sr.Long0 = sr.LongC;
  // A Mercator's standard parallel is its latitude of true scale.
  if (isMercatorName(sr.Name) && std::isnan(sr.LatTS) && !std::isnan(sr.Lat1)) sr.LatTS = sr.Lat1;
  // The web Mercator that GIS tools write projects on the sphere of the
  // semi-major axis.
  if (ToLower(sr.Name) == "mercator_auxiliary_sphere") sr.sphere = true;
  if (!st.ok()) return st.error();
  return std::move(r.sr);
}

// Parse without the named definitions.
Result<std::shared_ptr<const SR>> parseText(std::string_view code) {
  Result<SR> r = Error("");
  if (testWKT(code)) {
    r = wkt(code);
  } else if (code.starts_with("+")) {
    r = projString(code);
  } else {
    return Error("unsupported projection definition '" + std::string(code) +
                 "'; only proj4 and WKT are supported");
  }
  if (!r.ok()) return r.error();
  TOVRA_RETURN_IF_ERROR(checkDatumParams(*r));
  r->DeriveConstants();
  return std::shared_ptr<const SR>(std::make_shared<SR>(std::move(r).value()));
}

using DefTable = std::map<std::string, std::shared_ptr<const SR>, std::less<>>;

const DefTable& defs() {
  static const DefTable* t = [] {
    auto* m = new DefTable;
    auto addDef = [m](const std::string& name, std::string_view def) {
      auto sr = parseText(def);
      if (!sr.ok()) base::Fatal(sr.error().message());
      (*m)[name] = *sr;
    };
    addDef("EPSG:4326",
           "+title=WGS 84 (long/lat) +proj=longlat +ellps=WGS84 +datum=WGS84 +units=degrees");
    addDef("EPSG:4269",
           "+title=NAD83 (long/lat) +proj=longlat +a=6378137.0 +b=6356752.31414036 +ellps=GRS80 "
           "+datum=NAD83 +units=degrees");
    addDef(
        "EPSG:3857",
        "+title=WGS 84 / Pseudo-Mercator +proj=merc +a=6378137 +b=6378137 +lat_ts=0.0 +lon_0=0.0 "
        "+x_0=0.0 +y_0=0 +k=1.0 +units=m +nadgrids=@null +no_defs");
    (*m)["WGS84"] = (*m)["EPSG:4326"];
    for (const char* alias : {"EPSG:3785", "GOOGLE", "EPSG:900913", "EPSG:102113"})
      (*m)[alias] = (*m)["EPSG:3857"];
    return m;
  }();
  return *t;
}

// Built with the program, before any thread could ask.
[[maybe_unused]] const bool kDefsReady = (defs(), true);

}  // namespace

Result<double> ParseNumber(std::string_view s) {
  auto bad = [s](const char* why) {
    return Error("parsing number " + base::Quote(s) + ": " + why);
  };
  // Strict decimal syntax: [+-] digits [. digits] [(e|E) [+-] digits].
  size_t i = 0, n = s.size();
  bool neg = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  size_t mantStart = i;
  size_t intDigits = 0, fracDigits = 0;
  while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++intDigits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++fracDigits;
  }
  if (intDigits + fracDigits == 0) return bad("invalid syntax");
  long exp10 = 0;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    size_t ed = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') {
      if (exp10 < 100000) exp10 = exp10 * 10 + (s[i] - '0');
      ++i, ++ed;
    }
    if (ed == 0) return bad("invalid syntax");
    if (eneg) exp10 = -exp10;
  }
  if (i != n) return bad("invalid syntax");
  double v = 0;
  auto r = std::from_chars(s.data() + mantStart, s.data() + n, v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // The power of ten of the leading non-zero digit tells overflow from
    // underflow.
    long lead = 0;
    bool found = false;
    for (size_t k = 0; k < intDigits && !found; ++k)
      if (s[mantStart + k] != '0') lead = static_cast<long>(intDigits - k - 1), found = true;
    for (size_t k = 0; k < fracDigits && !found; ++k)
      if (s[mantStart + intDigits + 1 + k] != '0') lead = -static_cast<long>(k + 1), found = true;
    if (found && lead + exp10 > 0) return bad("value out of range");
    v = 0;  // underflow reads as zero
  } else if (r.ec != std::errc() || r.ptr != s.data() + n) {
    return bad("invalid syntax");
  }
  return neg ? -v : v;
}

Result<std::shared_ptr<const SR>> Parse(std::string_view definition) {
  const DefTable& t = defs();
  if (auto it = t.find(definition); it != t.end()) return it->second;
  return parseText(definition);
}

}  // namespace tovra::proj
