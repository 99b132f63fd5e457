#pragma once
// Reading and writing NetCDF classic files, format versions 1 (32-bit data
// offsets) and 2 (64-bit data offsets), big-endian throughout.
//
// Writing a file:
//   cdf::Header h = cdf::NewHeader({"z", "y", "x"}, {nz, ny, nx});
//   h.AddAttribute("", "data_version", std::string("1.2.0"));
//   h.AddVariable("T", {"z", "y", "x"}, std::vector<float>{});
//   h.AddAttribute("T", "units", std::string("K"));
//   h.Define();
//   TOVRA_ASSIGN_OR_RETURN(auto out, cdf::PosixFile::Create(path));
//   TOVRA_ASSIGN_OR_RETURN(cdf::File f, cdf::Create(*out, h));
//   TOVRA_ASSIGN_OR_RETURN(cdf::Strider w, f.Writer("T", {0, 0, 0}, h.Lengths("T")));
//   auto [n, err] = w.Write(values);   // std::vector<float>
//   ... cdf::UpdateNumRecs(*out); out->Close();
//
// Reading a file:
//   TOVRA_ASSIGN_OR_RETURN(auto in, cdf::PosixFile::Open(path));
//   TOVRA_ASSIGN_OR_RETURN(cdf::File f, cdf::Open(*in));
//   std::vector<int64_t> shape = f.GetHeader().Lengths("T");  // empty: no such variable
//   TOVRA_ASSIGN_OR_RETURN(cdf::Strider r, f.Reader("T"));
//   std::vector<float> v(n); auto [got, err] = r.Read(v);
//
// A transfer covers the contiguous run of a variable's elements in storage
// order (row-major, last index fastest) from a begin through an inclusive
// end index vector, each optional; for a record variable the run continues
// from one record to the next. A transfer that reaches the end of its range
// reports the end-of-data error (base::EndOfData()); a read absorbs it when
// its list was filled, a write returns it although every element was
// written. Writers therefore usually pass an end vector one past the last
// element they write (such as the variable's Lengths), so that a complete
// write returns no error.
//
// Sharing: a Header after Define or Open is read-only, and a File may be
// shared by threads that each make their own Strider; every transfer is a
// positioned read or write, so strides over one file work independently.
//
// Programming errors of the caller (builder misuse, an unknown variable name,
// an index vector of the wrong length) end the run through base::Fatal. Bad
// files and out-of-range indices are returned as errors.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace tovra::cdf {

// ---------------------------------------------------------------- streams

// The count of bytes or elements a transfer moved, and its error.
struct IoResult {
  int64_t n = 0;
  Status err;
  bool ok() const { return err.ok(); }
};

// A stream that reads and writes at byte offsets. Implementations must allow
// simultaneous ReadAt calls from several threads.
class ReaderWriterAt {
 public:
  virtual ~ReaderWriterAt() = default;
  // Fills p from byte offset off; when fewer bytes exist, returns the count
  // read and base::EndOfData().
  virtual IoResult ReadAt(std::span<uint8_t> p, int64_t off) = 0;
  // Writes all of p at off, growing the stream as needed.
  virtual IoResult WriteAt(std::span<const uint8_t> p, int64_t off) = 0;
  // The stream's present size in bytes.
  virtual Result<int64_t> Size() = 0;
  // The name used in error messages (a file's path); may be empty.
  virtual std::string Name() const { return {}; }
};

// A file of the operating system, read and written by pread and pwrite.
class PosixFile final : public ReaderWriterAt {
 public:
  // Opens an existing file for reading.
  static Result<std::unique_ptr<PosixFile>> Open(const std::string& path);
  // Opens an existing file for reading and writing (update in place).
  static Result<std::unique_ptr<PosixFile>> OpenUpdate(const std::string& path);
  // Creates a file for reading and writing, truncating an existing one.
  static Result<std::unique_ptr<PosixFile>> Create(const std::string& path);
  // Creates a new file for reading and writing; an existing file or link
  // at path is an error.
  static Result<std::unique_ptr<PosixFile>> CreateNew(const std::string& path);
  // Takes over an open descriptor (of a file created by the caller); path
  // names the file in errors.
  static std::unique_ptr<PosixFile> Adopt(int fd, std::string path);

  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;
  // Closes the file if Close was not called; an error is only logged there.
  ~PosixFile() override;

