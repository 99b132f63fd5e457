/*
 * Creates, checks and fills the NetCDF file that holds the SR matrices. OpenOrCreate writes a new
 * file under a temporary name, moves it into place without replacing anything, then opens what
 * stands at the path and compares it with the layout. That check is the same for a file just made,
 * one left by an earlier run and one that another build put there meanwhile. WriteRows then stores
 * the rows of one source cell at a time, and Close ends the use of the file.
 */
#include "sr/srfile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>
#include <variant>

#include "base/log.h"
#include "base/tempname.h"
#include "base/text.h"

namespace tovra::sr {
namespace {

// The order matters: the length lists in NewFileHeader and MatchesLayout follow it, and the first
// three names are the dimensions of each matrix.
const std::vector<std::string> kDims = {"layer", "source", "receptor", "allcells", "layers"};

std::string NameOf(const cdf::File& f) {
  std::string n = f.rw().Name();
  return n.empty() ? "the SR file" : n;
}

// Wraps the first difference found by MatchesLayout in a message that also tells the user the two
// ways out.
Error Mismatch(const cdf::File& f, const std::string& what) {
  return base::InvalidArgumentError(
      "sr: " + NameOf(f) + " was built for another grid or layer list: " + what +
      "; build into another SR.OutputFile, or use the grid and layers it was built with");
}

// The length of dimension name, or -1 when the file has none.
int64_t DimLength(const cdf::Header& h, std::string_view name) {
  for (const cdf::Dimension& d : h.dims()) {
    if (d.name == name) return d.length;
  }
  // A length cannot be negative, so -1 stays distinct from a dimension of length 0.
  return -1;
}

// A missing file or directory keeps its own code, so callers can tell it from other I/O failures.
Error SysError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + std::strerror(err),
               err == ENOENT ? ErrorCode::kNotFound : ErrorCode::kIO);
}

// Writes the whole of variable v.
template <class T>
Status WriteWhole(const cdf::File& f, std::string_view v, const std::vector<T>& values) {
  TOVRA_ASSIGN_OR_RETURN(cdf::Strider w, f.Writer(v));
  cdf::IoResult r = w.Write(std::span<const T>(values));
  // Filling the variable to its last value may be reported as end of data. That counts as success
  // only if every value went out: for 3 values, end of data with n = 3 is fine, with n = 2 it is
  // an error.
  if (!r.ok() && !(r.err.error().IsEndOfData() && r.n == static_cast<int64_t>(values.size()))) {
    return r.err;
  }
  return Status();
}

// Moves temp to path unless path exists: true when moved, false when path
// existed (temp is left).
Result<bool> MoveNoReplace(const std::string& temp, const std::string& path) {
  // The kernel checks and renames in one step, so two builds that finish together cannot overwrite
  // each other's file, as a separate check for existence would allow.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno == EEXIST) return false;
  // These three codes can mean that the kernel or the file system lacks the flag, and lead to the
  // fallback; any other code is a real failure.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    return SysError("rename to", path, errno);
  }
  // A file system without no-replace renames: a hard link fails the same
  // way when path exists.
  if (::link(temp.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return SysError("link to", path, errno);
  }
  ::unlink(temp.c_str());
  // After the link both names stood for the same file, so removing the temporary one leaves the
  // data under path.
  return true;
}

// The header of a new file.
cdf::Header NewFileHeader(const FileLayout& l, const std::vector<CellVariable>& vars) {
  const int64_t nl = static_cast<int64_t>(l.layers.size());
  // Lengths in the order of kDims. With 3 listed layers of 100 cells and 1000 cells in all they
  // are 3, 100, 100, 1000 and 3.
  cdf::Header h = cdf::NewHeader(kDims, {nl, l.cellsPerLayer, l.cellsPerLayer, l.allCells(), nl});
  // The empty vector carries only the element type: int32_t makes an INT variable, float FLOAT and
  // double DOUBLE. The order of the AddVariable calls is the header order promised in srfile.h.
  h.AddVariable(kLayersVar, {"layers"}, std::vector<int32_t>{});
  h.AddAttribute(kLayersVar, "description",
                 std::string("Layer indices for which the SR calculation was performed"));
  for (std::string_view p : kProducts) {
    h.AddVariable(p, {"layer", "source", "receptor"}, std::vector<float>{});
    h.AddAttribute(p, "description", std::string(p) + " source-receptor relationships");
    h.AddAttribute(p, "units", std::string(kMatrixUnits));
  }
  for (const CellVariable& v : vars) {
    h.AddVariable(v.name, {"allcells"}, std::vector<double>{});
    h.AddAttribute(v.name, "description", v.description);
    h.AddAttribute(v.name, "units", v.units);
  }
  for (std::string_view e : kEdges) {
    h.AddVariable(e, {"allcells"}, std::vector<double>{});
    h.AddAttribute(e, "description", std::string(e) + " grid cell edge");
  }
  // Comes last, after all variables and attributes have been added.
  h.Define();
  return h;
}

