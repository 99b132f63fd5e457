// The header's bytes: encoding, decoding with validation, the record-count
// update, and opening and creating files.

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "base/fatal.h"
#include "base/log.h"
#include "base/text.h"
#include "cdf/cdf.h"

namespace tovra::cdf {
namespace {

constexpr int32_t kTagDimension = 10;
constexpr int32_t kTagVariable = 11;
constexpr int32_t kTagAttribute = 12;
constexpr int64_t kWindow = int64_t{1} << 31;  // headers are read from the first 2 GiB

int64_t Round4(int64_t n) { return (n + 3) & ~int64_t{3}; }

// ---------------------------------------------------------------- encoding

// A byte sink that only counts.
struct CountSink {
  int64_t n = 0;
  void put(const void*, size_t len) { n += static_cast<int64_t>(len); }
};

struct VectorSink {
  std::vector<uint8_t>* out;
  void put(const void* p, size_t len) {
    const auto* b = static_cast<const uint8_t*>(p);
    out->insert(out->end(), b, b + len);
  }
};

template <class Sink>
class Encoder {
 public:
  explicit Encoder(Sink& s) : s_(s) {}

  void u8(uint8_t v) { s_.put(&v, 1); }
  void i16(int16_t v) {
    uint16_t u = __builtin_bswap16(static_cast<uint16_t>(v));
    s_.put(&u, 2);
  }
  void i32(int32_t v) {
    uint32_t u = __builtin_bswap32(static_cast<uint32_t>(v));
    s_.put(&u, 4);
  }
  void i64(int64_t v) {
    uint64_t u = __builtin_bswap64(static_cast<uint64_t>(v));
    s_.put(&u, 8);
  }
  void f32(float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    i32(static_cast<int32_t>(u));
  }
  void f64(double v) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    i64(static_cast<int64_t>(u));
  }
  void pad(int64_t n) {
    static const uint8_t kPadding[4] = {0, 0, 0, 0};
    if (n > 0) s_.put(kPadding, static_cast<size_t>(n));
  }
  void string(const std::string& s) {
    i32(static_cast<int32_t>(s.size()));
    s_.put(s.data(), s.size());
    if (s.size() % 4) pad(4 - static_cast<int64_t>(s.size() % 4));
  }

  void attribute(const Attribute& a) {
    string(a.name);
    i32(TypeOf(a.values));
    if (a.dtype < 1 || a.dtype > 6) base::Fatal("invalid attribute data type for " + a.name);
    if (a.dtype != TypeOf(a.values)) base::Fatal("invalid attribute data type for " + a.name);
    std::visit([&](const auto& list) { values(list); }, a.values);
  }

  void values(const std::string& s) { string(s); }
  void values(const std::vector<uint8_t>& v) {
    i32(static_cast<int32_t>(v.size()));
    s_.put(v.data(), v.size());
    if (v.size() % 4) pad(4 - static_cast<int64_t>(v.size() % 4));
  }
  void values(const std::vector<int16_t>& v) {
    i32(static_cast<int32_t>(v.size()));
    for (int16_t x : v) i16(x);
    if (v.size() % 2) pad(2);
  }
  void values(const std::vector<int32_t>& v) {
    i32(static_cast<int32_t>(v.size()));
    for (int32_t x : v) i32(x);
  }
  void values(const std::vector<float>& v) {
    i32(static_cast<int32_t>(v.size()));
    for (float x : v) f32(x);
  }
  void values(const std::vector<double>& v) {
    i32(static_cast<int32_t>(v.size()));
    for (double x : v) f64(x);
  }

  void attributes(const std::vector<Attribute>& atts) {
    if (atts.empty()) {
      i32(0);
      i32(0);
      return;
    }
    i32(kTagAttribute);
    i32(static_cast<int32_t>(atts.size()));
    for (const auto& a : atts) attribute(a);
  }

  void variable(const Variable& v, bool offs64) {
    string(v.name);
    i32(static_cast<int32_t>(v.dim.size()));
    for (int32_t id : v.dim) i32(id);
    attributes(v.att);
    if (v.dtype < 1 || v.dtype > 6) base::Fatal("invalid variable data type for " + v.name);
    i32(v.dtype);
    i32(v.vsize);
    if (offs64) {
      i64(v.begin);
    } else {
      i32(static_cast<int32_t>(static_cast<uint32_t>(v.begin)));
    }
  }

