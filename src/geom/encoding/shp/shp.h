#pragma once
// ESRI shapefiles (.shp geometry, .shx index, .dbf attribute table) read
// into and written from record types (record.h) or plain geometry + column
// values.
//
// Reading:
//   TOVRA_ASSIGN_OR_RETURN(shp::Decoder d, shp::NewDecoder("emis.shp"));
//   Emission e;
//   while (d.DecodeRow(e)) { ...; e = Emission{}; }
//   TOVRA_RETURN_IF_ERROR(d.Error());
//   d.Close();
// or, for chosen columns as text:
//   for (;;) {
//     shp::Decoder::Row r = d.DecodeRowFields({"TotalPop", "White"});
//     if (!r.more) break;
//     ... r.g (absent for a null shape), r.fields.at("TotalPop") ...
//   }
//
// Writing:
//   TOVRA_ASSIGN_OR_RETURN(shp::Encoder e, shp::NewEncoder("out.shp", Prediction{}));
//   TOVRA_RETURN_IF_ERROR(e.Encode(rec));  // per record
//   TOVRA_RETURN_IF_ERROR(e.Close());      // the files are complete only now
// or from column definitions:
//   TOVRA_ASSIGN_OR_RETURN(shp::Encoder e, shp::NewEncoderFromFields(
//       "out.shp", shp::kPolygon, {shp::FloatColumn("TotalPM25", 14, 8)}));
//   TOVRA_RETURN_IF_ERROR(e.EncodeFields(cellPolygon, {value}));
//
// File names: a name ending in ".shp" (exactly these lower-case letters)
// has that ending cut; the rest is the base of "<base>.shp", "<base>.shx",
// "<base>.dbf" and "<base>.prj". Any other name is a base as it stands, so
// "out" gives out.shp, out.shx and out.dbf. When reading, a file that does
// not exist under its name is found under the name that differs from it
// only in letter case (poly.PRJ, POLY.DBF beside poly.shp), as files copied
// from case-insensitive systems are named. A .prj may begin with a UTF-8
// byte-order mark.
//
// Points: a point stored as not-a-number twice is the format's empty point
// and reads as no geometry, as a null shape does; a point with one such
// coordinate, or an infinite one, is an error.
//
// Numbers written to the attribute table never lose digits: a float is
// written in fixed notation with the column's decimal count when that text
// reads back as exactly the same value, else as its shortest exact text
// (exponent form for very small or large values); float columns are at
// least kMinFloatWidth wide so that every float fits. Integers and texts
// that do not fit their column are errors, as are write and close failures.
//
// A file made for a Z or M shape type takes the plain geometries of its
// kind (Z and M are written as 0). Lines and rings without points are left
// out of a shape (the format cannot hold them). A table without columns
// gets the one integer column FID holding the record number, since a
// table without columns holds no records.
//
// Attribute texts are read strictly: a blank cell (empty, all spaces, or
// the dBase null mark of all '*' in a number) leaves the field unchanged; a
// text that is not a number of the field's kind is an error naming the
// file, row and column.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/fatal.h"
#include "geom/encoding/shp/record.h"
#include "geom/geom.h"
#include "geom/proj/proj.h"

// shapelib's handle and shape types.
struct tagSHPObject;
typedef struct tagSHPObject SHPObject;

