// Reading shapefiles into records.

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>

#include "base/input.h"
#include "geom/encoding/shp/internal.h"

namespace tovra::shp {
namespace {

// Largest ".prj" file read; spatial-reference definitions are a few
// kilobytes at most.
constexpr size_t kMaxPrjBytes = 1 << 20;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A column name from its 11 bytes: NUL bytes off both ends, cut at the first
// NUL left, white space off both ends.
std::string fieldName(const char* raw) {
  std::string_view s(raw, XBASE_FLDNAME_LEN_READ);
  while (!s.empty() && s.front() == '\0') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  if (size_t nul = s.find('\0'); nul != std::string_view::npos) s = s.substr(0, nul);
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string_view trim(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// Blank, or the dBase null mark of a number (all '*').
bool blankNumber(std::string_view s) { return s.find_first_not_of('*') == std::string_view::npos; }

bool parseInt(std::string_view s, int64_t& v) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return false;
  // Parse the magnitude as unsigned so that the most negative value fits.
  uint64_t u = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), u, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  if (neg) {
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return false;
    v = static_cast<int64_t>(0 - u);
  } else {
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    v = static_cast<int64_t>(u);
  }
  return true;
}

bool parseFloat(std::string_view s, double& v) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return false;
  if (std::isalpha(static_cast<unsigned char>(s[0]))) {
    std::string l = lower(s);
    if (l == "inf" || l == "infinity") {
      v = neg ? -HUGE_VAL : HUGE_VAL;
      return true;
    }
    if (l == "nan") {
      v = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    return false;
  }
  std::string_view l = s;
  // Digits, one point, and an exponent; nothing else (no hexadecimal, no
  // words, no "nan(...)").
  for (char c : l) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' ||
          c == '+' || c == '-')) {
      return false;
    }
  }
  double d = 0;
  auto [p, ec] = std::from_chars(l.data(), l.data() + l.size(), d, std::chars_format::general);
  if (p != l.data() + l.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    // Too small values become 0 (or a subnormal); too large ones fail.
    d = std::strtod(std::string(l).c_str(), nullptr);
    if (std::isinf(d)) return false;
  } else if (ec != std::errc()) {
    return false;
  }
  v = neg ? -d : d;
  return true;
}

// The index (.shx) must hold the records its header counts: shapelib sizes
// its tables by that count before reading them, and checks it against the
// file only when the file holds more than its header, so a 100-byte index
// could claim a hundred million records and cost a gigabyte. An index that
// cannot be opened or whose header is short is left to shapelib to report.
Status checkIndexCount(const std::string& name) {
  SAHooks* h = internal::Hooks();
  SAFile f = h->FOpen(name.c_str(), "rb");
  if (f == nullptr) return Status();
  unsigned char head[100];
  const bool full = h->FRead(head, 1, sizeof head, f) == sizeof head;
  h->FSeek(f, 0, SEEK_END);
  const int64_t size = static_cast<int64_t>(h->FTell(f));
  h->FClose(f);
  if (!full) return Status();
  // The file length at byte 24, in 16-bit words, big-endian (as shapelib
  // reads it: the sign bit dropped).
  const int64_t words =
      int64_t{head[24] & 0x7F} << 24 | int64_t{head[25]} << 16 | head[26] << 8 | head[27];
  const int64_t claimed = (words - 50) / 4;
  const int64_t held = (size - 100) / 8;
  if (claimed > held) {
    return base::CorruptError("shp.NewDecoder: " + name + ": the index lists " +
                              std::to_string(claimed) + " records but holds " +
                              std::to_string(held));
  }
  return Status();
}

}  // namespace

Decoder::Decoder() : io_(std::make_unique<internal::Io>()) {}
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;
Decoder::~Decoder() = default;

Result<Decoder> NewDecoder(std::string_view filename) {
  std::string base(filename);
  if (base.size() >= 4 && base.compare(base.size() - 4, 4, ".shp") == 0)
    base.resize(base.size() - 4);
  Decoder d;
  d.filename_ = base;
  internal::Scope scope(d.io_.get());
  TOVRA_RETURN_IF_ERROR(checkIndexCount(base + ".shx"));
  d.io_->openError.clear();
  std::string name = base + ".shp";
  d.io_->shp = SHPOpenLL(name.c_str(), "rb", internal::Hooks());
  if (d.io_->shp == nullptr) {
    std::string why = !d.io_->openError.empty()     ? d.io_->openError
                      : !d.io_->lastMessage.empty() ? name + ": " + d.io_->lastMessage
                                                    : "open " + name + ": not a readable shapefile";
    struct stat st {};
    const bool missing = ::stat(name.c_str(), &st) != 0 && errno == ENOENT;
    return base::Error("shp.NewDecoder: " + why,
                       missing ? ErrorCode::kNotFound : ErrorCode::kCorrupt);
  }
  int n = 0, type = 0;
  SHPGetInfo(d.io_->shp, &n, &type, nullptr, nullptr);
  d.numShapes_ = std::max(n, 0);
  return d;
}