  void header(const Header& h) {
    s_.put("CDF", 3);
    u8(static_cast<uint8_t>(h.version()));
    i32(-1);
    if (h.dims().empty()) {
      i32(0);
      i32(0);
    } else {
      i32(kTagDimension);
      i32(static_cast<int32_t>(h.dims().size()));
      for (const auto& d : h.dims()) {
        string(d.name);
        i32(d.length);
      }
    }
    attributes(h.attrs());
    if (h.vars().empty()) {
      i32(0);
      i32(0);
    } else {
      i32(kTagVariable);
      i32(static_cast<int32_t>(h.vars().size()));
      for (const auto& v : h.vars()) variable(v, h.version() != 1);
    }
  }

 private:
  Sink& s_;
};

std::string Prefixed(const ReaderWriterAt& r, const std::string& msg) {
  std::string name = r.Name();
  return name.empty() ? msg : name + ": " + msg;
}

}  // namespace

int64_t Header::size() const {
  CountSink c;
  Encoder<CountSink>(c).header(*this);
  return c.n;
}

std::vector<uint8_t> Header::Encode() const {
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(size()));
  VectorSink s{&out};
  Encoder<VectorSink>(s).header(*this);
  return out;
}

// ---------------------------------------------------------------- decoding

// Reads a header sequentially from the start of a stream, in buffered
// chunks, never past `limit` bytes. Every count read from the file is
// checked against the bytes that are left before anything is allocated.
class HeaderReader {
 public:
  HeaderReader(ReaderWriterAt& r, int64_t limit) : r_(r), limit_(limit) {}

  Result<Header> read();

 private:
  int64_t left() const { return limit_ - pos_; }

  // An error for a field of `need` bytes that the file cannot hold.
  Error cutShort(const std::string& what, int64_t need) const {
    return Error("header cut short or corrupt: " + what + " needs " + std::to_string(need) +
                     " bytes at offset " + std::to_string(pos_) + ", but the file ends at " +
                     std::to_string(limit_),
                 ErrorCode::kEndOfData);
  }

  Status bytes(void* dst, int64_t n, const char* what) {
    if (n > left()) return cutShort(what, n);
    auto* d = static_cast<uint8_t*>(dst);
    while (n > 0) {
      if (pos_ >= bufOff_ + static_cast<int64_t>(buf_.size())) {
        const int64_t chunk = std::min<int64_t>(std::max<int64_t>(n, int64_t{64} * 1024), left());
        buf_.resize(static_cast<size_t>(chunk));
        bufOff_ = pos_;
        IoResult got = r_.ReadAt(buf_, pos_);
        buf_.resize(static_cast<size_t>(got.n));
        if (got.n == 0) {
          if (!got.ok() && !got.err.error().IsEndOfData()) return got.err.error();
          return cutShort(what, n);
        }
      }
      const int64_t inBuf = bufOff_ + static_cast<int64_t>(buf_.size()) - pos_;
      const int64_t take = std::min(n, inBuf);
      std::memcpy(d, buf_.data() + (pos_ - bufOff_), static_cast<size_t>(take));
      d += take;
      pos_ += take;
      n -= take;
    }
    return Status();
  }