namespace tovra::shp {

// When true, plain polygon shapes read from files get their rings oriented
// (outer counter-clockwise, holes clockwise) as polygon Z and polygon M
// shapes always do. False; nothing in the program changes it.
inline bool FixOrientation = false;

// Shape-type codes of the format.
enum ShapeType : int {
  kNullShape = 0,
  kPoint = 1,
  kPolyLine = 3,
  kPolygon = 5,
  kMultiPoint = 8,
  kPointZ = 11,
  kPolyLineZ = 13,
  kPolygonZ = 15,
  kMultiPointZ = 18,
  kPointM = 21,
  kPolyLineM = 23,
  kPolygonM = 25,
  kMultiPointM = 28,
  kMultiPatch = 31,
};

// "Point", "PolygonZ", "MultiPatch", ...; "ShapeType(7)" for an unknown code.
std::string ShapeTypeName(int code);

// Width of every float column (at least): enough for the shortest exact text
// of any 64-bit float ("-1.2345678901234567e-308").
inline constexpr int kMinFloatWidth = 24;

// Width of the integer columns of record types: the widest that GIS
// programs still read as 64-bit integers (up to 18 digits, or 17 and a
// minus sign); a longer value is refused, not cut.
inline constexpr int kIntWidth = 18;

// One column of the attribute table. Type is 'N' (number), 'F' (float
// number) or 'C' (text); Size the width in characters (1 to 255); Decimals
// the digits after the point of a number. A name longer than 11 bytes is cut
// to its first 11.
struct Column {
  std::string Name;
  char Type = 'F';
  int Size = kMinFloatWidth;
  int Decimals = 15;

  friend bool operator==(const Column&, const Column&) = default;
};
inline Column FloatColumn(std::string name, int size = kMinFloatWidth, int decimals = 15) {
  return Column{std::move(name), 'F', size, decimals};
}
inline Column IntColumn(std::string name, int size = kIntWidth) {
  return Column{std::move(name), 'N', size, 0};
}
inline Column TextColumn(std::string name, int size = 50) {
  return Column{std::move(name), 'C', size, 0};
}

// The columns NewEncoder makes for the attribute kinds of a record type.
Column ColumnForKind(std::string_view name, FieldKind kind);

// One attribute value for EncodeFields.
using Value = std::variant<int64_t, double, std::string>;

// A geometry to write, or none (a null shape). Made implicitly from any
// concrete geometry, a geom::Geom, an optional of either, or std::nullopt;
// it refers to the geometry, which must outlive the call.
class GeomRef {
 public:
  GeomRef(std::nullopt_t) {}                                                              // NOLINT
  GeomRef(const geom::Point& g) : type_(GeomType::kPoint), p_(&g) {}                      // NOLINT
  GeomRef(const geom::MultiPoint& g) : type_(GeomType::kMultiPoint), p_(&g) {}            // NOLINT
  GeomRef(const geom::LineString& g) : type_(GeomType::kLineString), p_(&g) {}            // NOLINT
  GeomRef(const geom::MultiLineString& g) : type_(GeomType::kMultiLineString), p_(&g) {}  // NOLINT
  GeomRef(const geom::Polygon& g) : type_(GeomType::kPolygon), p_(&g) {}                  // NOLINT
  GeomRef(const geom::MultiPolygon& g) : type_(GeomType::kMultiPolygon), p_(&g) {}        // NOLINT
  GeomRef(const geom::Bounds& g) : type_(GeomType::kBounds), p_(&g) {}                    // NOLINT
  GeomRef(const geom::Geom& g);                                                           // NOLINT
  template <class T>
  GeomRef(const std::optional<T>& g) {  // NOLINT
    if (g) *this = GeomRef(*g);
  }

  // kNone for no geometry.
  GeomType type() const { return type_; }
  template <class T>
  const T& as() const {
    return *static_cast<const T*>(p_);
  }

 private:
  GeomType type_ = GeomType::kNone;
  const void* p_ = nullptr;
};

namespace internal {
struct Io;
struct ShapeDeleter {
  void operator()(SHPObject* s) const;
};
using ShapePtr = std::unique_ptr<SHPObject, ShapeDeleter>;
// "geom.Polygon" and so on: the type names in messages.
std::string_view GeomTypeName(GeomType t);
template <class F>
Status AsStatus(F&& f) {
  if constexpr (std::is_void_v<decltype(f())>) {
    f();
    return Status();
  } else {
    return f();
  }
}
}  // namespace internal

// Reads one shapefile record by record. Move-only; one thread at a time.
class Decoder {
 public:
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;
  ~Decoder();