// Refuses cell variables whose names the file cannot hold: an empty name,
// a control character, one of the file's own variables, or a repeat.
Status CheckCellVariables(const FileLayout& l, const std::vector<CellVariable>& vars) {
  // Starts with the names the file uses itself, so one lookup finds both a clash with those and a
  // repeat within vars.
  std::map<std::string, bool> taken = {{std::string(kLayersVar), true}};
  for (std::string_view p : kProducts) taken[std::string(p)] = true;
  for (std::string_view e : kEdges) taken[std::string(e)] = true;
  for (const CellVariable& v : vars) {
    if (!ValidVariableName(v.name)) {
      return base::InvalidArgumentError("sr: the cell variable " + base::Quote(v.name) +
                                        " cannot name a NetCDF variable");
    }
    // emplace inserts nothing and gives false when the name is already there: a census column
    // called "N", for example, would collide with the north edge.
    if (!taken.emplace(v.name, true).second) {
      return base::InvalidArgumentError(
          "sr: the cell variable " + base::Quote(v.name) +
          " has the name of another variable of the SR file; rename the census or "
          "mortality-rate column");
    }
    // A wrong count is an error of the program, not of the user's column names, hence the internal
    // error. The values must fill "allcells" exactly.
    if (static_cast<int64_t>(v.values.size()) != l.allCells()) {
      return base::InternalError("sr: the cell variable " + v.name + " has " +
                                 std::to_string(v.values.size()) + " values for " +
                                 std::to_string(l.allCells()) + " cells");
    }
  }
  return Status();
}

// Reserves the first size bytes of the file at path on its disk.
Status Reserve(const std::string& path, int64_t size) {
  // posix_fallocate rejects a length of zero, so there is nothing to ask for.
  if (size <= 0) return Status();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return base::IOError("creating SR netcdf file: open " + path + ": " + std::strerror(errno));
  }
  int rc;
  do {
    // posix_fallocate returns its error code and does not set errno, which is why rc is tested
    // here and below. It also extends the file, and the added bytes read as zeros.
    rc = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
  } while (rc == EINTR);
  ::close(fd);
  // A file system that cannot reserve space (EOPNOTSUPP, EINVAL) is used
  // as it is; a full disk is refused.
  if (rc == ENOSPC || rc == EFBIG || rc == EIO || rc == EDQUOT) {
    return base::IOError("creating SR netcdf file: reserving " + std::to_string(size) +
                         " bytes for " + path + ": " + std::strerror(rc));
  }
  return Status();
}