  Result<int32_t> i32(const char* what) {
    uint32_t u;
    TOVRA_RETURN_IF_ERROR(bytes(&u, 4, what));
    return static_cast<int32_t>(__builtin_bswap32(u));
  }
  Result<int64_t> i64(const char* what) {
    uint64_t u;
    TOVRA_RETURN_IF_ERROR(bytes(&u, 8, what));
    return static_cast<int64_t>(__builtin_bswap64(u));
  }
  // A count that must not be negative and whose elements of at least
  // `minBytes` each must fit in the rest of the file.
  Result<int32_t> count(const char* what, int64_t minBytes) {
    TOVRA_ASSIGN_OR_RETURN(int32_t n, i32(what));
    if (n < 0) return base::CorruptError(kBadLength);
    if (static_cast<int64_t>(n) * minBytes > left())
      return cutShort(std::to_string(n) + " " + what, static_cast<int64_t>(n) * minBytes);
    return n;
  }
  Result<std::string> string(const char* what) {
    TOVRA_ASSIGN_OR_RETURN(int32_t n, i32(what));
    if (n < 0) return base::CorruptError(kBadLength);
    const int64_t padded = Round4(n);
    if (padded > left()) return cutShort(what, padded);
    std::string s(static_cast<size_t>(padded), '\0');
    TOVRA_RETURN_IF_ERROR(bytes(s.data(), padded, what));
    s.resize(static_cast<size_t>(n));
    return s;
  }
  // A dimension, attribute or variable name: control characters have no
  // place in one, so a name holding them marks a corrupt header; nor is a
  // name empty (the empty name stands for the file itself in Header's
  // accessors).
  Result<std::string> name(const char* what) {
    TOVRA_ASSIGN_OR_RETURN(std::string s, string(what));
    if (s.empty()) {
      return base::CorruptError("header cut short or corrupt: a " + std::string(what) +
                                " is empty");
    }
    for (unsigned char c : s) {
      if (c < 0x20 || c == 0x7f) {
        return base::CorruptError("header cut short or corrupt: " + std::string(what) + " " +
                                  base::Quote(s.substr(0, 64)) + " holds a control character");
      }
    }
    return s;
  }
  template <class T>
  Status list(std::vector<T>& out, int64_t n, int64_t stored) {
    if (stored * static_cast<int64_t>(sizeof(T)) > left())
      return cutShort("attribute values", stored * static_cast<int64_t>(sizeof(T)));
    out.resize(static_cast<size_t>(stored));
    TOVRA_RETURN_IF_ERROR(
        bytes(out.data(), stored * static_cast<int64_t>(sizeof(T)), "attribute values"));
    for (T& x : out) {
      if constexpr (sizeof(T) == 2) {
        uint16_t u;
        std::memcpy(&u, &x, 2);
        u = __builtin_bswap16(u);
        std::memcpy(&x, &u, 2);
      } else if constexpr (sizeof(T) == 4) {
        uint32_t u;
        std::memcpy(&u, &x, 4);
        u = __builtin_bswap32(u);
        std::memcpy(&x, &u, 4);
      } else if constexpr (sizeof(T) == 8) {
        uint64_t u;
        std::memcpy(&u, &x, 8);
        u = __builtin_bswap64(u);
        std::memcpy(&x, &u, 8);
      }
    }
    out.resize(static_cast<size_t>(n));
    return Status();
  }

  Result<Attribute> attribute() {
    Attribute a;
    TOVRA_ASSIGN_OR_RETURN(a.name, name("attribute name"));
    TOVRA_ASSIGN_OR_RETURN(a.dtype, i32("attribute type"));
    if (a.dtype < 1 || a.dtype > 6) return base::CorruptError(kBadAttributeType);
    if (a.dtype == kChar) {
      TOVRA_ASSIGN_OR_RETURN(std::string text, string("attribute text"));
      a.values = std::move(text);
      return a;
    }
    TOVRA_ASSIGN_OR_RETURN(int32_t n, i32("attribute value count"));
    if (n < 0) return base::CorruptError(kBadLength);
    Status st;
    switch (a.dtype) {
      case kByte: {
        std::vector<uint8_t> v;
        st = list(v, n, Round4(n));
        a.values = std::move(v);
        break;
      }
      case kShort: {
        std::vector<int16_t> v;
        st = list(v, n, (static_cast<int64_t>(n) + 1) & ~int64_t{1});
        a.values = std::move(v);
        break;
      }
      case kInt: {
        std::vector<int32_t> v;
        st = list(v, n, n);
        a.values = std::move(v);
        break;
      }
      case kFloat: {
        std::vector<float> v;
        st = list(v, n, n);
        a.values = std::move(v);
        break;
      }
      default: {
        std::vector<double> v;
        st = list(v, n, n);
        a.values = std::move(v);
        break;
      }
    }
    if (!st.ok()) return st.error();
    return a;
  }

  Status attributeList(int32_t tag, int32_t n, std::vector<Attribute>& out) {
    if (tag == 0) {
      if (n != 0) return base::CorruptError(kBadLength);
      out.clear();
      return Status();
    }
    if (tag != kTagAttribute) return base::CorruptError(kBadTag);
    if (n < 0) return base::CorruptError(kBadLength);
    // name count, type, value count: 12 bytes at least per attribute
    if (static_cast<int64_t>(n) * 12 > left())
      return cutShort(std::to_string(n) + " attributes", int64_t{n} * 12);
    out.clear();
    for (int32_t i = 0; i < n; ++i) {
      TOVRA_ASSIGN_OR_RETURN(Attribute a, attribute());
      out.push_back(std::move(a));
    }
    return Status();
  }