  // The spatial reference in "<base>.prj", read and parsed on every call.
  Result<std::shared_ptr<const proj::SR>> SR() const;

  // Fills the next record into rec. False at the end of the shapes and once
  // a failure is held (see Error). The record's geometry fields each get the
  // shape's geometry; each attribute field is fed by the column named by its
  // tag or, when no column has that name, by its own name, ignoring case; a
  // field without a column, or whose cell is blank, keeps its value.
  template <Record R>
  bool DecodeRow(R& rec);

  struct Row {
    std::optional<geom::Geom> g;  // absent for a null shape, an empty point or after a failure
    std::map<std::string, std::string> fields;  // by the names as passed
    bool more = false;                          // whether a shape was read
  };
  // The next shape's geometry and the texts of the named columns (matched
  // ignoring case). A name that is no column sets the error "Shapefile does
  // not contain field `name`". `more` stays true until the shapes end, also
  // once an error is held.
  Row DecodeRowFields(std::span<const std::string> fieldNames);
  Row DecodeRowFields(std::initializer_list<std::string> fieldNames) {
    return DecodeRowFields(std::span<const std::string>(fieldNames.begin(), fieldNames.size()));
  }

  // The names of the attribute columns in table order (none without a
  // table); reads the table's header when no row was read yet.
  Result<std::vector<std::string>> ColumnNames();

  // The first failure, or OK.
  Status Error() const;

  // Closes the files; the decoder is not used afterwards.
  void Close();

  // The name given to NewDecoder without a trailing ".shp".
  const std::string& filename() const { return filename_; }
  // Number of shapes in the file.
  int NumShapes() const { return numShapes_; }

 private:
  friend Result<Decoder> NewDecoder(std::string_view filename);
  Decoder();

  bool advance();
  void buildColumnIndex();
  Result<std::optional<geom::Geom>> currentGeom();
  int column(std::string_view tag, std::string_view name) const;
  Result<std::string_view> cell(int col);
  void fail(base::Error e) {
    if (!err_) err_ = std::move(e);
  }
  Status readInt(int col, int64_t& v);
  Status readFloat(int col, double& v);
  Status readText(int col, std::string& v);
  base::Error wrongGeometry(GeomType field, std::string_view fieldName, const geom::Geom& g) const;
  base::Error noPoint(std::string_view fieldName) const;

  template <class T>
  Status storeGeometry(T& field, std::optional<geom::Geom>& g, bool take, std::string_view name);
  template <class R, class T>
  bool decodeField(R& rec, const FieldDesc<R, T>& f, int col, std::optional<geom::Geom>& g,
                   bool take);
  // The column of each field of R (-1: none, or a geometry field).
  template <Record R>
  const std::vector<int>& columnsFor();

  std::unique_ptr<internal::Io> io_;
  std::string filename_;
  int numShapes_ = 0;
  int next_ = 0;     // index of the next shape to read
  int64_t row_ = 0;  // attribute record of the current shape
  internal::ShapePtr cur_;
  bool indexed_ = false;
  std::unordered_map<std::string, int> fieldIndices_;
  std::vector<std::string> columnNames_;
  std::unordered_map<std::type_index, std::vector<int>> columnCache_;
  std::optional<base::Error> err_;
};

// Opens "<base>.shp" (and, on the first read, "<base>.dbf"; a missing table
// reads as one without columns).
Result<Decoder> NewDecoder(std::string_view filename);

// The file "<base>.<ext>" as reading finds it: that name when it exists,
// else the directory entry whose name equals it ignoring letter case (the
// first in byte order when several do); empty when there is none.
std::string CompanionFile(std::string_view base, std::string_view ext);

// Writes one shapefile record by record. Move-only; one thread at a time.
// The three files are complete only after Close returned OK.
// A record made ready to be written by Encoder::Write: its shape and its
// attribute bytes, or why it cannot be written.
class PreparedRecord {
 public:
  PreparedRecord() = default;

