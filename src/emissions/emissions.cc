#include "emissions/emissions.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/pool.h"
#include "base/text.h"
#include "geom/op/op.h"
#include "tovrautil/outfile.h"
#include "tovrautil/value.h"

namespace tovra::emissions {

const char kPrjText[] =
    "GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\",6378137,298.257223563]],"
    "PRIMEM[\"Greenwich\",0],UNIT[\"Degree\",0.017453292519943295]]";

namespace {

// One flag: its name, usage text, and where its value goes.
struct FlagDef {
  const char* name;
  const char* usage;
  std::string* text = nullptr;
  double* number = nullptr;
};

const char kRateUsage[] =
    " emissions per square degree of area for polygon features, per degree of length for line "
    "features and per point for point features, in the unit the model run is told "
    "(EmissionUnits)";

// What the rates become and which features are written, after the flags.
const char kUsageNotes[] =
    "Each feature written gets every rate divided by its area in square degrees (polygons) or "
    "its length in degrees (lines), or the rate itself (points): -pm25rate=10 on a polygon of "
    "0.001 by 0.001 degrees (about 100 m) writes 1e+07. The shapefile holds one kind of "
    "geometry, the most common among the matching features; matching features of the other "
    "kinds are left out, and the log says how many.\n";

std::vector<FlagDef> Definitions(Flags& f) {
  static const std::string nox = std::string("rate of NOx") + kRateUsage,
                           pm25 = std::string("rate of primary PM2.5") + kRateUsage,
                           nh3 = std::string("rate of NH3") + kRateUsage,
                           sox = std::string("rate of SOx") + kRateUsage,
                           voc = std::string("rate of VOC") + kRateUsage;
  return {
      {"osmfile", "path to the OpenStreetMap .pbf data", &f.osmfile, nullptr},
      {"tag", "the tag for which data should be extracted", &f.tag, nullptr},
      {"value", "the value of the given tag for which data should be extracted", &f.value, nullptr},
      {"out", "path to the output shapefile", &f.out, nullptr},
      {"noxrate", nox.c_str(), nullptr, &f.noxrate},
      {"pm25rate", pm25.c_str(), nullptr, &f.pm25rate},
      {"nh3rate", nh3.c_str(), nullptr, &f.nh3rate},
      {"soxrate", sox.c_str(), nullptr, &f.soxrate},
      {"vocrate", voc.c_str(), nullptr, &f.vocrate},
  };
}

std::string lastElement(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string sysError(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err);
}

// The five rate fields in column order.
struct Rates {
  double v[5];  // PM2_5, NOx, SOx, NH3, VOC
};

Rates flagRates(const Flags& f) {
  return Rates{{f.pm25rate, f.noxrate, f.soxrate, f.nh3rate, f.vocrate}};
}

// The rates divided by a feature's area or length; false when that is not
// positive or makes a rate that is not a finite number.
bool perUnit(const Rates& r, double measure, Rates* out, WriteStats* stats) {
  if (!(measure > 0)) {
    ++stats->zeroMeasure;
    return false;
  }
  for (int k = 0; k < 5; ++k) {
    out->v[k] = r.v[k] / measure;
    if (!std::isfinite(out->v[k])) {
      ++stats->notFinite;
      return false;
    }
  }
  return true;
}

// Writes a shapefile of records R and its .prj under a temporary name
// beside shpPath, then renames them to shpPath's names. On a failure the
// temporary files are removed and an earlier output stays as it was.
template <class R>
Status writeShapefile(const std::string& shpPath,
                      const std::function<Status(shp::Encoder&)>& emit) {
  tovrautil::TempShapefile temp(shpPath);
  Status st = [&]() -> Status {
    TOVRA_RETURN_IF_ERROR(temp.Create());
    TOVRA_ASSIGN_OR_RETURN(shp::Encoder e, shp::NewEncoder(temp.path(), R{}));
    Status written = emit(e);
    Status closed = e.Close();
    TOVRA_RETURN_IF_ERROR(written);
    TOVRA_RETURN_IF_ERROR(closed);
    TOVRA_RETURN_IF_ERROR(writePrj(temp.path()));
    return temp.Commit();
  }();
  if (!st.ok()) return temp.Named(st.error()).Wrap("writing " + shpPath);
  return st;
}

// Where a writer's features come from: `count` slots, each yielding a
// feature's geometry or none. `geometry` may run on several workers at
// once, each calling with its own worker number.
struct FeatureSource {
  size_t count = 0;
  std::function<Result<std::optional<geom::AnyGeom>>(size_t slot, int worker)> geometry;
};

// A writer's records for one feature, prepared for the encoder; a feature
// of other kinds gives none.
using RecordMaker = std::function<Status(geom::AnyGeom& g, const shp::Encoder& e,
                                         std::vector<shp::PreparedRecord>& out, WriteStats& s)>;

// Slots per piece of work: large enough to keep the workers' hand-overs
// rare, small enough that the pieces in flight hold little memory.
constexpr size_t kChunk = 1024;

// Writes the records of the source's features, in slot order. The pool's
// workers build and prepare the records of the next slots while the
// calling thread writes those prepared before (on one processor the two
// take turns), so the output is that of writing one feature after another.
Status emitRecords(shp::Encoder& e, const FeatureSource& src, const RecordMaker& make,
                   base::WorkerPool& pool, WriteStats* stats) {
  struct Chunk {
    std::vector<shp::PreparedRecord> records;
    std::optional<Error> error;  // after the records
    WriteStats stats;
    int maker = 0;  // the worker that made it
  };
  const int workers = pool.size();
  // Pieces written in the round before, freed by the workers that made them
  // (memory is freed fastest by the thread that took it); pieces ready to
  // write; pieces being made. The calling thread writes, then makes pieces
  // with the others: they take the next piece not yet taken.
  std::vector<Chunk> written, ready, next;
  Status failed;
  auto write = [&] {
    for (Chunk& c : ready) {
      if (!failed.ok()) return;
      for (shp::PreparedRecord& r : c.records) {
        failed = e.Write(std::move(r));
        if (!failed.ok()) return;
        ++stats->records;
      }
      stats->zeroMeasure += c.stats.zeroMeasure;
      stats->notFinite += c.stats.notFinite;
      if (c.error) failed = *c.error;
    }
  };
  size_t pos = 0;
  while (pos < src.count || !ready.empty()) {
    const size_t begin = pos,
                 end = std::min(src.count, pos + kChunk * 2 * static_cast<size_t>(workers));
    pos = end;
    next.clear();
    next.resize((end - begin + kChunk - 1) / kChunk);
    std::atomic<size_t> taken{0};
    pool.Run([&](int k) {
      for (Chunk& c : written)
        if (c.maker == k) c = Chunk();
      if (k == 0) write();
      for (size_t c = taken++; c < next.size(); c = taken++) {
        Chunk& out = next[c];
        out.maker = k;
        out.records.reserve(kChunk);
        const size_t first = begin + c * kChunk, last = std::min(end, first + kChunk);
        for (size_t slot = first; slot < last && !out.error; ++slot) {
          Result<std::optional<geom::AnyGeom>> g = src.geometry(slot, k);
          if (!g.ok()) {
            out.error = g.error();
          } else if (*g) {
            Status st = make(**g, e, out.records, out.stats);
            if (!st.ok()) out.error = st.error();
          }
        }
      }
    });
    TOVRA_RETURN_IF_ERROR(failed);
    written = std::move(ready);
    ready = std::move(next);
    next = std::vector<Chunk>();
  }
  return Status();
}

// The record makers of the three writers (see writePolygon and the others).
Status polygonRecords(geom::AnyGeom& g, const Rates& rates, const shp::Encoder& e,
                      std::vector<shp::PreparedRecord>& out, WriteStats& s) {
  geom::Geom* plain = std::get_if<geom::Geom>(&g.v);
  geom::Polygon* p = plain ? std::get_if<geom::Polygon>(plain) : nullptr;
  if (!p) return Status();
  Rates r;
  if (!perUnit(rates, p->Area(), &r, &s)) return Status();
  // The file's own convention, which GIS programs rely on to tell holes
  // from outer rings: outer rings clockwise, holes counter-clockwise.
  TOVRA_RETURN_IF_ERROR(op::FixOrientation(*p));
  for (geom::Path& path : *p) std::reverse(path.begin(), path.end());
  out.push_back(e.Prepare(*p, r.v));
  return Status();
}

Status lineRecords(geom::AnyGeom& g, const Rates& rates, const shp::Encoder& e,
                   std::vector<shp::PreparedRecord>& out, WriteStats& s) {
  if (!g.geom()) return Status();
  geom::MultiLineString ml;
  if (const auto* l = std::get_if<geom::LineString>(g.geom())) {
    ml = geom::MultiLineString{*l};
  } else if (const auto* m = std::get_if<geom::MultiLineString>(g.geom())) {
    ml = *m;
  } else {
    return Status();
  }
  Rates r;
  if (!perUnit(rates, ml.Length(), &r, &s)) return Status();
  out.push_back(e.Prepare(ml, r.v));
  return Status();
}

Status pointRecords(geom::AnyGeom& g, const Rates& rates, const shp::Encoder& e,
                    std::vector<shp::PreparedRecord>& out, WriteStats& /*s*/) {
  if (!g.geom()) return Status();
  if (const auto* p = std::get_if<geom::Point>(g.geom())) {
    out.push_back(e.Prepare(*p, rates.v));
  } else if (const auto* mp = std::get_if<geom::MultiPoint>(g.geom())) {
    for (const geom::Point& q : *mp) out.push_back(e.Prepare(q, rates.v));
  }
  return Status();
}

// The writer of a class: its record layout and record maker.
template <class R>
Status writeClass(const FeatureSource& src, const Flags& f, const std::string& shpPath,
                  base::WorkerPool& pool, WriteStats* stats,
                  Status (*records)(geom::AnyGeom&, const Rates&, const shp::Encoder&,
                                    std::vector<shp::PreparedRecord>&, WriteStats&)) {
  const Rates rates = flagRates(f);
  const RecordMaker make = [&](geom::AnyGeom& g, const shp::Encoder& e,
                               std::vector<shp::PreparedRecord>& out,
                               WriteStats& s) { return records(g, rates, e, out, s); };
  return writeShapefile<R>(
      shpPath, [&](shp::Encoder& e) -> Status { return emitRecords(e, src, make, pool, stats); });
}

// A source over a list of features.
FeatureSource listSource(std::span<const osm::GeomTags> features) {
  FeatureSource src;
  src.count = features.size();
  src.geometry = [features](size_t slot, int) -> Result<std::optional<geom::AnyGeom>> {
    return features[slot].Geom;
  };
  return src;
}

std::string plural(int64_t n, const std::string& one, const std::string& many) {
  return base::FormatInt(n) + " " + (n == 1 ? one : many);
}

// One log line per kind of element left out.
void logDrops(const osm::ExtractStats& es, const osm::BuildStats& bs, const WriteStats& ws,
              const char* kind) {
  if (es.missingNodes + es.missingWays + es.missingRelations > 0) {
    base::Log("left out " + plural(es.missingNodes, "node", "nodes") + ", " +
              plural(es.missingWays, "way", "ways") + " and " +
              plural(es.missingRelations, "relation", "relations") +
              " that the features name but the file does not hold");
  }
  if (es.invalidLocations > 0)
    base::Log("left out " + plural(es.invalidLocations, "node", "nodes") +
              " without a valid location");
  if (bs.shortLines > 0)
    base::Log("left out " + plural(bs.shortLines, "line", "lines") + " of fewer than 2 points");
  if (bs.shortRings > 0)
    base::Log("left out " + plural(bs.shortRings, "ring", "rings") + " of fewer than 4 points");
  if (bs.cycles > 0)
    base::Log("left out " + plural(bs.cycles, "relation member", "relation members") +
              " that would close a cycle of relations");
  if (bs.repeats > 0)
    base::Log("left out " + plural(bs.repeats, "relation member", "relation members") +
              " repeated within one feature");
  if (bs.emptyFeatures > 0)
    base::Log("left out " + plural(bs.emptyFeatures, "feature", "features") +
              " left without any point");
  if (ws.zeroMeasure > 0) {
    const bool polygons = std::strcmp(kind, "polygon") == 0;
    base::Log(
        "left out " +
        plural(ws.zeroMeasure, std::string(kind) + " feature", std::string(kind) + " features") +
        (polygons ? " of zero area" : " of zero length"));
  }
  if (ws.notFinite > 0) {
    const bool polygons = std::strcmp(kind, "polygon") == 0;
    base::Log(
        "left out " +
        plural(ws.notFinite, std::string(kind) + " feature", std::string(kind) + " features") +
        (polygons ? " too small in area" : " too short") +
        " for the rates per unit to be finite numbers");
  }
}

// The osmium-tool command that converts the XML file `osmfile` to PBF:
// x.osm to x.osm.pbf; a file of another name is read as XML by -F osm and
// written beside it under its stem (without .pbf, .xml, .osm) with
// .osm.pbf, or .converted.osm.pbf when that is the file itself.
std::string convertCommand(const std::string& osmfile) {
  auto endsWith = [](const std::string& s, const std::string& e) {
    return s.size() > e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
  };
  if (endsWith(osmfile, ".osm")) return "osmium cat " + osmfile + " -o " + osmfile + ".pbf";
  std::string stem = osmfile;
  for (const char* ext : {".pbf", ".xml", ".osm"})
    if (endsWith(stem, ext)) stem.resize(stem.size() - std::strlen(ext));
  const std::string out =
      stem + ".osm.pbf" == osmfile ? stem + ".converted.osm.pbf" : stem + ".osm.pbf";
  return "osmium cat -F osm " + osmfile + " -o " + out;
}

// The names of the classes of features in log lines, by GeomType.
const char* const kClassNames[4][2] = {{"point feature", "point features"},
                                       {"line feature", "line features"},
                                       {"polygon feature", "polygon features"},
                                       {"geometry collection", "geometry collections"}};

// Builds every feature once, on all workers, for its class: the class of
// each slot (-1: no feature) and the drops of building. The first error in
// slot order is returned, as building them one after another would.
Status classify(const osm::FeatureList& list,
                std::vector<std::unique_ptr<osm::FeatureBuilder>>& builders, base::WorkerPool& pool,
                std::vector<int8_t>* classes, osm::BuildStats* stats) {
  const int workers = pool.size();
  classes->assign(list.size(), -1);
  std::vector<osm::BuildStats> part(static_cast<size_t>(workers));
  std::vector<std::optional<std::pair<size_t, Error>>> failed(static_cast<size_t>(workers));
  const size_t chunks = (list.size() + kChunk - 1) / kChunk;
  std::atomic<size_t> taken{0};
  pool.Run([&](int k) {
    osm::FeatureBuilder& b = *builders[static_cast<size_t>(k)];
    osm::BuildStats& s = part[static_cast<size_t>(k)];
    for (size_t c = taken++; c < chunks; c = taken++) {
      for (size_t slot = c * kChunk; slot < std::min(list.size(), (c + 1) * kChunk); ++slot) {
        Result<int> c = b.Class(slot, &s);
        if (!c.ok()) {
          failed[static_cast<size_t>(k)].emplace(slot, c.error());
          return;
        }
        (*classes)[slot] = static_cast<int8_t>(*c);
      }
    }
  });
  const std::optional<std::pair<size_t, Error>>* first = nullptr;
  for (const auto& f : failed)
    if (f && (first == nullptr || f->first < (*first)->first)) first = &f;
  if (first != nullptr) return (*first)->second;
  for (const osm::BuildStats& p : part) {
    stats->missingMembers += p.missingMembers;
    stats->shortLines += p.shortLines;
    stats->shortRings += p.shortRings;
    stats->cycles += p.cycles;
    stats->repeats += p.repeats;
    stats->emptyFeatures += p.emptyFeatures;
  }
  return Status();
}

Status run(const Flags& flags, const std::string& shpPath) {
  int fd = ::open(flags.osmfile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(sysError("open", flags.osmfile, errno));
  const std::vector<std::string> values{flags.value};
  osm::ExtractOptions options;
  options.keepTags = false;  // the output holds no tags
  Result<osm::Data> data = osm::ExtractTag(fd, flags.tag, values, options);
  ::close(fd);
  if (!data.ok() && data.error().code() == ErrorCode::kUnimplemented) {
    // OpenStreetMap XML: osmium-tool converts it.
    return Error(
        data.error().message() + " (convert it with `" + convertCommand(flags.osmfile) + "`)",
        ErrorCode::kUnimplemented);
  }
  if (!data.ok()) return data.error();
  // The features are built twice, on all workers: once for their classes,
  // then those of the most common class for writing, a piece at a time,
  // so that no more than a few pieces of geometries are held at once.
  const osm::FeatureList list(*data);
  base::WorkerPool pool(base::NumProcessors());
  std::vector<std::unique_ptr<osm::FeatureBuilder>> builders;
  for (int k = 0; k < pool.size(); ++k)
    builders.push_back(std::make_unique<osm::FeatureBuilder>(list));
  osm::BuildStats bs;
  std::vector<int8_t> classes;
  TOVRA_RETURN_IF_ERROR(classify(list, builders, pool, &classes, &bs));
  osm::ClassCounts counts{};
  int64_t features = 0;
  for (int8_t c : classes) {
    if (c < 0) continue;
    ++counts[static_cast<size_t>(c)];
    ++features;
  }
  const osm::GeomType kind = osm::DominantClass(counts);
  if (features == 0) {
    // The tag and value as given, whatever characters they hold.
    base::Log("no features matched tag=" + flags.tag + " value=" + flags.value);
  }
  if (kind == osm::GeomType::kCollections)
    return Error("geometry collections not currently supported");

  FeatureSource src;
  src.count = list.size();
  src.geometry = [&](size_t slot, int worker) -> Result<std::optional<geom::AnyGeom>> {
    if (classes[slot] != static_cast<int8_t>(kind)) return std::optional<geom::AnyGeom>();
    return builders[static_cast<size_t>(worker)]->Build(slot, nullptr);
  };
  WriteStats ws;
  switch (kind) {
    case osm::GeomType::kPoints:
      TOVRA_RETURN_IF_ERROR(writeClass<PointRecord>(src, flags, shpPath, pool, &ws, pointRecords));
      break;
    case osm::GeomType::kLines:
      TOVRA_RETURN_IF_ERROR(writeClass<LineRecord>(src, flags, shpPath, pool, &ws, lineRecords));
      break;
    default:
      TOVRA_RETURN_IF_ERROR(
          writeClass<PolygonRecord>(src, flags, shpPath, pool, &ws, polygonRecords));
      break;
  }
  const int k = static_cast<int>(kind);
  const char* name = k == 0 ? "point" : k == 1 ? "line" : "polygon";
  logDrops(data->stats, bs, ws, name);
  // Matching features of the other classes: one shapefile holds one kind.
  std::vector<std::string> others;
  for (int c = 0; c < 4; ++c) {
    const int64_t n = counts[static_cast<size_t>(c)];
    if (c != k && n > 0) others.push_back(plural(n, kClassNames[c][0], kClassNames[c][1]));
  }
  if (!others.empty()) {
    std::string list = others[0];
    for (size_t i = 1; i < others.size(); ++i) list += ", " + others[i];
    base::Log("left out matching features of other kinds (" + list + "): the shapefile holds " +
              kClassNames[k][1] + " alone, the most common kind");
  }
  base::Log("wrote " +
            plural(ws.records, std::string(name) + " record", std::string(name) + " records") +
            " to " + shpPath);
  return Status();
}

}  // namespace

std::string Usage() {
  Flags defaults;
  std::vector<FlagDef> defs = Definitions(defaults);
  std::sort(defs.begin(), defs.end(),
            [](const FlagDef& a, const FlagDef& b) { return std::strcmp(a.name, b.name) < 0; });
  std::string s = "Usage of emissions:\n";
  for (const FlagDef& d : defs) {
    s += std::string("  -") + d.name + (d.number ? " float" : " string") + "\n    \t" + d.usage;
    if (d.text && !d.text->empty()) s += " (default " + base::Quote(*d.text) + ")";
    if (d.number && *d.number != 0) s += " (default " + base::FormatG(*d.number) + ")";
    s += "\n";
  }
  return s + kUsageNotes;
}

std::optional<Flags> ParseFlags(std::span<const std::string> args, std::string* message) {
  Flags f;
  std::vector<FlagDef> defs = Definitions(f);
  auto fail = [&](const std::string& why) -> std::optional<Flags> {
    *message = (why.empty() ? "" : why + "\n") + Usage();
    return std::nullopt;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // the first argument that is no flag
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the flags
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto def =
        std::find_if(defs.begin(), defs.end(), [&](const FlagDef& d) { return name == d.name; });
    if (def == defs.end()) {
      if (name == "h" || name == "help") return fail("");
      return fail("flag provided but not defined: -" + name);
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (def->text) {
      *def->text = *value;
    } else {
      std::optional<double> v = tovrautil::ParseFloat(*value);
      if (!v)
        return fail("invalid value " + base::Quote(*value) + " for flag -" + name +
                    ": parse error");
      if (!std::isfinite(*v)) {
        return fail("invalid value " + base::Quote(*value) + " for flag -" + name +
                    ": not a finite number");
      }
      *def->number = *v;
    }
  }
  if (auto p = ShapefilePath(f.out); !p.ok())
    return fail("invalid value " + base::Quote(f.out) + " for flag -out: " + p.error().message());
  // Without a tag nothing can match.
  if (f.tag.empty())
    return fail("flag -tag is required (the key of the features to extract, as in -tag=building)");
  return f;
}

Result<std::string> ShapefilePath(const std::string& out) {
  const std::string last = lastElement(out);
  if (out.empty()) return Error("names no file");
  if (last.empty() || last == "." || last == "..") return Error("names a directory, not a file");
  size_t dot = last.find_last_of('.');
  if (dot != std::string::npos && last.size() - dot == 4) {
    if (dot == 0) return Error("names no file before its extension");
    return out.substr(0, out.size() - 4) + ".shp";
  }
  return out + ".shp";
}

std::string PrjPath(const std::string& path) {
  const std::string last = lastElement(path);
  size_t dot = last.find_last_of('.');
  if (dot == std::string::npos) return path + ".prj";
  return path.substr(0, path.size() - (last.size() - dot)) + ".prj";
}

Status writePrj(const std::string& shpPath) {
  const std::string path = PrjPath(shpPath);
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return Error(sysError("open", path, errno));
  bool ok = std::fwrite(kPrjText, 1, std::strlen(kPrjText), f) == std::strlen(kPrjText);
  int err = errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return Error(sysError("write", path, err));
  return Status();
}

Status writePolygon(std::span<const osm::GeomTags> features, const Flags& f,
                    const std::string& shpPath, WriteStats* stats) {
  base::WorkerPool pool(base::NumProcessors());
  return writeClass<PolygonRecord>(listSource(features), f, shpPath, pool, stats, polygonRecords);
}

Status writeLine(std::span<const osm::GeomTags> features, const Flags& f,
                 const std::string& shpPath, WriteStats* stats) {
  base::WorkerPool pool(base::NumProcessors());
  return writeClass<LineRecord>(listSource(features), f, shpPath, pool, stats, lineRecords);
}

Status writePoint(std::span<const osm::GeomTags> features, const Flags& f,
                  const std::string& shpPath, WriteStats* stats) {
  base::WorkerPool pool(base::NumProcessors());
  return writeClass<PointRecord>(listSource(features), f, shpPath, pool, stats, pointRecords);
}

int Run(std::span<const std::string> args) {
  std::string message;
  std::optional<Flags> flags = ParseFlags(args, &message);
  if (!flags) {
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fflush(stderr);
    return 2;
  }
  const std::string out = *ShapefilePath(flags->out);
  // A second run into the same output stops at once.
  Status st = [&]() -> Status {
    TOVRA_ASSIGN_OR_RETURN(std::unique_ptr<tovrautil::OutputLock> lock,
                           tovrautil::OutputLock::Acquire(out, "-out"));
    return run(*flags, out);
  }();
  if (!st.ok()) {
    base::Log(st.error().message());
    base::FlushLog();
    return 1;
  }
  base::FlushLog();
  return 0;
}

}  // namespace tovra::emissions
