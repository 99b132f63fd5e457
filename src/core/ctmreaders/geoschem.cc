#include "core/ctmreaders/geoschem.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <fstream>
#include <utility>

#include "base/input.h"
#include "base/text.h"
#include "core/ctmreaders/common.h"

namespace tovra {

using sparse::DenseArray;

namespace {

constexpr const char* kWho = "tovra: GEOS-Chem preprocessor";

// Molecules per cm³ of air -> kg/m³ of air is n × 1000 × this (the mass of
// one molecule of air in g).
constexpr double kAirMolecule = 4.81058228470278e-23;

// The file a series reads at its step n.
std::string stepFile(const NCFSeries& s, int64_t n) {
  const int64_t per = s.fileDelta.count() / s.recordDelta.count();
  return FileForDate(s.fileTemplate, s.dateFormat, s.start + (n / per) * s.fileDelta);
}

Error shapeError(const std::string& what) {
  return base::CorruptError(std::string(kWho) + ": " + what);
}

// Inverse air density, m³/kg, from the number density of air, molecules/cm³.
DenseArray inverseDensity(DenseArray n) {
  for (double& v : n.Elements) v = 1 / (kAirMolecule * v * 1000);
  return n;
}

// Whether a has three dimensions of which b has the rows and columns and
// one layer fewer (b on layers, a on their edges).
bool edgesOf(const DenseArray& a, const DenseArray& b) {
  const std::vector<int64_t>&sa = *a.Shape, &sb = *b.Shape;
  return sa.size() == 3 && sb.size() == 3 && sa[0] == sb[0] + 1 && sa[1] == sb[1] && sa[2] == sb[2];
}

}  // namespace

std::string GEOSChem::SpeciesVariable(const std::string& literal) const {
  return "IJ" + dash_ + "AVG" + dash_ + literal;
}

// ---------------------------------------------------------------- building

Result<std::unique_ptr<GEOSChem>> NewGEOSChem(
    const std::string& GEOSA1, const std::string& GEOSA3Cld, const std::string& GEOSA3Dyn,
    const std::string& GEOSI3, const std::string& GEOSA3MstE, const std::string& GEOSApBp,
    const std::string& GEOSChemOut, const std::string& VegTypeGlobal, const std::string& startDate,
    const std::string& endDate, bool dash, MessageQueue* msgChan) {
  std::unique_ptr<GEOSChem> r(new GEOSChem());
  r->dash_ = dash ? "-" : "_";
  GEOSChem::Groups& g = r->groups_;
  auto add = [&](VarGroup& group, std::initializer_list<const char*> literals, double factor) {
    for (const char* l : literals) group[r->SpeciesVariable(l)] = factor;
  };
  add(g.aVOC, {"S__BENZ"}, 0.4493729145092624);
  add(g.aVOC, {"S__TOLU"}, 0.4543616549139504);
  add(g.aVOC, {"S__XYLE"}, 0.4580600621332413);
  add(g.aVOC, {"S__NAP"}, 0.44242492233344843);
  add(g.aVOC, {"S__POG1", "S__POG2"}, 0.41422160856057993);
  add(g.bVOC, {"S__ISOP"}, 0.4702795995857784);
  add(g.bVOC, {"S__LIMO", "S__MTPA", "S__MTPO"}, 4.702450811183983);
  add(g.aSOA, {"S__ASOA1", "S__ASOA2", "S__ASOA3"}, 5.177770107007249);
  add(g.bSOA, {"S__ISOA1", "S__ISOA2", "S__ISOA3", "S__TSOA0", "S__TSOA1", "S__TSOA2", "S__TSOA3"},
      5.177770107007249);
  add(g.nox, {"S__NO", "S__NO2"}, 0.4834898170521229);
  add(g.pNO, {"S__NIT", "S__NITs"}, 0.4834898170521229);
  add(g.sox, {"S__SO2"}, 1.1068519157749397);
  add(g.pS, {"S__SO4", "S__SO4s", "S__DMS"}, 1.1068519157749397);
  add(g.nh3, {"S__NH3"}, 0.4834898170521229);
  add(g.pNH, {"S__NH4"}, 0.4834898170521229);
  add(g.totalPM25, {"S__NH4", "S__NIT", "S__SO4"}, 6.886434242319641);
  add(g.totalPM25, {"S__BCPI", "S__BCPO"}, 5.177770107007249);
  add(g.totalPM25, {"S__OCPI", "S__OCPO"}, 12.613047980669657);
  add(g.totalPM25, {"S__SOA"}, 6.006213324128408);
  add(g.totalPM25, {"S__DST1"}, 5.177770107007249);
  add(g.totalPM25, {"S__DST2"}, 1.9675526406627546);
  add(g.totalPM25, {"S__SALA"}, 9.630652399033483);

  r->files_ = {GEOSA1,     GEOSA3Cld, GEOSA3Dyn,   GEOSI3,
               GEOSA3MstE, GEOSApBp,  GEOSChemOut, VegTypeGlobal};
  TOVRA_ASSIGN_OR_RETURN(Period p, ParsePeriod(startDate, endDate, kWho));
  r->start_ = p.start;
  r->end_ = p.end;

  auto cache = std::make_shared<NCFFileCache>();
  auto family = [&](const std::string& tmpl, const char* layout, int recordHours, int fileHours,
                    ReadNCFFunc read) {
    NCFSeries s;
    s.fileTemplate = tmpl;
    s.dateFormat = layout;
    s.start = p.start;
    s.end = p.end;
    s.recordDelta = std::chrono::hours(recordHours);
    s.fileDelta = std::chrono::hours(fileHours);
    s.readFunc = std::move(read);
    s.msgChan = msgChan;
    s.cache = cache;
    return s;
  };
  r->a1_ = family(GEOSA1, kGEOSDateFormat, 1, 24, readNCF);
  r->a3cld_ = family(GEOSA3Cld, kGEOSDateFormat, 3, 24, readNCF);
  r->a3dyn_ = family(GEOSA3Dyn, kGEOSDateFormat, 3, 24, readNCF);
  r->a3mste_ = family(GEOSA3MstE, kGEOSDateFormat, 3, 24, readNCF);
  r->i3_ = family(GEOSI3, kGEOSDateFormat, 3, 24, readNCF);
  r->chem_ = family(GEOSChemOut, kGEOSChemDateFormat, 3, 3, readNCFNoHour);

  const std::string vegWhat = "tovra: GEOS-Chem land-type file " + VegTypeGlobal;
  Result<int> vegFd = base::OpenInput(VegTypeGlobal);
  if (!vegFd.ok()) {
    if (vegFd.error().code() == ErrorCode::kNotFound)
      return base::NotFoundError(vegWhat + ": " + std::strerror(ENOENT));
    return vegFd.error().Wrap("tovra: GEOS-Chem land-type file");
  }
  __gnu_cxx::stdio_filebuf<char> vegBuf(*vegFd, std::ios::in, size_t{1} << 16);
  std::istream veg(&vegBuf);

  TOVRA_ASSIGN_OR_RETURN(r->nz_, r->Nz());
  TOVRA_ASSIGN_OR_RETURN(r->ny_, r->Ny());
  TOVRA_ASSIGN_OR_RETURN(r->nx_, r->Nx());
  TOVRA_ASSIGN_OR_RETURN(r->convert_, geosLayerConvert(r->nz_));

  // The diagnostic output of the start date: its grid must be the
  // meteorology's, and it decides, once for the whole period, which
  // variables give the air density and OH. A later file that lacks the
  // chosen variable is an error, not a switch to the other one.
  {
    const std::string so2 = r->SpeciesVariable("S__SO2");
    TOVRA_ASSIGN_OR_RETURN(std::unique_ptr<NCFFile> ff,
                           ncfFromTemplate(GEOSChemOut, kGEOSChemDateFormat, p.start));
    const cdf::Header& h = ff->ncf.GetHeader();
    const std::vector<int64_t> l = h.Lengths(so2);
    if (l[l.size() - 2] != r->ny_ || l[l.size() - 1] != r->nx_) {
      return base::CorruptError(std::string(kWho) + ": the diagnostic output " + ff->path +
                                " has " + std::to_string(l[l.size() - 2]) + " rows and " +
                                std::to_string(l[l.size() - 1]) + " columns (" + so2 +
                                ") but the meteorology has " + std::to_string(r->ny_) +
                                " rows and " + std::to_string(r->nx_) + " columns (RH of " +
                                FileForDate(GEOSA3Dyn, kGEOSDateFormat, p.start) + ")");
    }
    auto choose = [&](const char* first, const char* second, const char* what,
                      std::string& out) -> Status {
      if (h.varByName(first) != nullptr) {
        out = first;
      } else if (h.varByName(second) != nullptr) {
        out = second;
      } else {
        return base::NotFoundError(std::string(kWho) + ": the diagnostic output " + ff->path +
                                   " holds neither " + first + " nor " + second + " (" + what +
                                   ")");
      }
      return base::Ok();
    };
    TOVRA_RETURN_IF_ERROR(
        choose("TIME-SER__AIRDEN", "BXHGHT_S__AIRNUMDE", "air density", r->altVar_));
    TOVRA_RETURN_IF_ERROR(choose("TIME-SER__OH", "CHEM_L_S__OH", "OH", r->ohVar_));
  }

  Result<sparse::SparseArray> fractions = readVegTypeGlobal(veg, r->ny_, r->nx_);
  if (!fractions.ok()) return fractions.error().Wrap(vegWhat);
  r->landUse_ = largestLandUse(*fractions);
  return r;
}

// ---------------------------------------------------------------- grid size

namespace {

Result<std::vector<int64_t>> rhLengths(const std::string& a3dyn, Date start) {
  TOVRA_ASSIGN_OR_RETURN(std::unique_ptr<NCFFile> ff,
                         ncfFromTemplate(a3dyn, kGEOSDateFormat, start));
  const cdf::Variable* v = ff->ncf.GetHeader().varByName("RH");
  if (v == nullptr) return base::NotFoundError("geos: missing variable RH in file " + ff->path);
  if (v->lengths.size() != 4) {
    return base::CorruptError("geos: variable RH of " + ff->path + " has " +
                              std::to_string(v->lengths.size()) +
                              " dimensions; expected 4 (time, layers, rows, columns)");
  }
  return v->lengths;
}

}  // namespace

Result<int> GEOSChem::Nx() const {
  TOVRA_ASSIGN_OR_RETURN(std::vector<int64_t> l, rhLengths(files_.geosA3Dyn, start_));
  return static_cast<int>(l[3]);
}

Result<int> GEOSChem::Ny() const {
  TOVRA_ASSIGN_OR_RETURN(std::vector<int64_t> l, rhLengths(files_.geosA3Dyn, start_));
  return static_cast<int>(l[2]);
}

Result<int> GEOSChem::Nz() const {
  TOVRA_ASSIGN_OR_RETURN(std::unique_ptr<NCFFile> ff,
                         ncfFromTemplate(files_.geosChem, kGEOSChemDateFormat, start_));
  const std::string so2 = SpeciesVariable("S__SO2");
  const cdf::Variable* v = ff->ncf.GetHeader().varByName(so2);
  if (v == nullptr) {
    return base::NotFoundError("geoschem: missing variable " + so2 + " in file " + ff->path);
  }
  if (v->lengths.size() == 4) return static_cast<int>(v->lengths[1]);
  if (v->lengths.size() == 3) return static_cast<int>(v->lengths[0]);
  return base::CorruptError("geoschem: variable " + so2 + " of " + ff->path + " has " +
                            std::to_string(v->lengths.size()) +
                            " dimensions; expected 3 (layers, rows, columns) or 4 (time first)");
}

// ---------------------------------------------------------------- families

// The hourly A1 fields step by three hours, like every other series of this
// reader: step n is the mean of the hourly records 3n, 3n + 1 and 3n + 2.
// An A1 record is the mean over one hour and an A3 record the mean over the
// three hours from the same start, so the mean of the three A1 records
// covers exactly the hours of the A3 record of the step (and the I3 record
// and diagnostic-output file of the step are at its start). Every input of
// a step then describes the same three hours, and an A1 quantity averaged
// over the period still counts every hourly record once. (Taking the one
// hourly record at the step's start instead would drop two thirds of the
// hourly data.)
NextData GEOSChem::readA1(const std::string& var) const {
  struct State {
    NextData hourly;
    NCFSeries s;
    std::string var;
    int64_t step = 0;
  };
  auto st = std::make_shared<State>(State{nextDataNCF(a1_, var), a1_, var, 0});
  return [st]() -> Result<DenseArray> {
    TOVRA_ASSIGN_OR_RETURN(DenseArray sum, st->hourly());
    for (int h = 1; h < 3; ++h) {
      Result<DenseArray> next = st->hourly();
      if (!next.ok()) {
        if (!IsEndOfSeries(next.error())) return next.error();
        return base::CorruptError(std::string(kWho) + ": the hourly series " + st->var +
                                  " ends within the three hours from record " +
                                  std::to_string(3 * st->step % 24) + " of " +
                                  stepFile(st->s, 3 * st->step));
      }
      TOVRA_RETURN_IF_ERROR(CheckSameShape(sum, st->var + " of " + stepFile(st->s, 3 * st->step),
                                           *next, "the next hour's " + st->var));
      for (size_t n = 0; n < sum.Elements.size(); ++n) sum.Elements[n] += next->Elements[n];
    }
    for (double& v : sum.Elements) v /= 3;
    ++st->step;
    return sum;
  };
}

NextData GEOSChem::readMet(const NCFSeries& familySeries, const std::string& var) const {
  NCFSeries s = familySeries;
  s.readFunc = [conv = convert_](const std::string& v, const NCFFile& ff,
                                 int64_t rec) -> Result<DenseArray> {
    TOVRA_ASSIGN_OR_RETURN(DenseArray a, readNCF(v, ff, rec));
    return conv(std::move(a), v + " (record " + std::to_string(rec) + " of " + ff.path + ")");
  };
  return nextDataNCF(s, var);
}

NextData GEOSChem::readA3Cld(const std::string& var) const { return readMet(a3cld_, var); }
NextData GEOSChem::readA3Dyn(const std::string& var) const { return readMet(a3dyn_, var); }
NextData GEOSChem::readA3MstE(const std::string& var) const { return readMet(a3mste_, var); }
NextData GEOSChem::readI3(const std::string& var) const { return readMet(i3_, var); }
NextData GEOSChem::readChem(const std::string& var) const { return nextDataNCF(chem_, var); }

NextData GEOSChem::readApBp(const std::string& var) const {
  if (files_.geosApBp.empty()) return readChem(var);
  std::string lower = var;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return nextDataConstantNCF(lower, files_.geosApBp);
}

NextData GEOSChem::readChemGroupAlt(const VarGroup& g) const {
  return nextDataGroupAltNCF(chem_, g, ALT());
}

// ---------------------------------------------------------------- operations

NextData GEOSChem::PBLH() const { return readA1("PBLH"); }
NextData GEOSChem::SurfaceHeatFlux() const { return readA1("HFLUX"); }
NextData GEOSChem::UStar() const { return readA1("USTAR"); }
NextData GEOSChem::Z0() const { return readA1("Z0M"); }
NextData GEOSChem::T() const { return readI3("T"); }
NextData GEOSChem::CloudFrac() const { return readA3Cld("CLOUD"); }
NextData GEOSChem::QCloud() const { return readA3Cld("QL"); }
NextData GEOSChem::U() const { return stagger(readA3Dyn("U"), 2); }
NextData GEOSChem::V() const { return stagger(readA3Dyn("V"), 1); }

NextData GEOSChem::AVOC() const { return readChemGroupAlt(groups_.aVOC); }
NextData GEOSChem::BVOC() const { return readChemGroupAlt(groups_.bVOC); }
NextData GEOSChem::ASOA() const { return readChemGroupAlt(groups_.aSOA); }
NextData GEOSChem::BSOA() const { return readChemGroupAlt(groups_.bSOA); }
NextData GEOSChem::NOx() const { return readChemGroupAlt(groups_.nox); }
NextData GEOSChem::PNO() const { return readChemGroupAlt(groups_.pNO); }
NextData GEOSChem::SOx() const { return readChemGroupAlt(groups_.sox); }
NextData GEOSChem::PS() const { return readChemGroupAlt(groups_.pS); }
NextData GEOSChem::NH3() const { return readChemGroupAlt(groups_.nh3); }
NextData GEOSChem::PNH() const { return readChemGroupAlt(groups_.pNH); }
NextData GEOSChem::TotalPM25() const { return readChemGroupAlt(groups_.totalPM25); }

NextData GEOSChem::RadiationDown() const {
  return [df = readA1("PARDF"), dr = readA1("PARDR")]() mutable -> Result<DenseArray> {
    TOVRA_ASSIGN_OR_RETURN(DenseArray a, df());
    TOVRA_ASSIGN_OR_RETURN(DenseArray b, dr());
    TOVRA_RETURN_IF_ERROR(CheckSameShape(a, "PARDF", b, "PARDR"));
    for (size_t n = 0; n < a.Elements.size(); ++n) a.Elements[n] += b.Elements[n];
    return a;
  };
}

NextData GEOSChem::H2O2() const {
  return [in = readChem(SpeciesVariable("S__H2O2"))]() mutable -> Result<DenseArray> {
    TOVRA_ASSIGN_OR_RETURN(DenseArray a, in());
    for (double& v : a.Elements) v *= 0.001;  // ppbv -> ppmv
    return a;
  };
}

NextData GEOSChem::ALT() const {
  NCFSeries s = chem_;
  s.readFunc = [](const std::string& v, const NCFFile& ff, int64_t rec) -> Result<DenseArray> {
    TOVRA_ASSIGN_OR_RETURN(DenseArray n, readNCFNoHour(v, ff, rec));
    return inverseDensity(std::move(n));
  };
  return nextDataNCF(s, altVar_);
}

NextData GEOSChem::HO() const {
  // OH and the air density come from the same diagnostic-output file.
  NCFSeries s = chem_;
  const bool extend = ohVar_ == "CHEM_L_S__OH";
  s.readFunc = [alt = altVar_, extend](const std::string& v, const NCFFile& ff,
                                       int64_t rec) -> Result<DenseArray> {
    TOVRA_ASSIGN_OR_RETURN(DenseArray oh, readNCFNoHour(v, ff, rec));
    std::string extended;
    if (extend && oh.ndims() >= 1 && (*oh.Shape)[0] == 59) {
      // The chemistry grid's 59 layers are the lowest of the 72; above them
      // OH is 0.
      std::vector<int64_t> shape = *oh.Shape;
      shape[0] = kGEOSLayers;
      DenseArray x = sparse::ZerosDense(shape);
      std::copy(oh.Elements.begin(), oh.Elements.end(), x.Elements.begin());
      oh = std::move(x);
      extended = " (its 59 layers extended to 72)";
    }
    TOVRA_ASSIGN_OR_RETURN(DenseArray n, readNCFNoHour(alt, ff, rec));
    DenseArray a = inverseDensity(std::move(n));
    if (*oh.Shape != *a.Shape) {
      return shapeError("the OH field " + v + " of " + ff.path + " has shape " + ShapeText(oh) +
                        extended + " but the air density " + alt + " has shape " + ShapeText(a));
    }
    // Molecules/cm³ to ppmv, as the stability job takes OH (and as H2O2
    // is given): alt × 4.81058228470278e-20 is the volume of one molecule
    // of air in cm³, so alt × OH times that is OH's volume mixing ratio,
    // and 1e6 times that its ppmv.
    for (size_t m = 0; m < oh.Elements.size(); ++m) {
      oh.Elements[m] = a.Elements[m] * oh.Elements[m] * 4.81058228470278e-17 * 1000;
    }
    return oh;
  };
  return nextDataNCF(s, ohVar_);
}

NextData GEOSChem::P() const {
  struct State {
    NextData ps, ap, bp;
    NCFSeries i3, chem;
    std::string apbpFile;
    int64_t step = 0;
  };
  auto st = std::make_shared<State>(
      State{readI3("PS"), readApBp("Ap"), readApBp("Bp"), i3_, chem_, files_.geosApBp, 0});
  return [st]() -> Result<DenseArray> {
    TOVRA_ASSIGN_OR_RETURN(DenseArray ps, st->ps());
    TOVRA_ASSIGN_OR_RETURN(DenseArray ap, st->ap());
    TOVRA_ASSIGN_OR_RETURN(DenseArray bp, st->bp());
    const std::string apbp = st->apbpFile.empty() ? stepFile(st->chem, st->step) : st->apbpFile;
    TOVRA_RETURN_IF_ERROR(CheckRank(ps, 2, "PS of " + stepFile(st->i3, st->step), "rows, columns"));
    if (ap.ndims() != 1 || *ap.Shape != *bp.Shape || ap.Elements.size() < 2) {
      return shapeError("the vertical-grid coefficients of " + apbp +
                        " need one value per layer edge each, but Ap has shape " + ShapeText(ap) +
                        " and Bp " + ShapeText(bp));
    }
    const int64_t E = (*ap.Shape)[0], ny = (*ps.Shape)[0], nx = (*ps.Shape)[1];
    DenseArray out = sparse::ZerosDense({E, ny, nx});
    const size_t plane = ps.Elements.size();
    for (int64_t k = 0; k < E; ++k) {
      for (size_t c = 0; c < plane; ++c) {
        out.Elements[k * plane + c] = 100 * (ps.Elements[c] * bp.Elements[k] + ap.Elements[k]);
      }
    }
    ++st->step;
    return out;
  };
}

NextData GEOSChem::Height() const {
  struct State {
    NextData t, p;
    NCFSeries i3;
    int64_t step = 0;
  };
  auto st = std::make_shared<State>(State{T(), P(), i3_, 0});
  return [st]() -> Result<DenseArray> {
    TOVRA_ASSIGN_OR_RETURN(DenseArray t, st->t());
    TOVRA_ASSIGN_OR_RETURN(DenseArray p, st->p());
    if (!edgesOf(p, t)) {
      return shapeError("the pressure on layer edges (from PS of " + stepFile(st->i3, st->step) +
                        " with Ap and Bp) has shape " + ShapeText(p) + " but T has shape " +
                        ShapeText(t) + "; the edges must number the layers + 1");
    }
    const int64_t L = (*t.Shape)[0];
    const size_t plane = static_cast<size_t>((*t.Shape)[1] * (*t.Shape)[2]);
    DenseArray h = sparse::ZerosDense(*p.Shape);
    for (int64_t k = 1; k <= L; ++k) {
      for (size_t c = 0; c < plane; ++c) {
        const double* P = p.Elements.data() + c;
        h.Elements[k * plane + c] = (-std::log(P[k * plane] / P[(k - 1) * plane])) * 287.058 *
                                        t.Elements[(k - 1) * plane + c] / 9.80665 +
                                    h.Elements[(k - 1) * plane + c];
      }
    }
    ++st->step;
    return h;
  };
}

NextData GEOSChem::W() const {
  struct State {
    NextData omega, p, t;
    NCFSeries a3dyn;
    int64_t step = 0;
  };
  auto st = std::make_shared<State>(State{readA3Dyn("OMEGA"), P(), T(), a3dyn_, 0});
  return [st]() -> Result<DenseArray> {
    TOVRA_ASSIGN_OR_RETURN(DenseArray o, st->omega());
    TOVRA_ASSIGN_OR_RETURN(DenseArray p, st->p());
    TOVRA_ASSIGN_OR_RETURN(DenseArray t, st->t());
    const std::string at = "OMEGA of " + stepFile(st->a3dyn, st->step);
    TOVRA_RETURN_IF_ERROR(CheckSameShape(o, at, t, "T"));
    if (!edgesOf(p, o)) {
      return shapeError("the pressure on layer edges has shape " + ShapeText(p) + " but " + at +
                        " has shape " + ShapeText(o) + "; the edges must number the layers + 1");
    }
    const int64_t L = (*o.Shape)[0];
    const size_t plane = static_cast<size_t>((*o.Shape)[1] * (*o.Shape)[2]);
    for (int64_t k = 0; k < L; ++k) {
      for (size_t c = 0; c < plane; ++c) {
        const size_t m = k * plane + c;
        const double p0 = p.Elements[m], p1 = p.Elements[m + plane];
        // Hydrostatic: w = −ω ÷ (ρ g) = ω × dz ÷ dp, with dz the layer's
        // thickness and dp = p1 − p0 < 0 its pressure difference, so a
        // negative ω (rising air) gives an upward (positive) w.
        const double dz = -std::log(p1 / p0) * 287.058 * t.Elements[m] / 9.80665;
        o.Elements[m] = o.Elements[m] * dz / (p1 - p0);
      }
    }
    ++st->step;
    return staggerWorker(o, 0);
  };
}

NextData GEOSChem::QRain() const {
  struct State {
    NextData cu, ls, alt;
    NCFSeries a3mste, chem;
    int64_t step = 0;
  };
  auto st = std::make_shared<State>(
      State{readA3MstE("PFLCU"), readA3MstE("PFLLSAN"), ALT(), a3mste_, chem_, 0});
  return [st]() -> Result<DenseArray> {
    TOVRA_ASSIGN_OR_RETURN(DenseArray cu, st->cu());
    TOVRA_ASSIGN_OR_RETURN(DenseArray ls, st->ls());
    TOVRA_ASSIGN_OR_RETURN(DenseArray alt, st->alt());
    const std::string at = stepFile(st->a3mste, st->step);
    TOVRA_RETURN_IF_ERROR(CheckSameShape(cu, "PFLCU of " + at, ls, "PFLLSAN"));
    if (!edgesOf(cu, alt)) {
      return shapeError("the precipitation fluxes PFLCU and PFLLSAN of " + at + " have shape " +
                        ShapeText(cu) + " on layer edges but the air density of " +
                        stepFile(st->chem, st->step) + " has shape " + ShapeText(alt) +
                        "; the edges must number its layers + 1");
    }
    const int64_t L = (*alt.Shape)[0];
    const size_t plane = static_cast<size_t>((*alt.Shape)[1] * (*alt.Shape)[2]);
    for (int64_t k = 0; k < L; ++k) {
      for (size_t c = 0; c < plane; ++c) {
        const size_t m = k * plane + c;
        alt.Elements[m] = ((cu.Elements[m] + cu.Elements[m + plane]) * 0.5 +
                           (ls.Elements[m] + ls.Elements[m + plane]) * 0.5) /
                          5 * alt.Elements[m];
      }
    }
    ++st->step;
    return alt;
  };
}

NextData GEOSChem::landUseSeries(const std::array<int, kNumGEOSLandTypes>& table, int snowClass,
                                 const char* what) const {
  struct State {
    NextData snow;
    DenseArray landUse;
    NCFSeries a1;
    std::string vegFile;
    int64_t step = 0;
  };
  auto st = std::make_shared<State>(State{readA1("FRSNO"), landUse_, a1_, files_.vegTypeGlobal, 0});
  return [st, &table, snowClass, what]() -> Result<DenseArray> {
    TOVRA_ASSIGN_OR_RETURN(DenseArray f, st->snow());
    const std::string at = "FRSNO of " + stepFile(st->a1, 3 * st->step);
    TOVRA_RETURN_IF_ERROR(CheckSameShape(f, at, st->landUse, "the land types of " + st->vegFile));
    const int64_t nx = (*f.Shape)[1];
    for (size_t m = 0; m < f.Elements.size(); ++m) {
      const double x = f.Elements[m];
      if (!std::isfinite(x)) {
        return shapeError(at + " at row " + std::to_string(static_cast<int64_t>(m) / nx) +
                          ", column " + std::to_string(static_cast<int64_t>(m) % nx) + " is " +
                          base::FormatG(x) + ", not a snow fraction (" + what + ")");
      }
      const auto type = static_cast<size_t>(std::floor(st->landUse.Elements[m] + 0.5));
      f.Elements[m] = x > kSnowFractionThreshold ? snowClass : table[type];
    }
    ++st->step;
    return f;
  };
}

NextData GEOSChem::SeinfeldLandUse() const {
  return landUseSeries(geosChemSeinfeld, kSeinfeldSnow, "particle land use");
}

NextData GEOSChem::WeselyLandUse() const {
  return landUseSeries(geosChemWesely, kWeselySnow, "gas land use");
}

}  // namespace tovra