  Result<Variable> variable(bool offs64) {
    Variable v;
    TOVRA_ASSIGN_OR_RETURN(v.name, name("variable name"));
    TOVRA_ASSIGN_OR_RETURN(int32_t nd, count("dimension ids", 4));
    v.dim.resize(static_cast<size_t>(nd));
    for (int32_t& id : v.dim) {
      TOVRA_ASSIGN_OR_RETURN(id, i32("dimension id"));
    }
    TOVRA_ASSIGN_OR_RETURN(int32_t tag, i32("attribute list tag"));
    TOVRA_ASSIGN_OR_RETURN(int32_t na, i32("attribute count"));
    TOVRA_RETURN_IF_ERROR(attributeList(tag, na, v.att));
    TOVRA_ASSIGN_OR_RETURN(v.dtype, i32("variable type"));
    TOVRA_ASSIGN_OR_RETURN(v.vsize, i32("variable size"));
    if (offs64) {
      TOVRA_ASSIGN_OR_RETURN(v.begin, i64("variable offset"));
    } else {
      TOVRA_ASSIGN_OR_RETURN(int32_t b, i32("variable offset"));
      v.begin = b;
    }
    return v;
  }

  ReaderWriterAt& r_;
  int64_t limit_;
  int64_t pos_ = 0;
  std::vector<uint8_t> buf_;
  int64_t bufOff_ = 0;
};

namespace {

// The checks that make a header read from a file safe to lay out and
// address: valid dimension ids and type codes, the record dimension
// outermost, and byte sizes and offsets that fit in 64 bits.
Status Validate(const Header& h) {
  int records = 0;
  for (const auto& d : h.dims()) {
    if (d.length < 0) return base::CorruptError(kBadLength);
    if (d.length == 0) ++records;
  }
  if (records > 1) return base::CorruptError("multiple record dimensions");
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  for (const auto& v : h.vars()) {
    const std::string what = "variable " + v.name + ": ";
    if (v.dtype < 1 || v.dtype > 6)
      return base::CorruptError(what + "invalid type code " + std::to_string(v.dtype));
    int64_t size = StorageSize(v.dtype);
    for (size_t i = 0; i < v.dim.size(); ++i) {
      const int32_t id = v.dim[i];
      if (id < 0 || static_cast<size_t>(id) >= h.dims().size())
        return base::CorruptError(what + "invalid dimension id " + std::to_string(id));
      const int64_t len = h.dims()[id].length;
      if (len == 0) {
        if (i > 0) return base::CorruptError(what + "record dimension not outermost");
        continue;
      }
      if (__builtin_mul_overflow(size, len, &size))
        return base::CorruptError(what + "data size overflows");
    }
    int64_t end;
    if (v.begin < 0)
      return base::CorruptError(what + "negative data offset " + std::to_string(v.begin));
    if (size > kMax - 3 || __builtin_add_overflow(v.begin, Round4(size), &end))
      return base::CorruptError(what + "data size overflows");
  }
  return Status();
}

}  // namespace