  IoResult ReadAt(std::span<uint8_t> p, int64_t off) override;
  IoResult WriteAt(std::span<const uint8_t> p, int64_t off) override;
  Result<int64_t> Size() override;
  std::string Name() const override { return path_; }
  // Flushes written data to the storage device.
  Status Sync();
  // Closes the file and returns the close error; a written file is complete
  // only when this returned no error.
  Status Close();

 private:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  static Result<std::unique_ptr<PosixFile>> openFd(const std::string& path, int flags,
                                                   const char* op);
  int fd_;
  std::string path_;
};

// A stream in memory (tests, scratch files). Concurrent reads are safe;
// writes must not overlap with any other use.
class MemFile final : public ReaderWriterAt {
 public:
  MemFile() = default;
  explicit MemFile(std::vector<uint8_t> bytes, std::string name = "")
      : bytes_(std::move(bytes)), name_(std::move(name)) {}
  IoResult ReadAt(std::span<uint8_t> p, int64_t off) override;
  IoResult WriteAt(std::span<const uint8_t> p, int64_t off) override;
  Result<int64_t> Size() override { return static_cast<int64_t>(bytes_.size()); }
  std::string Name() const override { return name_; }
  std::vector<uint8_t>& Bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  std::string name_;
};

// ---------------------------------------------------------------- values

// Type codes of the classic format.
enum : int32_t { kByte = 1, kChar = 2, kShort = 3, kInt = 4, kFloat = 5, kDouble = 6 };

// Attribute values, example values and data lists: one of six kinds, in
// type-code order (the variant index is the type code minus 1).
using Value = std::variant<std::vector<uint8_t>,  // BYTE
                           std::string,           // CHAR
                           std::vector<int16_t>,  // SHORT
                           std::vector<int32_t>,  // INT
                           std::vector<float>,    // FLOAT
                           std::vector<double>>;  // DOUBLE

// The type code of a value's kind.
inline int32_t TypeOf(const Value& v) { return static_cast<int32_t>(v.index()) + 1; }
// "BYTE", ..., "DOUBLE"; "<code>" for any other code.
std::string TypeName(int32_t dtype);
// Bytes per element; 0 for a code outside 1 to 6.
int64_t StorageSize(int32_t dtype);
// A zero-filled list of n elements of the type (an empty text for CHAR);
// absent for a code outside 1 to 6.
std::optional<Value> Zero(int32_t dtype, int64_t n);
// The type's default fill value as a one-element list (BYTE and CHAR as an
// unsigned 8-bit list); absent for a code outside 1 to 6.
std::optional<Value> DefaultFillValue(int32_t dtype);

// ---------------------------------------------------------------- header

struct Dimension {
  std::string name;
  int32_t length = 0;  // 0: the record dimension
};

struct Attribute {
  std::string name;
  int32_t dtype = 0;
  Value values;
};

struct Variable {
  std::string name;
  std::vector<int32_t> dim;  // dimension ids, outermost first
  std::vector<Attribute> att;
  int32_t dtype = 0;
  // Byte size (of one record, for a record variable) rounded up to 4; -1
  // when that exceeds 0x7FFFFFFC.
  int32_t vsize = 0;
  // File offset of the first element (of record 0 for a record variable).
  int64_t begin = 0;
  // Computed: each dimension's length (0 at the record dimension), and one
  // stride more than dimensions. For a record variable strides[0] is its
  // record size and strides[1] the slab size; every later entry (and all
  // entries of another variable) is the byte size of the dimensions from
  // there inward.
  std::vector<int64_t> lengths;
  std::vector<int64_t> strides;

  bool isRecord() const { return !lengths.empty() && lengths[0] == 0; }
  // The byte offset of the element with index vector idx.
  int64_t offsetOf(std::span<const int64_t> idx) const;
};

// The header of a classic file: dimensions, global attributes, variables.
// Built by NewHeader/AddVariable/AddAttribute and frozen by Define, or read
// from a file.
class Header {
 public:
  Header() = default;

  // Appends a variable whose type is that of val's kind (val's contents are
  // not used). Ends the run on misuse.
  void AddVariable(std::string_view v, const std::vector<std::string>& dims, const Value& val);
  // Appends attribute a with value val to variable v (global when v is
  // empty). Ends the run on misuse.
  void AddAttribute(std::string_view v, std::string_view a, Value val);
  // Freezes the header, lays out the data and picks the format version.
  void Define();
  // Consistency problems; empty when there are none.
  std::vector<Error> Check() const;