 private:
  friend class Encoder;
  internal::ShapePtr shape_;
  std::string record_;
  std::optional<Error> error_;
};

class Encoder {
 public:
  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;
  // Closes the files if Close was not called (errors are then lost).
  ~Encoder();

  // Writes one record of the archetype's type (NewEncoder only).
  template <Record R>
  Status Encode(const R& d);

  // Writes g (of the file's shape type, or none for a null shape) and the
  // values in column order; columns beyond the last value stay blank.
  Status EncodeFields(GeomRef g, std::span<const Value> vals);
  Status EncodeFields(GeomRef g, std::initializer_list<Value> vals) {
    return EncodeFields(g, std::span<const Value>(vals.begin(), vals.size()));
  }
  Status EncodeFields(GeomRef g, std::span<const double> vals);

  // EncodeFields in two steps: Prepare converts the geometry and formats
  // the values without touching the files, and may run on several threads
  // at once, also while Write runs; Write writes a prepared record as the
  // next one, with the result EncodeFields would have had.
  PreparedRecord Prepare(GeomRef g, std::span<const double> vals) const;
  Status Write(PreparedRecord&& r);

  // Writes the headers and closes the three files; returns the first write
  // or close failure. The encoder is not used afterwards.
  Status Close();

  int Type() const { return shapeType_; }
  const std::vector<Column>& Columns() const { return columns_; }
  // Number of records written.
  int64_t Rows() const { return row_; }

 private:
  template <Record R>
  friend Result<Encoder> NewEncoder(std::string_view filename, const R& archetype);
  friend Result<Encoder> NewEncoderFromFields(std::string_view filename, int t,
                                              std::vector<Column> fields);
  Encoder();

  static Result<Encoder> create(std::string_view filename, int shapeType,
                                std::vector<Column> columns, std::string_view op);
  Status write(GeomRef g, const Value* vals, size_t n, const double* dvals, size_t nd);
  PreparedRecord prepare(GeomRef g, const Value* vals, size_t n, const double* dvals,
                         size_t nd) const;

  std::unique_ptr<internal::Io> io_;
  std::string base_;
  int shapeType_ = 0;
  std::vector<Column> columns_;
  std::vector<int> offsets_;  // byte offset of each column in a record
  int64_t row_ = 0;
  bool fidColumn_ = false;  // the table's only column is the record number
  bool createdFromStruct_ = false;
  const std::type_info* recordType_ = nullptr;
  int geomIndex_ = -1;
  std::vector<int> fieldIndices_;
};

// An encoder whose columns and shape type follow from R's fields: each
// int64, double and text field is a column named by the field (cut to 11
// bytes; tags are not used), typed by ColumnForKind; the last field of type
// Point, LineString, MultiLineString, Polygon or MultiPoint (or an optional
// of one) is the geometry and sets the shape type. A field of another
// record or list type is skipped; any other kind of field, and a record
// type without a geometry field, end the run (faults of the calling code).
template <Record R>
Result<Encoder> NewEncoder(std::string_view filename, const R& archetype);

// An encoder of shape type t with the given columns. Float columns narrower
// than kMinFloatWidth are widened to it.
Result<Encoder> NewEncoderFromFields(std::string_view filename, int t, std::vector<Column> fields);

// ---------------------------------------------------------------------------
// Implementation of the templates.

namespace internal {

// The shape type NewEncoder picks for a geometry field, 0 for none.
constexpr int ShapeTypeFor(GeomType t) {
  switch (t) {
    case GeomType::kPoint:
      return kPoint;
    case GeomType::kLineString:
    case GeomType::kMultiLineString:
      return kPolyLine;
    case GeomType::kPolygon:
      return kPolygon;
    case GeomType::kMultiPoint:
      return kMultiPoint;
    default:
      return 0;
  }
}

struct EncoderPlan {
  std::vector<Column> columns;
  std::vector<int> fieldIndices;
  int geomIndex = -1;
  int shapeType = 0;
};

template <class R>
EncoderPlan PlanEncoder() {
  EncoderPlan plan;
  int pos = 0;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          using FD = std::remove_cvref_t<decltype(fd)>;
          if constexpr (FD::kind == FieldKind::kInt64 || FD::kind == FieldKind::kFloat64 ||
                        FD::kind == FieldKind::kString) {
            plan.columns.push_back(ColumnForKind(fd.name, FD::kind));
            plan.fieldIndices.push_back(pos);
          } else if constexpr (FD::geomType == GeomType::kAny) {
            base::Fatal("Invalid type `" + std::string(FD::kindName) + "` for field `" +
                        std::string(fd.name) + "`.");
          } else if constexpr (FD::kind == FieldKind::kGeometry || FD::recordOrList) {
            constexpr int t = ShapeTypeFor(FD::geomType);
            if constexpr (t != 0) {
              plan.geomIndex = pos;
              plan.shapeType = t;
            }
          } else {
            base::Fatal("Invalid type `" + std::string(FD::kindName) + "` for field `" +
                        std::string(fd.name) + "`.");
          }
          ++pos;
        };
        (one(f), ...);
      },
      RecordTraits<R>::Fields());
  if (plan.shapeType == 0) base::Fatal("Did not find a shape field in the archetype struct");
  return plan;
}

}  // namespace internal