std::string CompanionFile(std::string_view base, std::string_view ext) {
  return internal::FindIgnoringCase(std::string(base) + "." + std::string(ext));
}

Result<std::shared_ptr<const proj::SR>> Decoder::SR() const {
  std::string name = CompanionFile(filename_, "prj");
  if (name.empty()) name = filename_ + ".prj";
  // Never blocks: a FIFO, a device or a directory is refused by name.
  TOVRA_ASSIGN_OR_RETURN(std::string text,
                         base::ReadInput(name, kMaxPrjBytes,
                                         base::InvalidArgumentError(
                                             "shp.Decoder.SR: " + name + ": file is larger than " +
                                             std::to_string(kMaxPrjBytes) + " bytes")));
  // Some Windows tools begin the text with a UTF-8 byte-order mark.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  // A trailing line break or blanks are no part of the definition.
  size_t end = text.find_last_not_of(" \t\r\n");
  text.resize(end == std::string::npos ? 0 : end + 1);
  auto sr = proj::Parse(text);
  if (!sr.ok()) return sr.error().Wrap("shp.Decoder.SR: " + name);
  return sr;
}

bool Decoder::advance() {
  cur_.reset();
  if (next_ >= numShapes_ || io_->shp == nullptr) return false;
  int i = next_++;
  if (err_) return true;
  internal::Scope scope(io_.get());
  io_->lastMessage.clear();
  SHPObject* s = SHPReadObject(io_->shp, i);
  if (s == nullptr) {
    std::string why = !io_->ioError.empty()       ? io_->ioError
                      : !io_->lastMessage.empty() ? io_->lastMessage
                                                  : "the record is truncated or corrupt";
    fail(base::CorruptError("shp.Decoder: " + filename_ + ".shp: record " + std::to_string(i) +
                            ": " + why));
    next_ = numShapes_;
    return false;
  }
  cur_.reset(s);
  return true;
}

void Decoder::buildColumnIndex() {
  if (indexed_) return;
  indexed_ = true;
  std::string name = filename_ + ".dbf";
  internal::Scope scope(io_.get());
  io_->openError.clear();
  io_->lastMessage.clear();
  io_->dbf = DBFOpenLL(name.c_str(), "rb", internal::Hooks());
  if (io_->dbf == nullptr) {
    // No table at all reads as a table without columns; a table that exists
    // but cannot be read is an error.
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) return;
    std::string why = !io_->lastMessage.empty() ? io_->lastMessage
                      : !io_->openError.empty() ? io_->openError
                                                : "not a readable dBase table";
    fail(base::CorruptError("shp.Decoder: " + name + ": " + why));
    return;
  }
  DBFHandle h = io_->dbf;
  for (int i = 0; i < h->nFields; ++i) {
    if (h->panFieldOffset[i] < 1 || h->panFieldSize[i] < 0 ||
        h->panFieldOffset[i] + h->panFieldSize[i] > h->nRecordLength) {
      fail(base::CorruptError("shp.Decoder: " + name + ": column " + std::to_string(i) +
                              " lies outside the record"));
      return;
    }
    std::string n = fieldName(h->pszHeader + static_cast<size_t>(i) * XBASE_FLDHDR_SZ);
    columnNames_.push_back(n);
    // A column without a name feeds no field.
    if (!n.empty()) fieldIndices_[lower(n)] = i;
  }
}

Result<std::vector<std::string>> Decoder::ColumnNames() {
  buildColumnIndex();
  if (err_) return *err_;
  return columnNames_;
}

int Decoder::column(std::string_view tag, std::string_view name) const {
  if (!tag.empty()) {
    if (auto it = fieldIndices_.find(lower(tag)); it != fieldIndices_.end()) return it->second;
  }
  if (auto it = fieldIndices_.find(lower(name)); it != fieldIndices_.end()) return it->second;
  return -1;
}

