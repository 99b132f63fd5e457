/*
 * Checks and converts option values before a model run uses them, so that a bad setting ends in an
 * error naming the option. VarGridConfig reads the grid settings from the store, expands
 * environment references and validates the result. checkGridProj and checkOutputExpressions take
 * such a configuration: the first tries the projection on the grid's centre, the second derives
 * from its census and mortality columns which variables an output may use. checkOutputExpressions
 * expands no references itself, so it needs names and texts as checkOutputVars returns them. No
 * state is kept between calls; failures come back as Result or Status.
 */
#include "tovrautil/checks.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "aqhealth/aqhealth.h"
#include "base/text.h"
#include "core/results/output.h"
#include "core/run/domain.h"
#include "expr/outputs.h"
#include "tovrautil/expand.h"

namespace tovra::tovrautil {
namespace {

// Turns each line break into one space, so that an expression may span several lines. A carriage
// return and line feed count as one break: "a +\r\nb" becomes "a + b". A carriage return on its
// own is kept.
std::string JoinLines(const std::string& expr) {
  std::string out;
  out.reserve(expr.size());
  for (size_t i = 0; i < expr.size(); ++i) {
    if (expr[i] == '\r' && i + 1 < expr.size() && expr[i + 1] == '\n') {
      out.push_back(' ');
      ++i;
    } else if (expr[i] == '\n') {
      out.push_back(' ');
    } else {
      out.push_back(expr[i]);
    }
  }
  return out;
}

// Expands keys and values of a map; an entry whose key changes is kept
// under the expanded key only.
Result<StringMap> ExpandMap(const StringMap& in, const std::string& what, bool join_lines) {
  StringMap out;
  // Remembers the key as given, so that the error can name both. With A set to x, the keys $A and
  // x would both become x, and without this check one entry would silently replace the other.
  std::map<std::string, std::string> origin;  // expanded key -> key as given
  for (const auto& [key, value] : in) {
    std::string k = ExpandEnv(key, what);
    // Lines are joined before the expansion, so line breaks that come from an environment
    // variable's value stay in.
    std::string v = ExpandEnv(join_lines ? JoinLines(value) : value, what);
    auto [it, inserted] = origin.emplace(k, key);
    if (!inserted) {
      return Error("tovra: " + what + ": the names " + base::Quote(it->second) + " and " +
                   base::Quote(key) + " both expand to " + base::Quote(k));
    }
    out[k] = v;
  }
  return out;
}

// Compares while the value is still 64 bits wide. With a 32-bit int, 3000000000 is reported as out
// of range instead of wrapping to a negative number.
Result<int> ToIntField(int64_t v, const char* key) {
  if (v < INT_MIN || v > INT_MAX) {
    return Error(std::string("tovra: option ") + key + ": " + base::FormatInt(v) +
                 " is out of range");
  }
  return static_cast<int>(v);
}

// One element out of range fails the whole list. An empty list passes, and the caller decides
// whether that is allowed.
Result<std::vector<int>> IntList(const Store& store, const char* key) {
  TOVRA_ASSIGN_OR_RETURN(std::vector<int64_t> list, store.GetIntSlice(key));
  std::vector<int> out;
  for (int64_t v : list) {
    TOVRA_ASSIGN_OR_RETURN(int i, ToIntField(v, key));
    out.push_back(i);
  }
  return out;
}

}  // namespace

// Expressions may be written over several lines, so their line breaks are joined here, unlike
// those of the mortality columns in VarGridConfig.
Result<StringMap> checkOutputVars(const StringMap& vars) {
  if (vars.empty()) {
    return Error(
        "there are no variables specified for output. Please fill in the OutputVariables "
        "configuration and try again.");
  }
  return ExpandMap(vars, "OutputVariables", true);
}

// Expands in place, so order and length are kept; the census columns depend on that, as they are
// numbered by position.
std::vector<std::string> expandStringSlice(std::vector<std::string> list, std::string_view option) {
  for (std::string& s : list) s = ExpandEnv(s, option);
  return list;
}

// Returns the expanded path after three tests: its directory exists, it does not name a directory
// itself, and its last part ends in .shp.
Result<std::string> checkOutputFile(const std::string& path) {
  if (path.empty()) {
    return Error(
        "you need to specify an output file configuration variable (for example: "
        "OutputFile=\"output.shp\"");
  }
  TOVRA_ASSIGN_OR_RETURN(std::string expanded, ExpandPath(path, "OutputFile"));
  // Finds the directory part: "out.shp" gives ".", "/out.shp" gives "/" and "a/b/out.shp" gives
  // "a/b". The root needs its own case, because cutting before the slash would leave an empty
  // path.
  size_t slash = expanded.find_last_of('/');
  std::string dir;
  if (slash == std::string::npos) {
    dir = ".";
  } else if (slash == 0) {
    dir = "/";
  } else {
    dir = expanded.substr(0, slash);
  }
  struct stat st;
  // stat follows symbolic links, so a link to a directory is accepted. Only existence is tested,
  // not whether the directory can be written to.
  if (::stat(dir.c_str(), &st) != 0) {
    return Error("tovra: the OutputFile directory doesn't exist: stat " + dir + ": " +
                 std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return Error("tovra: the OutputFile directory doesn't exist: " + dir + " is not a directory");
  }
  // The results are a shapefile: a path that names a directory, or a file
  // of another kind, would have them written somewhere else.
  if (::stat(expanded.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // The suggestion adds a slash only where there is none, so both "results" and "results/" lead
    // to "results/output.shp". An empty path does not get as far as back(), since stat fails on
    // it.
    return base::InvalidArgumentError(
        "tovra: OutputFile " + base::Quote(expanded) +
        " is a directory; it must name the result shapefile, such as " +
        base::Quote((expanded.back() == '/' ? expanded : expanded + "/") + "output.shp"));
  }
  const std::string name = expanded.substr(slash == std::string::npos ? 0 : slash + 1);
  const size_t dot = name.find_last_of('.');
  // Only the last extension counts, in any letter case: "run.SHP" passes and "run.shp.bak" does
  // not. A dot at position 0 is refused because a file called ".shp" has no stem.
  if (dot == std::string::npos || dot == 0 || Lower(name.substr(dot)) != ".shp") {
    return base::InvalidArgumentError("tovra: OutputFile " + base::Quote(expanded) +
                                      " must name a shapefile: its name must end in .shp");
  }
  return expanded;
}

// A given log path is returned as it is. Otherwise the log goes beside the output file under the
// same stem.
std::string checkLogFile(const std::string& log_path, const std::string& output_path) {
  if (!log_path.empty()) return log_path;
  size_t slash = output_path.find_last_of('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = output_path.find_last_of('.');
  // The dot counts only if it lies in the last part of the path. "/a.b/out.shp" and "/a.b/out"
  // both give "/a.b/out.log"; without the test the second would be cut at the directory's dot.
  std::string stem =
      (dot != std::string::npos && dot >= base) ? output_path.substr(0, dot) : output_path;
  return stem + ".log";
}

// The comparison is exact after expansion, so other letter case or extra spaces are refused. Both
// spellings of micrograms are returned as written, and a caller has to handle each.
Result<std::string> checkEmissionUnits(const std::string& units) {
  std::string u = ExpandEnv(units, "EmissionUnits");
  if (u == "tons/year" || u == "kg/year" || u == "ug/s" || u == "μg/s") return u;
  return Error(
      "the EmissionUnits variable in the configuration file needs to be set to either "
      "tons/year, kg/year, ug/s, or μg/s, but is currently set to `" +
      u + "`");
}

// Only parses the text. That the projection can really be used is established by checkGridProj.
Result<std::shared_ptr<const proj::SR>> spatialRef(const tovra::VarGridConfig& cfg) {
  if (cfg.GridProj.empty()) {
    return Error(
        "you need to specify the Tovra grid projection in the 'VarGrid.GridProj' configuration "
        "variable.");
  }
  auto sr = proj::Parse(cfg.GridProj);
  if (!sr.ok()) {
    return Error(
        "the following error occured while parsing the Tovra gridprojection (the "
        "VarGrid.GridProj variable): " +
        sr.error().message());
  }
  return sr;
}

// Builds the transforms to and from longitude and latitude, then sends the grid's centre there and
// back. With describe set, the projection must also be expressible as the text of a .prj file.
Result<std::shared_ptr<const proj::SR>> checkGridProj(const tovra::VarGridConfig& cfg,
                                                      bool describe) {
  TOVRA_ASSIGN_OR_RETURN(std::shared_ptr<const proj::SR> sr, spatialRef(cfg));
  auto fail = [](const std::string& why) {
    return base::InvalidArgumentError("tovra: the grid projection VarGrid.GridProj " + why);
  };
  // Every input is transformed into the grid projection, so it must work
  // both ways; an unknown projection name is found only here.
  auto geographic = proj::Parse("+proj=longlat +datum=WGS84");
  if (!geographic.ok()) return geographic.error();
  auto toGeo = proj::NewTransform(*sr, **geographic);
  if (!toGeo.ok()) return fail("cannot be used: " + toGeo.error().message());
  auto fromGeo = proj::NewTransform(**geographic, *sr);
  if (!fromGeo.ok()) return fail("cannot be used: " + fromGeo.error().message());
  // The first nest count times the cell size is the grid's full extent: 5 cells of 4000 give
  // 20000. An empty list counts as one cell, which also avoids reading element 0 of nothing.
  const double nx = cfg.Xnests.empty() ? 1 : cfg.Xnests[0];
  const double ny = cfg.Ynests.empty() ? 1 : cfg.Ynests[0];
  if (sr->Name == "longlat") {
    // A geographic grid is in degrees: a grid given in metres (the
    // defaults, say) lies far outside the globe.
    const double x0 = cfg.VariableGridXo, y0 = cfg.VariableGridYo;
    const double x1 = x0 + cfg.VariableGridDx * nx, y1 = y0 + cfg.VariableGridDy * ny;
    // min and max put the two edges in order whatever the sign of the cell size. A grid from -8000
    // with 4 cells of 4000 reaches 8000 and is refused, while one from -100 with 4 cells of 5 ends
    // at -80 and its x range passes.
    if (!(std::min(x0, x1) >= -180 && std::max(x0, x1) <= 180 && std::min(y0, y1) >= -90 &&
          std::max(y0, y1) <= 90)) {
      return fail(
          "is longlat, in degrees, but the grid's origin (VarGrid.VariableGridXo, "
          "VarGrid.VariableGridYo) and cell size (VarGrid.VariableGridDx, "
          "VarGrid.VariableGridDy) are not in the projection's units: the grid reaches x " +
          base::FormatG(x0) + " to " + base::FormatG(x1) + " and y " + base::FormatG(y0) + " to " +
          base::FormatG(y1) +
          ", outside longitudes -180 to 180 and latitudes -90 to 90; give them in degrees, or "
          "use a projection in metres");
    }
  }
  // Half the extent from the origin: origin 0 and 4 cells of 1000 give 2000.
  const double x = cfg.VariableGridXo + cfg.VariableGridDx * nx / 2;
  const double y = cfg.VariableGridYo + cfg.VariableGridDy * ny / 2;
  const std::string centre =
      "the centre of the grid (" + base::FormatG(x) + ", " + base::FormatG(y) + ")";
  auto geo = (*toGeo)(x, y);
  // A failure of the first transform is carried over into back, so one test covers both
  // directions, and geo is dereferenced further down only when it holds a point.
  Result<geom::Point> back =
      geo.ok() ? (*fromGeo)(geo->X, geo->Y) : Result<geom::Point>(geo.error());
  if (!back.ok()) {
    return fail("cannot be used: " + back.error().message() + " (transforming " + centre + ")");
  }
  // A transform can succeed and still yield NaN or infinity, so all four coordinates are looked at
  // separately from the error case.
  if (!std::isfinite(geo->X) || !std::isfinite(geo->Y) || !std::isfinite(back->X) ||
      !std::isfinite(back->Y)) {
    return fail("gives no finite coordinates for " + centre +
                "; a parameter may be missing from it");
  }
  if (describe) {
    auto prj = tovra::PrjText(*sr);
    if (!prj.ok()) {
      return fail("cannot be written into the results' .prj file: " + prj.error().message());
    }
  }
  return sr;
}

namespace {

// The variables a run on this grid configuration offers to outputs.
std::set<std::string, std::less<>> KnownVariables(const tovra::VarGridConfig& cfg,
                                                  const tovra::Mechanism& m) {
  // No model is run for this: the object gets only the two column index maps, from which
  // OutputOptions, together with the mechanism, lists the names on offer.
  tovra::Tovra d;
  for (size_t i = 0; i < cfg.CensusPopColumns.size(); ++i)
    d.popIndices.emplace(cfg.CensusPopColumns[i], static_cast<int>(i));
  int i = 0;
  for (const auto& [rate, census] : cfg.MortalityRateColumns) d.mortIndices.emplace(rate, i++);
  tovra::OutputOptionList o = tovra::OutputOptions(d, m);
  return {o.names.begin(), o.names.end()};
}

// An expression with its brace parts as plain parentheses, so that the
// parser can read the whole of it.
std::string WithoutBraces(const std::string& text) {
  // Swaps single characters, so {x} + 1 becomes (x) + 1 and every character keeps its position in
  // the text.
  std::string out = text;
  for (char& c : out) {
    if (c == '{') c = '(';
    if (c == '}') c = ')';
  }
  return out;
}

// One evaluation of a resolved expression over a cell where every variable
// is 1, each brace part first over two such cells (the value of a brace part
// is not checked: on the model's values it may well be a fine number). Finds
// functions given the wrong number or kind of arguments.
Status DryRun(const std::string& text, const expr::FunctionTable& functions) {
  // In y * {f(x)}, the part f(x) is evaluated with x as the list 1, 1 and must give a single
  // number. The text then becomes y * 1, which is evaluated with y as 1.
  std::string cell = text;
  for (const std::string& part : expr::FindBraceParts(text)) {
    TOVRA_ASSIGN_OR_RETURN(
        expr::Expression e,
        expr::Expression::Parse(std::string_view(part).substr(1, part.size() - 2), functions));
    std::vector<expr::Value> slots(e.Slots().size(), expr::Value(std::vector<double>{1, 1}));
    TOVRA_ASSIGN_OR_RETURN(expr::Value v, e.EvaluateSlots(slots));
    if (!v.IsNumber()) return Error("brace part " + part + " gives a list, not a number");
    // Puts in a plain 1 and not v: a result from made-up cells, such as a zero that ends up as a
    // divisor, could otherwise spoil the evaluation of the rest.
    cell.replace(cell.find(part), part.size(), "1");
  }
  TOVRA_ASSIGN_OR_RETURN(expr::Expression e, expr::Expression::Parse(cell, functions));
  std::vector<expr::Value> slots(e.Slots().size(), expr::Value(1.0));
  TOVRA_ASSIGN_OR_RETURN(expr::Value v, e.EvaluateSlots(slots));
  if (!v.IsNumber()) return Error("the expression gives a list, not a number");
  return base::Ok();
}

// The .dbf column an output name is written to: its first 11 bytes.
constexpr size_t kColumnBytes = 11;

// Removes a prefix the message already has, so that the program's name is not repeated after the
// new one. The numbers 7 and 25 are the lengths of the two prefixes and must change together with
// them.
std::string NamedError(const std::string& name, const std::string& message) {
  std::string m = message;
  if (m.rfind("tovra: ", 0) == 0) m = m.substr(7);
  if (m.rfind("tovra o.outputVariables: ", 0) == 0) m = m.substr(25);
  return "tovra: output variable " + base::Quote(name) + ": " + m;
}

}  // namespace

// Goes from the names to the texts and stops at the first problem: clashing columns, invalid
// names, syntax of each text as written, then unknown variables and a trial evaluation of the
// resolved texts.
Status checkOutputExpressions(const StringMap& vars, const tovra::VarGridConfig& cfg,
                              const tovra::Mechanism& m) {
  // Names. Two names cut to the same column (letter case does not tell
  // .dbf columns apart) would write one result over the other.
  std::map<std::string, std::string> columns;  // lower-cased column -> name
  for (const auto& [name, text] : vars) {
    const std::string column = name.substr(0, kColumnBytes);
    // emplace leaves an existing entry alone and returns it, which gives the other name for the
    // message. "PrimaryPM25A" and "primarypm25b" both shorten to "primarypm25" and are refused.
    auto [it, fresh] = columns.emplace(Lower(column), name);
    if (!fresh) {
      return base::InvalidArgumentError(
          "tovra: the output variables '" + it->second + "' and '" + name +
          "' would both be written to the .dbf column '" + column +
          "' (column names keep 11 bytes and ignore letter case); rename one of them");
    }
  }
  for (const auto& [name, text] : vars) {
    // Names are passed one at a time, so that the hint about the cut column can be added for the
    // name that failed.
    Status st = expr::CheckOutputNames({{name, text}});
    if (!st.ok()) {
      std::string msg = st.error().message();
      if (name.size() > 10) {
        msg += " (as a .dbf column it would be cut to '" + name.substr(0, kColumnBytes) + "')";
      }
      return base::InvalidArgumentError(msg);
    }
  }
  const expr::FunctionTable functions = aqhealth::OutputFunctions();
  // Each expression on its own, so that a syntax error or an unknown
  // function names its output.
  for (const auto& [name, text] : vars) {
    auto e = expr::Expression::Parse(WithoutBraces(text), functions);
    if (!e.ok()) return base::InvalidArgumentError(NamedError(name, e.error().message()));
  }
  // Resolving changes the table in place, so it works on a copy and vars stays as the caller gave
  // it.
  expr::OutputTable resolved(vars.begin(), vars.end());
  TOVRA_RETURN_IF_ERROR(expr::ResolveOutputs(resolved, functions, nullptr));
  // Compared with the resolved texts, not the originals: an output may refer to another output,
  // whose name is not among the model's variables.
  const std::set<std::string, std::less<>> known = KnownVariables(cfg, m);
  for (const auto& [name, text] : resolved) {
    TOVRA_ASSIGN_OR_RETURN(expr::Expression e,
                           expr::Expression::Parse(WithoutBraces(text), functions));
    std::vector<std::string> used = expr::RemoveDuplicates(e.Variables());
    for (const std::string& v : used) {
      if (known.count(v) == 0) {
        return base::NotFoundError(NamedError(name, "undefined variable name '" + v + "'"));
      }
    }
    // Gets the text with its braces, since DryRun evaluates the brace parts separately; the parse
    // above needed them only as parentheses to list the variables.
    Status run = DryRun(text, functions);
    if (!run.ok()) return base::InvalidArgumentError(NamedError(name, run.error().message()));
  }
  return base::Ok();
}

// Accepts a real map, or a text holding a JSON object as a flag carries it. Any other kind is an
// error.
Result<StringMap> GetStringMapString(const std::string& key, const Store& store) {
  Value v = store.Get(key);
  StringMap out;
  if (v.is_map()) {
    for (size_t i = 0; i < v.keys().size(); ++i) {
      const Value& item = v.values()[i];
      // Numbers and other single values are converted to text here, whereas the JSON form below
      // accepts only strings: a map value 5 becomes "5", but the text {"a":5} is refused.
      if (item.is_map() || item.is_list()) {
        return Error("tovra: option " + key + ": the value of " + base::Quote(v.keys()[i]) +
                     " is " + item.Literal() + ", not a text");
      }
      out[v.keys()[i]] = item.ScalarText();
    }
    return out;
  }
  if (v.kind() == Value::Kind::kText) {
    nlohmann::json j;
    try {
      // Throws on malformed text, including an empty one; the exception is turned into an error
      // here and does not leave the function.
      j = nlohmann::json::parse(v.s());
    } catch (const nlohmann::json::exception& e) {
      std::string msg = e.what();
      // The library starts its messages with an identifier in square brackets, which is dropped so
      // that the user sees only the description.
      if (!msg.empty() && msg[0] == '[') {
        size_t close = msg.find("] ");
        if (close != std::string::npos) msg = msg.substr(close + 2);
      }
      return Error("tovra: option " + key + ": " + msg);
    }
    if (!j.is_object()) return Error("tovra: option " + key + ": the text is not a JSON object");
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!it.value().is_string()) {
        return Error("tovra: option " + key + ": the value of " + base::Quote(it.key()) +
                     " is not a text");
      }
      out[it.key()] = it.value().get<std::string>();
    }
    return out;
  }
  return Error("invalid type for getStringMapString variable " + key + ": " + v.Literal());
}

// Reads all the options first and checks their values afterwards, so an option of the wrong type
// is reported before a value that is out of range.
Result<tovra::VarGridConfig> VarGridConfig(const Store& store) {
  tovra::VarGridConfig c;
  TOVRA_ASSIGN_OR_RETURN(c.VariableGridXo, store.GetFloat("VarGrid.VariableGridXo"));
  TOVRA_ASSIGN_OR_RETURN(c.VariableGridYo, store.GetFloat("VarGrid.VariableGridYo"));
  TOVRA_ASSIGN_OR_RETURN(c.VariableGridDx, store.GetFloat("VarGrid.VariableGridDx"));
  TOVRA_ASSIGN_OR_RETURN(c.VariableGridDy, store.GetFloat("VarGrid.VariableGridDy"));
  TOVRA_ASSIGN_OR_RETURN(c.Xnests, IntList(store, "VarGrid.Xnests"));
  TOVRA_ASSIGN_OR_RETURN(c.Ynests, IntList(store, "VarGrid.Ynests"));
  TOVRA_ASSIGN_OR_RETURN(int64_t hires, store.GetInt("VarGrid.HiResLayers"));
  TOVRA_ASSIGN_OR_RETURN(c.HiResLayers, ToIntField(hires, "VarGrid.HiResLayers"));
  TOVRA_ASSIGN_OR_RETURN(c.PopDensityThreshold, store.GetFloat("VarGrid.PopDensityThreshold"));
  TOVRA_ASSIGN_OR_RETURN(c.PopThreshold, store.GetFloat("VarGrid.PopThreshold"));
  TOVRA_ASSIGN_OR_RETURN(c.PopConcThreshold, store.GetFloat("VarGrid.PopConcThreshold"));
  TOVRA_ASSIGN_OR_RETURN(std::string census, store.GetString("VarGrid.CensusFile"));
  c.CensusFile = ExpandEnv(census, "VarGrid.CensusFile");
  TOVRA_ASSIGN_OR_RETURN(std::vector<std::string> cols,
                         store.GetStringSlice("VarGrid.CensusPopColumns"));
  c.CensusPopColumns = expandStringSlice(std::move(cols), "VarGrid.CensusPopColumns");
  TOVRA_ASSIGN_OR_RETURN(std::string popcol, store.GetString("VarGrid.PopGridColumn"));
  c.PopGridColumn = ExpandEnv(popcol, "VarGrid.PopGridColumn");
  TOVRA_ASSIGN_OR_RETURN(std::string mort, store.GetString("VarGrid.MortalityRateFile"));
  c.MortalityRateFile = ExpandEnv(mort, "VarGrid.MortalityRateFile");
  TOVRA_ASSIGN_OR_RETURN(StringMap rates,
                         GetStringMapString("VarGrid.MortalityRateColumns", store));
  TOVRA_ASSIGN_OR_RETURN(std::string proj, store.GetString("VarGrid.GridProj"));
  c.GridProj = ExpandEnv(proj, "VarGrid.GridProj");

  // Written as a negation so that NaN, for which each comparison is false, is refused along with
  // zero and negative sizes.
  if (!(c.VariableGridDx > 0)) {
    return Error("parsing grid configuration: VarGrid.VariableGridDx=" +
                 base::FormatG(c.VariableGridDx) + " but should be >0");
  }
  if (!(c.VariableGridDy > 0)) {
    return Error("parsing grid configuration: VarGrid.VariableGridDy=" +
                 base::FormatG(c.VariableGridDy) + " but should be >0");
  }
  // Each direction needs at least one nest count, as the first one sets the extent of the grid.
  if (c.Xnests.empty()) return Error("parsing grid configuration: VarGrid.Xnests is not specified");
  if (c.Ynests.empty()) return Error("parsing grid configuration: VarGrid.Ynests is not specified");
  // Two column names that expand to the same text are an error here too, but line breaks are left
  // as they are.
  TOVRA_ASSIGN_OR_RETURN(c.MortalityRateColumns,
                         ExpandMap(rates, "VarGrid.MortalityRateColumns", false));
  // Comes last because the configuration's own check needs every field filled, the mortality
  // columns included.
  TOVRA_RETURN_IF_ERROR(c.Check());
  return c;
}

}  // namespace tovra::tovrautil