template <Record R>
Result<Encoder> NewEncoder(std::string_view filename, const R& /*archetype*/) {
  internal::EncoderPlan plan = internal::PlanEncoder<R>();
  auto e = Encoder::create(filename, plan.shapeType, std::move(plan.columns), "shp.NewEncoder");
  if (!e.ok()) return e.error();
  e->createdFromStruct_ = true;
  e->recordType_ = &typeid(R);
  e->geomIndex_ = plan.geomIndex;
  e->fieldIndices_ = std::move(plan.fieldIndices);
  return e;
}

template <Record R>
Status Encoder::Encode(const R& d) {
  if (!createdFromStruct_) {
    base::Fatal(
        "Encode can only be used for encoders created with NewEncoder. Try EncodeFields instead.");
  }
  if (*recordType_ != typeid(R))
    base::Fatal("shp.Encoder.Encode: record type differs from the archetype's");
  std::optional<GeomRef> g;
  std::vector<Value> vals;
  vals.reserve(fieldIndices_.size());
  int pos = 0;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          using FD = std::remove_cvref_t<decltype(fd)>;
          if constexpr (FD::kind == FieldKind::kInt64) {
            vals.emplace_back(static_cast<int64_t>(d.*fd.member));
          } else if constexpr (FD::kind == FieldKind::kFloat64 || FD::kind == FieldKind::kString) {
            vals.emplace_back(d.*fd.member);
          } else if constexpr (internal::ShapeTypeFor(FD::geomType) != 0) {
            if (pos == geomIndex_) g.emplace(d.*fd.member);
          }
          ++pos;
        };
        (one(f), ...);
      },
      RecordTraits<R>::Fields());
  return write(g ? *g : GeomRef(std::nullopt), vals.data(), vals.size(), nullptr, 0);
}

template <class T>
Status Decoder::storeGeometry(T& field, std::optional<geom::Geom>& g, bool take,
                              std::string_view name) {
  if constexpr (std::is_same_v<T, std::optional<geom::Geom>>) {
    if (take) {
      field = std::move(g);
    } else {
      field = g;
    }
    return Status();
  } else if constexpr (internal::IsOptional<T>::value) {
    if (!g) {
      field.reset();
      return Status();
    }
    typename T::value_type v;
    TOVRA_RETURN_IF_ERROR(storeGeometry(v, g, take, name));
    field = std::move(v);
    return Status();
  } else {
    if (!g) {
      // An empty polygon or line is faithful; a point has no empty value.
      if constexpr (std::is_same_v<T, geom::Point>) return noPoint(name);
      field = T{};
      return Status();
    }
    if (T* v = std::get_if<T>(&*g)) {
      if (take) {
        field = std::move(*v);
      } else {
        field = *v;
      }
      return Status();
    }
    if constexpr (std::is_same_v<T, geom::LineString>) {
      // A one-part polyline fits a LineString.
      if (auto* ml = std::get_if<geom::MultiLineString>(&*g); ml && ml->size() == 1) {
        if (take) {
          field = std::move((*ml)[0]);
        } else {
          field = (*ml)[0];
        }
        return Status();
      }
    }
    return wrongGeometry(internal::GeomTypeOf<T>::value, name, *g);
  }
}