  // v's dimension names; all dimension names when v is empty.
  std::vector<std::string> Dimensions(std::string_view v) const;
  // v's dimension lengths (0 at the record dimension); all dimension
  // lengths when v is empty; empty for a missing variable.
  std::vector<int64_t> Lengths(std::string_view v) const;
  std::vector<std::string> Variables() const;
  // v's attribute names (the globals' when v is empty).
  std::vector<std::string> Attributes(std::string_view v) const;
  // The stored value of attribute a of v (global when v is empty).
  std::optional<Value> GetAttribute(std::string_view v, std::string_view a) const;
  // A zero-filled list of n elements of v's kind (an empty text for CHAR).
  std::optional<Value> ZeroValue(std::string_view v, int64_t n) const;
  // v's fill value: its "_FillValue" attribute when that holds exactly one
  // element of v's type, else the type's default.
  std::optional<Value> FillValue(std::string_view v) const;
  bool IsRecordVariable(std::string_view v) const;
  // The number of records that a file of fsize bytes holds.
  int64_t NumRecs(int64_t fsize) const;
  // A diagnostic dump.
  std::string String() const;

  // 0 while being built, else the format version 1 or 2.
  int version() const { return version_; }
  // The number of bytes Encode produces for the header as it is now.
  int64_t size() const;
  // The header's bytes as they stand at the start of a file (numrecs -1).
  std::vector<uint8_t> Encode() const;

  const std::vector<Dimension>& dims() const { return dim_; }
  const std::vector<Attribute>& attrs() const { return att_; }
  const std::vector<Variable>& vars() const { return vars_; }
  const Variable* varByName(std::string_view v) const;

 private:
  friend Header NewHeader(const std::vector<std::string>& dims,
                          const std::vector<int64_t>& lengths);
  friend Result<Header> ReadHeader(ReaderWriterAt& r);
  friend class HeaderReader;
  friend class File;

  void setComputed(Variable& v) const;
  void fixRecordStrides();
  // First record variable's begin and the slab size (0, 0 without any).
  std::pair<int64_t, int64_t> slabs() const;

  uint8_t version_ = 0;
  std::vector<Dimension> dim_;
  std::vector<Attribute> att_;
  std::vector<Variable> vars_;
};

// A new header (version 0) with the given dimensions; a length of 0 makes
// the record dimension. Ends the run on misuse.
Header NewHeader(const std::vector<std::string>& dims, const std::vector<int64_t>& lengths);

// Reads and validates a header from the start of r (its first 2 GiB). Every
// count is checked against the bytes the stream holds before anything is
// allocated.
Result<Header> ReadHeader(ReaderWriterAt& r);

// Rewrites the record count at offset 4 of a finished file from its size.
Status UpdateNumRecs(ReaderWriterAt& f);

// The reader's error texts.
inline constexpr const char* kBadMagic = "Invalid CDF Magic";
inline constexpr const char* kBadVersion = "Unsupported CDF Version";
inline constexpr const char* kBadTag = "Invalid tag";
inline constexpr const char* kBadLength = "Invalid data length";
inline constexpr const char* kBadAttributeType = "Invalid attribute storage type";
inline constexpr const char* kBadValueType = "value type mismatch";
// The error of a read that stopped short after some bytes arrived.
inline constexpr const char* kUnexpectedEOF = "unexpected EOF";

// ---------------------------------------------------------------- data

// One transfer over a run of a variable's elements. Its position only moves
// forward: successive calls continue where the last one stopped. Read and
// Write take only lists of the variable's kind (BYTE and CHAR: uint8_t);
// any other kind returns n = 0 and "value type mismatch".
class Strider {
 public:
  IoResult Read(std::span<uint8_t> values);
  IoResult Read(std::span<int16_t> values);
  IoResult Read(std::span<int32_t> values);
  IoResult Read(std::span<float> values);
  IoResult Read(std::span<double> values);
  // Reads into a list of whatever kind v holds.
  IoResult ReadValue(Value& v);

  IoResult Write(std::span<const uint8_t> values);
  IoResult Write(std::string_view text);  // BYTE or CHAR variables
  IoResult Write(std::span<const int16_t> values);
  IoResult Write(std::span<const int32_t> values);
  IoResult Write(std::span<const float> values);
  IoResult Write(std::span<const double> values);