// Writes a complete new file (matrix rows aside) at temp.
Status WriteNewFile(const std::string& temp, const FileLayout& l,
                    const std::vector<CellVariable>& vars) {
  Result<std::unique_ptr<cdf::PosixFile>> out = cdf::PosixFile::CreateNew(temp);
  if (!out.ok()) return out.error().Wrap("creating SR netcdf file");
  // out owns the file and nc works on it through f, so out must live until the last write. On an
  // early return the caller removes temp.
  cdf::PosixFile& f = **out;
  Result<cdf::File> nc = cdf::Create(f, NewFileHeader(l, vars));
  if (!nc.ok()) return nc.error().Wrap("creating new SR netcdf file");
  // The whole file's space is taken now, so that a disk that is too small
  // fails here and not hours later in the middle of a row.
  int64_t end = 0;
  // The space needed is the largest begin + strides[0]: variables at 400 with 800 bytes and at
  // 1200 with 80 bytes give 1280.
  for (const cdf::Variable& v : nc->GetHeader().vars()) {
    if (!v.strides.empty()) end = std::max(end, v.begin + v.strides[0]);
  }
  TOVRA_RETURN_IF_ERROR(Reserve(temp, end));
  // Copied to int32_t because the header declared the variable with that type.
  std::vector<int32_t> layers(l.layers.begin(), l.layers.end());
  Status s = WriteWhole(*nc, kLayersVar, layers);
  if (!s.ok()) return s.error().Wrap("writing SR netcdf layers");
  for (const CellVariable& v : vars) {
    s = WriteWhole(*nc, v.name, v.values);
    if (!s.ok()) return s.error().Wrap("writing variable " + v.name + " to SR netcdf file");
  }
  // Must be in the order of kEdges, since the loop pairs names and lists by index.
  const std::vector<double>* edges[] = {&l.N, &l.S, &l.E, &l.W};
  for (size_t i = 0; i < kEdges.size(); ++i) {
    s = WriteWhole(*nc, kEdges[i], *edges[i]);
    if (!s.ok()) {
      return s.error().Wrap("writing direction " + std::string(kEdges[i]) + " to SR netcdf file");
    }
  }
  TOVRA_RETURN_IF_ERROR(cdf::UpdateNumRecs(f));
  // Flushed before the caller gives the file its final name, so that name does not appear on data
  // still waiting to be written. Close's own error is passed on too.
  TOVRA_RETURN_IF_ERROR(f.Sync());
  return f.Close();
}

}  // namespace

bool ValidVariableName(std::string_view name) {
  if (name.empty()) return false;
  // unsigned char matters: with a signed char, bytes from 0x80 up would be negative, fall below
  // 0x20 and make every name with UTF-8 letters invalid.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '/') return false;
  }
  return true;
}

// Reads the variable in its own type and converts afterwards, so one function serves the INT layer
// list and the DOUBLE edges.
Result<std::vector<double>> ReadFullVar64(const cdf::File& f, std::string_view v) {
  const cdf::Variable* var = f.GetHeader().varByName(v);
  auto bad = [&](const std::string& what) {
    return base::CorruptError("sr: " + NameOf(f) + ": variable " + std::string(v) + " " + what);
  };
  if (var == nullptr)
    return base::NotFoundError("sr: " + NameOf(f) + " has no variable " + std::string(v));
  if (var->isRecord()) return bad("is a record variable");
  if (var->dtype == cdf::kChar) return bad("holds text, not numbers");
  Result<cdf::Strider> r = f.Reader(v);
  if (!r.ok()) return r.error().Wrap("sr: reading " + std::string(v));
  // The buffer has the variable's own element type, and ReadValue fills it.
  cdf::Value buf = r->Zero(-1);
  cdf::IoResult got = r->ReadValue(buf);
  if (!got.ok()) return got.err.error().Wrap("sr: reading " + std::string(v));
  return std::visit(
      [](const auto& list) -> std::vector<double> {
        using L = std::decay_t<decltype(list)>;
        // std::visit needs this branch to compile for the text alternative; text variables were
        // already turned away above.
        if constexpr (std::is_same_v<L, std::string>) {
          return {};
        } else {
          // 32-bit integers and floats convert to double exactly, so comparing the results with ==
          // is sound.
          return std::vector<double>(list.begin(), list.end());
        }
      },
      buf);
}