Result<std::string_view> Decoder::cell(int col) {
  DBFHandle h = io_->dbf;
  if (row_ >= h->nRecords) {
    std::string name = filename_ + ".dbf";
    return base::CorruptError("shp.Decoder: " + name + ": row " + std::to_string(row_) +
                              ": the table has only " + std::to_string(h->nRecords) + " rows for " +
                              std::to_string(numShapes_) + " shapes");
  }
  internal::Scope scope(io_.get());
  io_->lastMessage.clear();
  const char* rec = DBFReadTuple(h, static_cast<int>(row_));
  if (rec == nullptr) {
    std::string why = !io_->ioError.empty()       ? io_->ioError
                      : !io_->lastMessage.empty() ? io_->lastMessage
                                                  : "cannot read the record";
    return base::CorruptError("shp.Decoder: " + filename_ + ".dbf" + ": row " +
                              std::to_string(row_) + ": " + why);
  }
  std::string_view s(rec + h->panFieldOffset[col], static_cast<size_t>(h->panFieldSize[col]));
  // Spaces off both ends, then NUL bytes off both ends, once each.
  return trim(trim(s, ' '), '\0');
}

namespace {
Error badCell(const std::string& file, int64_t row, const std::string& column,
              std::string_view text, std::string_view kind) {
  return base::CorruptError("shp.Decoder: " + file + ": row " + std::to_string(row) + ", column " +
                            column + ": \"" + std::string(text) + "\" is not " + std::string(kind));
}
}  // namespace

Status Decoder::readInt(int col, int64_t& v) {
  TOVRA_ASSIGN_OR_RETURN(std::string_view s, cell(col));
  if (blankNumber(s)) return Status();
  if (!parseInt(s, v)) return badCell(filename_ + ".dbf", row_, columnNames_[col], s, "an integer");
  return Status();
}

Status Decoder::readFloat(int col, double& v) {
  TOVRA_ASSIGN_OR_RETURN(std::string_view s, cell(col));
  if (blankNumber(s)) return Status();
  if (!parseFloat(s, v)) return badCell(filename_ + ".dbf", row_, columnNames_[col], s, "a number");
  return Status();
}

Status Decoder::readText(int col, std::string& v) {
  TOVRA_ASSIGN_OR_RETURN(std::string_view s, cell(col));
  v.assign(s);
  return Status();
}

Result<std::optional<geom::Geom>> Decoder::currentGeom() {
  auto g = internal::shp2Geom(*cur_);
  if (!g.ok()) {
    return g.error().Wrap("shp.Decoder: " + filename_ + ".shp: record " +
                          std::to_string(next_ - 1));
  }
  return g;
}

base::Error Decoder::wrongGeometry(GeomType field, std::string_view fieldName,
                                   const geom::Geom& g) const {
  GeomType got = GeomRef(g).type();
  return base::InvalidArgumentError(
      "shp.Decoder: " + filename_ + ".shp: record " + std::to_string(next_ - 1) + ": a " +
      std::string(internal::GeomTypeName(got)) + " does not fit field " + std::string(fieldName) +
      " of type " + std::string(internal::GeomTypeName(field)));
}

base::Error Decoder::noPoint(std::string_view fieldName) const {
  return base::InvalidArgumentError("shp.Decoder: " + filename_ + ".shp: record " +
                                    std::to_string(next_ - 1) +
                                    ": a null shape or an empty point does not fit field " +
                                    std::string(fieldName) + " of type geom.Point");
}

Decoder::Row Decoder::DecodeRowFields(std::span<const std::string> fieldNames) {
  Row r;
  r.more = advance();
  if (!r.more || err_) return r;
  buildColumnIndex();
  if (err_) return r;
  auto g = currentGeom();
  if (!g.ok()) {
    fail(g.error());
    return r;
  }
  r.g = std::move(*g);
  for (const std::string& name : fieldNames) {
    auto it = fieldIndices_.find(lower(name));
    if (it == fieldIndices_.end()) {
      fail(base::NotFoundError("Shapefile does not contain field `" + name + "`"));
      return r;
    }
    auto text = cell(it->second);
    if (!text.ok()) {
      fail(text.error());
      return r;
    }
    r.fields[name] = std::string(*text);
  }
  ++row_;
  return r;
}

Status Decoder::Error() const {
  if (err_) return *err_;
  return Status();
}

void Decoder::Close() {
  cur_.reset();
  if (io_) io_->CloseAll();
}

}  // namespace tovra::shp