Result<Header> HeaderReader::read() {
  Header h;
  char magic[3];
  TOVRA_RETURN_IF_ERROR(bytes(magic, 3, "magic"));
  if (std::memcmp(magic, "CDF", 3) != 0) {
    if (std::memcmp(magic, "\x89HD", 3) == 0)
      return base::UnimplementedError(
          std::string(kBadMagic) +
          " (an HDF5-based NetCDF-4 file; only NetCDF classic format versions 1 and 2 are read)");
    return base::CorruptError(kBadMagic);
  }
  uint8_t version;
  TOVRA_RETURN_IF_ERROR(bytes(&version, 1, "version"));
  if (version != 1 && version != 2) {
    std::string msg = std::string(kBadVersion) + " " + std::to_string(version);
    if (version == 5)
      msg += " (CDF-5, 64-bit data; only NetCDF classic format versions 1 and 2 are read)";
    return base::UnimplementedError(msg);
  }
  h.version_ = version;
  TOVRA_ASSIGN_OR_RETURN(int32_t numrecs, i32("numrecs"));  // rebuilt from the file size instead
  (void)numrecs;

  for (int pass = 0; pass < 3; ++pass) {
    TOVRA_ASSIGN_OR_RETURN(int32_t tag, i32("list tag"));
    TOVRA_ASSIGN_OR_RETURN(int32_t n, i32("list count"));
    if (n < 0) return base::CorruptError(kBadLength);
    switch (tag) {
      case 0:
        if (n != 0) return base::CorruptError(kBadLength);
        break;
      case kTagDimension: {
        if (pass != 0) base::Log("Dimension section out of order: " + std::to_string(pass));
        // name count and length: 8 bytes at least per dimension
        if (static_cast<int64_t>(n) * 8 > left())
          return cutShort(std::to_string(n) + " dimensions", int64_t{n} * 8);
        h.dim_.clear();
        for (int32_t i = 0; i < n; ++i) {
          Dimension d;
          TOVRA_ASSIGN_OR_RETURN(d.name, name("dimension name"));
          TOVRA_ASSIGN_OR_RETURN(d.length, i32("dimension length"));
          if (d.length < 0) return base::CorruptError(kBadLength);
          h.dim_.push_back(std::move(d));
        }
        break;
      }
      case kTagAttribute:
        if (pass != 1) base::Log("Global attribute section out of order: " + std::to_string(pass));
        TOVRA_RETURN_IF_ERROR(attributeList(tag, n, h.att_));
        break;
      case kTagVariable: {
        if (pass != 2) base::Log("Variable section out of order: " + std::to_string(pass));
        // name, ndims, attribute tag and count, type, vsize, begin: 28 bytes at least
        if (static_cast<int64_t>(n) * 28 > left())
          return cutShort(std::to_string(n) + " variables", int64_t{n} * 28);
        h.vars_.clear();
        for (int32_t i = 0; i < n; ++i) {
          TOVRA_ASSIGN_OR_RETURN(Variable v, variable(h.version_ == 2));
          h.vars_.push_back(std::move(v));
        }
        break;
      }
      default:
        return base::CorruptError(kBadTag);
    }
  }
  TOVRA_RETURN_IF_ERROR(Validate(h));
  // Computed fields come from the complete dimension list, whatever order
  // the lists came in.
  for (auto& v : h.vars_) h.setComputed(v);
  h.fixRecordStrides();
  for (const auto& v : h.vars_) {
    if (v.isRecord() && v.strides[1] <= 0)
      return base::CorruptError("variable " + v.name + ": zero record size");
  }
  return h;
}

Result<Header> ReadHeader(ReaderWriterAt& r) {
  Result<int64_t> size = r.Size();
  if (!size.ok()) return size.error();
  HeaderReader rd(r, std::min(*size, kWindow));
  Result<Header> h = rd.read();
  if (!h.ok()) return Error(Prefixed(r, h.error().message()), h.error().code());
  return h;
}

Status UpdateNumRecs(ReaderWriterAt& f) {
  TOVRA_ASSIGN_OR_RETURN(int64_t size, f.Size());
  TOVRA_ASSIGN_OR_RETURN(Header h, ReadHeader(f));
  std::vector<Error> errs = h.Check();
  if (!errs.empty()) return base::CorruptError(Prefixed(f, errs.front().message()));
  const int64_t n = h.NumRecs(size);
  const int32_t v =
      n >= 0 && n <= std::numeric_limits<int32_t>::max() ? static_cast<int32_t>(n) : -1;
  const uint32_t be = __builtin_bswap32(static_cast<uint32_t>(v));
  uint8_t b[4];
  std::memcpy(b, &be, 4);
  IoResult w = f.WriteAt(b, 4);
  if (!w.ok()) return w.err.error();
  return Status();
}

Result<File> Open(ReaderWriterAt& rw) {
  TOVRA_ASSIGN_OR_RETURN(int64_t size, rw.Size());
  TOVRA_ASSIGN_OR_RETURN(Header h, ReadHeader(rw));
  File f;
  f.size_ = std::make_shared<std::atomic<int64_t>>(size);
  f.rw_ = &rw;
  f.h_ = std::make_shared<const Header>(std::move(h));
  return f;
}

Result<File> Create(ReaderWriterAt& rw, const Header& h) {
  if (h.version() == 0) base::Fatal("Create must be called with a fully defined header");
  std::vector<uint8_t> bytes = h.Encode();
  IoResult w = rw.WriteAt(bytes, 0);
  if (!w.ok()) return w.err.error();
  File f;
  f.size_ = std::make_shared<std::atomic<int64_t>>(static_cast<int64_t>(bytes.size()));
  f.rw_ = &rw;
  f.h_ = std::make_shared<const Header>(h);
  return f;
}

}  // namespace tovra::cdf