// Goes from the cheap header checks to reading data: the layer list and edges are read only once
// all lengths agree.
Status MatchesLayout(const cdf::File& f, const FileLayout& l) {
  const cdf::Header& h = f.GetHeader();
  const int64_t nl = static_cast<int64_t>(l.layers.size());
  const int64_t want[] = {nl, l.cellsPerLayer, l.cellsPerLayer, l.allCells(), nl};
  for (size_t i = 0; i < kDims.size(); ++i) {
    const int64_t have = DimLength(h, kDims[i]);
    if (have < 0) return Mismatch(f, "it has no dimension " + base::Quote(kDims[i]));
    if (have != want[i]) {
      return Mismatch(f, "its dimension " + base::Quote(kDims[i]) + " has length " +
                             std::to_string(have) + ", this build " + std::to_string(want[i]));
    }
  }
  for (std::string_view p : kProducts) {
    const cdf::Variable* v = h.varByName(p);
    if (v == nullptr) return Mismatch(f, "it has no matrix " + std::string(p));
    // The element type and the order of the dimensions both count, since WriteRows writes floats
    // at [layer, source, receptor].
    if (v->dtype != cdf::kFloat ||
        h.Dimensions(p) != std::vector<std::string>(kDims.begin(), kDims.begin() + 3)) {
      return Mismatch(
          f, "its matrix " + std::string(p) + " is not FLOAT over (layer, source, receptor)");
    }
  }
  const cdf::Variable* lv = h.varByName(kLayersVar);
  if (lv == nullptr || lv->dtype != cdf::kInt ||
      h.Dimensions(kLayersVar) != std::vector<std::string>{"layers"}) {
    return Mismatch(f, "it has no INT variable \"layers\" over (layers)");
  }
  TOVRA_ASSIGN_OR_RETURN(std::vector<double> layers, ReadFullVar64(f, kLayersVar));
  std::vector<double> wantLayers(l.layers.begin(), l.layers.end());
  // Compared in order, not as sets: a row is addressed by its layer's position in the list, so the
  // same layers in another order would put rows in the wrong place.
  if (layers != wantLayers) {
    return Mismatch(f, "its layers are " + base::FormatList(std::span<const double>(layers)) +
                           ", this build's " + base::FormatList(std::span<const int>(l.layers)));
  }
  const std::vector<double>* edges[] = {&l.N, &l.S, &l.E, &l.W};
  for (size_t e = 0; e < kEdges.size(); ++e) {
    const cdf::Variable* v = h.varByName(kEdges[e]);
    if (v == nullptr || h.Dimensions(kEdges[e]) != std::vector<std::string>{"allcells"}) {
      return Mismatch(f, "it has no variable " + std::string(kEdges[e]) + " over (allcells)");
    }
    TOVRA_ASSIGN_OR_RETURN(std::vector<double> have, ReadFullVar64(f, kEdges[e]));
    const std::vector<double>& w = *edges[e];
    for (size_t i = 0; i < w.size() && i < have.size(); ++i) {
      // Both were written from the same numbers, so they are equal bit for
      // bit when the grids are the same.
      if (have[i] != w[i]) {
        return Mismatch(f, "the " + std::string(kEdges[e]) + " edge of cell " + std::to_string(i) +
                               " is " + base::FormatG(have[i]) + " in the file and " +
                               base::FormatG(w[i]) + " in this grid");
      }
    }
  }
  return Status();
}

Result<std::unique_ptr<MatrixFile>> MatrixFile::OpenOrCreate(
    const std::string& path, const FileLayout& layout,
    const std::function<Result<std::vector<CellVariable>>()>& cellVars, bool* created) {
  *created = false;
  struct stat st;
  // If stat fails although something stands at the path, the create branch still does no harm to
  // it: MoveNoReplace finds the name taken and *created stays false.
  if (::stat(path.c_str(), &st) != 0) {
    base::Log("creating output file");
    TOVRA_ASSIGN_OR_RETURN(std::vector<CellVariable> vars, cellVars());
    // Checked before any file is made, so a bad column name leaves nothing behind on the disk.
    TOVRA_RETURN_IF_ERROR(CheckCellVariables(layout, vars));
    // A new file under a name no one can guess, never through a link.
    const std::string temp = base::TempNameBeside(path);
    Status s = WriteNewFile(temp, layout, vars);
    if (!s.ok()) {
      ::unlink(temp.c_str());
      return s.error();
    }
    Result<bool> moved = MoveNoReplace(temp, path);
    // The temporary file goes both on an error and when another build came first. The order of the
    // test matters, as *moved may be read only when moved is ok.
    if (!moved.ok() || !*moved) ::unlink(temp.c_str());
    if (!moved.ok()) return moved.error().Wrap("creating SR netcdf file");
    // When another build created the file meanwhile, that file is used.
    *created = *moved;
  }
  if (!*created) base::Log("opening existing output file");
  Result<std::unique_ptr<cdf::PosixFile>> f = cdf::PosixFile::OpenUpdate(path);
  if (!f.ok()) return f.error().Wrap("opening SR netcdf file");
  Result<cdf::File> nc = cdf::Open(**f);
  if (!nc.ok()) return nc.error().Wrap("initializing exisiting SR netcdf file");
  // When another build won the race, its file may be for another grid, so the check cannot be
  // skipped on the create path.
  TOVRA_RETURN_IF_ERROR(MatchesLayout(*nc, layout));
  // Plain new, because the constructor is private and make_unique cannot reach it. Moving the
  // unique_ptr leaves the PosixFile at its address, so nc, opened on it, stays usable.
  return std::unique_ptr<MatrixFile>(new MatrixFile(std::move(f).value(), std::move(nc).value(),
                                                    path, layout.cellsPerLayer,
                                                    static_cast<int64_t>(layout.layers.size())));
}