  // A zero-filled list of n elements of the variable's kind (uint8_t for
  // BYTE and CHAR); a negative n gives one stripe: one record of a record
  // variable, the whole run of any other.
  Value Zero(int64_t n) const;
  int32_t dtype() const { return dtype_; }

 private:
  friend class File;
  Strider() = default;
  template <class T>
  IoResult readElems(std::span<T> values);
  template <class T>
  IoResult writeElems(std::span<const T> values);
  IoResult move(uint8_t* p, int64_t len, bool write);
  int64_t elemPos(int64_t c, int64_t elemsz) const;

  ReaderWriterAt* rw_ = nullptr;
  std::string name_;  // the variable, for error messages
  int32_t dtype_ = 0;
  int64_t base_ = 0;        // where stripes are measured from
  int64_t begin_ = 0;       // first byte of the run
  int64_t end_ = 0;         // just past the run; 0: no end
  int64_t limit_ = 0;       // just past the variable's data; 0: none
  int64_t stripesize_ = 0;  // bytes of one contiguous stripe
  int64_t stride_ = 0;      // distance between stripe starts
  int64_t curr_ = 0;        // next byte to transfer
};

// A header together with the stream that it describes. The caller opens and
// closes the stream and keeps it alive while the File is used.
class File {
 public:
  const Header& GetHeader() const { return *h_; }
  ReaderWriterAt& rw() const { return *rw_; }

  // A transfer over variable v from begin through the inclusive end index;
  // without begin the run starts at the first element, without end it runs
  // to the variable's last element (a record variable: on without end).
  // Indices are checked against the dimension lengths: a begin entry must
  // lie inside its dimension, an end entry may sit one past it; the record
  // index has no upper bound. An out-of-range index is an error.
  //
  // A Reader also checks that the first stripe of its run (the whole run of
  // a non-record variable, one record of a record variable) lies inside the
  // file, so that a list sized by Zero(-1) or by the header's lengths is
  // never larger than the file: a run that starts at or past the end of the
  // file gives the end-of-data error, one that is cut off another error.
  Result<Strider> Reader(std::string_view v) const { return strider(v, nullptr, nullptr, true); }
  Result<Strider> Reader(std::string_view v, const std::vector<int64_t>& begin,
                         const std::vector<int64_t>& end) const {
    return strider(v, &begin, &end, true);
  }
  Result<Strider> Reader(std::string_view v, const std::optional<std::vector<int64_t>>& begin,
                         const std::optional<std::vector<int64_t>>& end) const {
    return strider(v, begin ? &*begin : nullptr, end ? &*end : nullptr, true);
  }
  Result<Strider> Writer(std::string_view v) const { return strider(v, nullptr, nullptr, false); }
  Result<Strider> Writer(std::string_view v, const std::vector<int64_t>& begin,
                         const std::vector<int64_t>& end) const {
    return strider(v, &begin, &end, false);
  }
  Result<Strider> Writer(std::string_view v, const std::optional<std::vector<int64_t>>& begin,
                         const std::optional<std::vector<int64_t>>& end) const {
    return strider(v, begin ? &*begin : nullptr, end ? &*end : nullptr, false);
  }

  // Writes v's fill value over all of a non-record variable (its padding
  // included).
  Status Fill(std::string_view v) const;
  // Writes fill values over record r of every record variable.
  Status FillRecord(int64_t r) const;

 private:
  friend Result<File> Open(ReaderWriterAt& rw);
  friend Result<File> Create(ReaderWriterAt& rw, const Header& h);
  Result<Strider> strider(std::string_view v, const std::vector<int64_t>* begin,
                          const std::vector<int64_t>* end, bool read) const;

  ReaderWriterAt* rw_ = nullptr;
  std::shared_ptr<const Header> h_;
  // The stream's size as last seen; asked again when a read seems to reach
  // past it (the file may have grown through a writer).
  std::shared_ptr<std::atomic<int64_t>> size_;
};

// Reads the header of an existing file. Errors name the stream.
Result<File> Open(ReaderWriterAt& rw);
// Writes the defined header h at offset 0 of rw (ends the run when h was
// never defined).
Result<File> Create(ReaderWriterAt& rw, const Header& h);

}  // namespace tovra::cdf
