// Writing shapefiles from records or from geometry and column values.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/text.h"
#include "geom/encoding/shp/internal.h"

namespace tovra::shp {
namespace {

constexpr size_t kNameBytes = XBASE_FLDNAME_LEN_READ;  // 11
constexpr int kMaxRecordLength = 65535;

bool floatColumn(const Column& c) { return (c.Type == 'F' || c.Type == 'N') && c.Decimals > 0; }
bool numberColumn(const Column& c) { return c.Type == 'F' || c.Type == 'N'; }

bool knownShapeType(int t) {
  switch (t) {
    case kPoint:
    case kPolyLine:
    case kPolygon:
    case kMultiPoint:
    case kPointZ:
    case kPolyLineZ:
    case kPolygonZ:
    case kMultiPointZ:
    case kPointM:
    case kPolyLineM:
    case kPolygonM:
    case kMultiPointM:
      return true;
    default:
      return false;
  }
}

// The text of a float that reads back as the same value: fixed notation
// with the column's decimals when that is exact and fits, else the shortest
// exact text.
std::string floatText(double v, const Column& c) {
  if (!std::isfinite(v)) return base::FormatG(v);
  // A number whose integer part alone leaves no room for the decimals (of
  // 10^n, n up to 22, exactly a float) goes to the shortest text at once.
  const int intDigits = c.Size - c.Decimals - 1 - (v < 0 ? 1 : 0);
  if (numberColumn(c) && c.Decimals > 0 && intDigits >= 1 && intDigits <= 22 &&
      std::fabs(v) >= std::pow(10.0, intDigits)) {
    return base::FormatG(v);
  }
  if (numberColumn(c) && c.Decimals <= 30) {
    // Fixed notation as printf's "%.*f" writes it, read back exactly.
    char buf[512];
    auto w = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, c.Decimals);
    if (w.ec == std::errc() && w.ptr - buf <= c.Size) {
      if (v == 0) return std::string(buf, w.ptr);  // reads back as 0 (or -0), no need to try
      double back = 0;
      auto r = std::from_chars(buf, w.ptr, back);
      if (r.ec == std::errc() && back == v) return std::string(buf, w.ptr);
    }
  }
  return base::FormatG(v);
}

}  // namespace

Column ColumnForKind(std::string_view name, FieldKind kind) {
  switch (kind) {
    case FieldKind::kInt64:
      return IntColumn(std::string(name));
    case FieldKind::kFloat64:
      return FloatColumn(std::string(name));
    case FieldKind::kString:
      return TextColumn(std::string(name));
    default:
      base::Fatal("shp.ColumnForKind: no column for field " + std::string(name));
  }
}

Encoder::Encoder() : io_(std::make_unique<internal::Io>()) {}
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;
Encoder::~Encoder() = default;

Result<Encoder> NewEncoderFromFields(std::string_view filename, int t, std::vector<Column> fields) {
  return Encoder::create(filename, t, std::move(fields), "shp.NewEncoderFromFields");
}