// f_ is declared before nc_, so it is built first and destroyed last. receptors also serves as the
// number of source cells, as the two dimensions have equal length.
MatrixFile::MatrixFile(std::unique_ptr<cdf::PosixFile> f, cdf::File nc, std::string path,
                       int64_t receptors, int64_t layers)
    : f_(std::move(f)),
      nc_(std::move(nc)),
      path_(std::move(path)),
      receptors_(receptors),
      layers_(layers) {}

MatrixFile::~MatrixFile() {
  // A destructor cannot report a failed Close, so the status is dropped; a caller that must know
  // whether the rows were stored calls Close itself.
  if (f_) (void)Close();
}

// Products are checked and written one after another, so an error at the third leaves the first
// two already in the file. Writing the same cell again replaces its rows.
Status MatrixFile::WriteRows(int layerPos, int64_t sourceIndex,
                             const std::map<std::string, std::vector<double>>& rows) {
  // After Close, nc_ still exists but its file is gone, so this test must come before any use of
  // nc_.
  if (!f_) return base::InternalError("sr: " + path_ + " is closed");
  if (layerPos < 0 || layerPos >= layers_ || sourceIndex < 0 || sourceIndex >= receptors_) {
    return base::InternalError("sr: no row at layer position " + std::to_string(layerPos) +
                               ", source index " + std::to_string(sourceIndex) + " in " + path_);
  }
  std::vector<float> buf(static_cast<size_t>(receptors_));
  for (std::string_view p : kProducts) {
    auto it = rows.find(std::string(p));
    if (it == rows.end() || static_cast<int64_t>(it->second.size()) != receptors_) {
      return base::InternalError("sr: no row of " + std::to_string(receptors_) + " values of " +
                                 std::string(p));
    }
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<float>(it->second[i]);
    // Covers one row, from receptor 0 up to receptors_. With 100 cells per layer, layer position 1
    // and source 5 start at element (1 * 100 + 5) * 100 = 10500 of the matrix.
    TOVRA_ASSIGN_OR_RETURN(cdf::Strider w, nc_.Writer(p, {layerPos, sourceIndex, 0},
                                                      {layerPos, sourceIndex, receptors_}));
    cdf::IoResult r = w.Write(std::span<const float>(buf));
    // The same rule as in WriteWhole: end of data is accepted only with a full row written.
    if (!r.ok() && !(r.err.error().IsEndOfData() && r.n == receptors_)) return r.err;
  }
  return Status();
}

Status MatrixFile::Close() {
  if (!f_) return Status();
  // Taking the file out of f_ first means that a second Close, or the destructor, finds nothing to
  // do, even when this one fails.
  std::unique_ptr<cdf::PosixFile> f = std::move(f_);
  Status s = cdf::UpdateNumRecs(*f);
  if (s.ok()) s = f->Sync();
  // The file is closed even if an earlier step failed, and the earlier error is the one reported.
  Status c = f->Close();
  if (!s.ok()) return s.error().Wrap("sr: finishing " + path_);
  if (!c.ok()) return c.error().Wrap("sr: finishing " + path_);
  return Status();
}

}  // namespace tovra::sr