template <class R, class T>
bool Decoder::decodeField(R& rec, const FieldDesc<R, T>& f, int col, std::optional<geom::Geom>& g,
                          bool take) {
  using FD = FieldDesc<R, T>;
  if constexpr (FD::kind == FieldKind::kGeometry) {
    Status s = storeGeometry(rec.*f.member, g, take, f.name);
    if (!s.ok()) {
      fail(s.error());
      return false;
    }
    return true;
  } else {
    if (col < 0) return true;
    Status s;
    if constexpr (FD::kind == FieldKind::kInt64) {
      int64_t v = static_cast<int64_t>(rec.*f.member);
      s = readInt(col, v);
      rec.*f.member = static_cast<T>(v);
    } else if constexpr (FD::kind == FieldKind::kFloat64) {
      s = readFloat(col, rec.*f.member);
    } else if constexpr (FD::kind == FieldKind::kString) {
      s = readText(col, rec.*f.member);
    } else {
      base::Fatal("Struct field type can only be float64, int, or string.");
    }
    if (!s.ok()) {
      fail(s.error());
      return false;
    }
    return true;
  }
}

template <Record R>
const std::vector<int>& Decoder::columnsFor() {
  // Not a structured binding: the lambda below captures the iterator.
  const auto inserted = columnCache_.try_emplace(std::type_index(typeid(R)));
  const auto it = inserted.first;
  if (inserted.second) {
    std::apply(
        [&](const auto&... f) {
          (it->second.push_back(std::remove_cvref_t<decltype(f)>::kind == FieldKind::kGeometry
                                    ? -1
                                    : column(f.tag, f.name)),
           ...);
        },
        RecordTraits<R>::Fields());
  }
  return it->second;
}

namespace internal {
// Position of the last geometry field of a field tuple, -1 for none.
template <class Tuple, size_t... I>
constexpr int lastGeomField(std::index_sequence<I...>) {
  int last = -1;
  ((std::tuple_element_t<I, Tuple>::kind == FieldKind::kGeometry ? (last = static_cast<int>(I))
                                                                 : 0),
   ...);
  return last;
}
}  // namespace internal

template <Record R>
bool Decoder::DecodeRow(R& rec) {
  if (!advance() || err_) return false;
  buildColumnIndex();
  if (err_) return false;
  constexpr auto fields = RecordTraits<R>::Fields();
  using Tuple = std::remove_cvref_t<decltype(fields)>;
  constexpr size_t n = std::tuple_size_v<Tuple>;
  constexpr int lastGeom = internal::lastGeomField<Tuple>(std::make_index_sequence<n>{});
  std::optional<geom::Geom> g;
  if constexpr (lastGeom >= 0) {
    auto r = currentGeom();
    if (!r.ok()) {
      fail(r.error());
      return false;
    }
    g = std::move(*r);
  }
  const std::vector<int>& cols = columnsFor<R>();
  // Each geometry field gets its own copy; the last one takes the original.
  bool ok = [&]<size_t... I>(std::index_sequence<I...>) {
    return (decodeField(rec, std::get<I>(fields), cols[I], g, static_cast<int>(I) == lastGeom) &&
            ...);
  }
  (std::make_index_sequence<n>{});
  if (!ok) return false;
  ++row_;
  return true;
}

}  // namespace tovra::shp