Result<Encoder> Encoder::create(std::string_view filename, int shapeType,
                                std::vector<Column> columns, std::string_view op) {
  const std::string o(op);
  std::string base(filename);
  if (base.size() >= 4 && base.compare(base.size() - 4, 4, ".shp") == 0)
    base.resize(base.size() - 4);
  if (base.empty() || base.back() == '/') {
    return base::InvalidArgumentError(o + ": \"" + std::string(filename) + "\" names no file");
  }
  if (!knownShapeType(shapeType))
    return base::InvalidArgumentError(o + ": cannot write shape type " + std::to_string(shapeType));
  // A table without columns cannot hold records (and some programs refuse
  // it): it gets one integer column FID with the record number.
  const bool fidColumn = columns.empty();
  if (fidColumn) columns.push_back(IntColumn("FID", 11));
  int length = 1;
  for (size_t i = 0; i < columns.size(); ++i) {
    Column& c = columns[i];
    if (c.Name.size() > kNameBytes) c.Name.resize(kNameBytes);
    std::string what;
    if (c.Name.empty() || c.Name.find('\0') != std::string::npos)
      what = "has no name";
    else if (c.Type != 'N' && c.Type != 'F' && c.Type != 'C' && c.Type != 'L' && c.Type != 'D')
      what = "has the unknown type '" + std::string(1, c.Type) + "'";
    else if (c.Size < 1 || c.Size > XBASE_FLD_MAX_WIDTH)
      what = "has the width " + std::to_string(c.Size) + " (1 to 255)";
    else if (c.Decimals < 0 || c.Decimals > XBASE_FLD_MAX_WIDTH - 2)
      what =
          "has " + std::to_string(c.Decimals) + " decimals for the width " + std::to_string(c.Size);
    if (!what.empty())
      return base::InvalidArgumentError(o + ": column " + std::to_string(i) + " " + what);
    // Every float must fit: widen narrow float columns.
    if (floatColumn(c) && c.Size < kMinFloatWidth) c.Size = kMinFloatWidth;
    if (floatColumn(c) && c.Decimals > c.Size - 2) c.Decimals = c.Size - 2;
    length += c.Size;
  }
  if (length > kMaxRecordLength) {
    return base::InvalidArgumentError(o + ": the columns need " + std::to_string(length) +
                                      " bytes per record (at most " +
                                      std::to_string(kMaxRecordLength) + ")");
  }

  Encoder e;
  e.base_ = base;
  e.shapeType_ = shapeType;
  internal::Io* io = e.io_.get();
  internal::Scope scope(io);
  std::string shpName = base + ".shp";
  io->shp = SHPCreateLL(shpName.c_str(), shapeType, internal::Hooks());
  if (io->shp == nullptr) {
    std::string why = !io->openError.empty() ? io->openError
                      : !io->ioError.empty() ? io->ioError
                                             : "create " + shpName + ": " + io->lastMessage;
    return base::IOError(o + ": " + why);
  }
  std::string dbfName = base + ".dbf";
  io->openError.clear();
  io->dbf = DBFCreateLL(dbfName.c_str(), "UTF-8", internal::Hooks());
  if (io->dbf == nullptr) {
    std::string why =
        !io->openError.empty() ? io->openError : "create " + dbfName + ": " + io->lastMessage;
    return base::IOError(o + ": " + why);
  }
  DBFHandle h = io->dbf;
  int offset = 1;
  for (const Column& c : columns) {
    // shapelib writes at most 10 bytes of a name; the table holds 11, which
    // are set after the column is made.
    std::string shortName = c.Name.substr(0, XBASE_FLDNAME_LEN_WRITE);
    int i = DBFAddNativeFieldType(h, shortName.c_str(), c.Type, c.Size, c.Decimals);
    if (i < 0)
      return base::InvalidArgumentError(o + ": " + dbfName + ": cannot add column " + c.Name +
                                        ": " + io->lastMessage);
    char* raw = h->pszHeader + static_cast<size_t>(i) * XBASE_FLDHDR_SZ;
    std::memset(raw, 0, kNameBytes);
    std::copy(c.Name.begin(), c.Name.end(), raw);
    e.offsets_.push_back(offset);
    offset += c.Size;
  }
  if (!io->ioError.empty()) return base::IOError(o + ": " + io->ioError);
  e.fidColumn_ = fidColumn;
  e.columns_ = std::move(columns);
  return e;
}

Status Encoder::EncodeFields(GeomRef g, std::span<const Value> vals) {
  return write(g, vals.data(), vals.size(), nullptr, 0);
}

Status Encoder::EncodeFields(GeomRef g, std::span<const double> vals) {
  return write(g, nullptr, 0, vals.data(), vals.size());
}

Status Encoder::write(GeomRef g, const Value* vals, size_t n, const double* dvals, size_t nd) {
  return Write(prepare(g, vals, n, dvals, nd));
}

PreparedRecord Encoder::Prepare(GeomRef g, std::span<const double> vals) const {
  return prepare(g, nullptr, 0, vals.data(), vals.size());
}

PreparedRecord Encoder::prepare(GeomRef g, const Value* vals, size_t n, const double* dvals,
                                size_t nd) const {
  PreparedRecord out;
  auto converted = internal::geom2Shp(g, shapeType_);
  if (!converted.ok()) {
    out.error_ = converted.error();
    return out;
  }
  out.shape_ = std::move(*converted);
  if (out.shape_->nSHPType != kNullShape && out.shape_->nSHPType != shapeType_) {
    out.error_ = base::InvalidArgumentError("a " + std::string(internal::GeomTypeName(g.type())) +
                                            " cannot be written to a " + ShapeTypeName(shapeType_) +
                                            " file");
    return out;
  }
  size_t count = vals != nullptr ? n : nd;
  if (count > columns_.size() - (fidColumn_ ? 1 : 0)) {
    out.error_ = base::InvalidArgumentError(std::to_string(count) + " values for " +
                                            std::to_string(columns_.size() - (fidColumn_ ? 1 : 0)) +
                                            " columns");
    return out;
  }
  // Compose the whole attribute record before anything is written; the
  // record number of a FID column is set by Write.
  std::string& record = out.record_;
  record.assign(offsets_.empty() ? 1 : static_cast<size_t>(offsets_.back() + columns_.back().Size),
                ' ');
  for (size_t i = 0; i < count; ++i) {
    const Column& c = columns_[i];
    std::string text;
    if (vals != nullptr) {
      const Value& v = vals[i];
      if (const auto* iv = std::get_if<int64_t>(&v))
        text = std::to_string(*iv);
      else if (const auto* dv = std::get_if<double>(&v))
        text = floatText(*dv, c);
      else
        text = std::get<std::string>(v);
    } else {
      text = floatText(dvals[i], c);
    }
    if (static_cast<int>(text.size()) > c.Size) {
      out.error_ = base::InvalidArgumentError("the value \"" + text + "\" does not fit column " +
                                              c.Name + " (width " + std::to_string(c.Size) + ")");
      return out;
    }
    // Numbers right-aligned, texts left-aligned, as dBase tables hold them.
    size_t at = static_cast<size_t>(offsets_[i]);
    if (numberColumn(c)) at += static_cast<size_t>(c.Size) - text.size();
    std::memcpy(record.data() + at, text.data(), text.size());
  }
  return out;
}

Status Encoder::Write(PreparedRecord&& r) {
  auto where = [this] { return "shp.Encoder: " + base_ + ".shp: record " + std::to_string(row_); };
  if (!io_ || io_->shp == nullptr) return base::InternalError(where() + ": the encoder is closed");
  if (!io_->ioError.empty()) return base::IOError(where() + ": " + io_->ioError);
  if (r.error_) return r.error_->Wrap(where());
  if (r.shape_ == nullptr) return base::InternalError(where() + ": the record was not prepared");
  std::string& record = r.record_;
  if (fidColumn_) {
    std::string text = std::to_string(row_);
    std::memcpy(record.data() + offsets_[0] + columns_[0].Size - text.size(), text.data(),
                text.size());
  }
  internal::Scope scope(io_.get());
  io_->lastMessage.clear();
  if (SHPWriteObject(io_->shp, -1, r.shape_.get()) < 0) {
    std::string why = !io_->ioError.empty() ? io_->ioError : io_->lastMessage;
    if (io_->ioError.empty()) io_->ioError = why.empty() ? "cannot write the shape" : why;
    return base::IOError(where() + ": " + io_->ioError);
  }
  if (!DBFWriteTuple(io_->dbf, static_cast<int>(row_), record.data())) {
    if (io_->ioError.empty()) {
      io_->ioError =
          io_->lastMessage.empty() ? "cannot write the attribute record" : io_->lastMessage;
    }
    return base::IOError(where() + ": " + io_->ioError);
  }
  if (!io_->ioError.empty()) return base::IOError(where() + ": " + io_->ioError);
  ++row_;
  return Status();
}

Status Encoder::Close() {
  if (!io_) return base::InternalError("shp.Encoder.Close: the encoder was moved from");
  bool open = io_->shp != nullptr || io_->dbf != nullptr;
  io_->CloseAll();
  if (!io_->ioError.empty())
    return base::IOError("shp.Encoder.Close: " + base_ + ".shp: " + io_->ioError);
  if (!open) return base::InternalError("shp.Encoder.Close: " + base_ + ".shp: already closed");
  return Status();
}

}  // namespace tovra::shp
