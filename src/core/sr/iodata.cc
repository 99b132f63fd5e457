#include "core/sr/iodata.h"

#include <istream>
#include <limits>
#include <memory>
#include <ostream>
#include <streambuf>

#include "core/grid/codec.h"

namespace tovra {
namespace {

constexpr uint32_t kMagic = 0x494f4431;  // "IOD1"

// Appends everything written to a string.
class StringSink : public std::streambuf {
 public:
  explicit StringSink(std::string& s) : s_(s) {}

 protected:
  std::streamsize xsputn(const char* p, std::streamsize n) override {
    s_.append(p, static_cast<size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof()))
      s_.push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }

 private:
  std::string& s_;
};

// Reads bytes in place.
class SpanSource : public std::streambuf {
 public:
  explicit SpanSource(std::string_view s) {
    char* p = const_cast<char*>(s.data());  // only ever read
    setg(p, p, p + s.size());
  }
};

}  // namespace

std::string EncodeIOData(const IOData& d, std::string_view prefix) {
  std::string out(prefix);
  AppendIOData(d, out);
  return out;
}

void AppendIOData(const IOData& d, std::string& out) {
  size_t size = out.size() + 64;
  for (const EmisRecord& e : d.Emis) size += 160 + (e.File ? e.File->size() : 0);
  for (const auto& [name, values] : d.Output) size += 16 + name.size() + 8 * values.size();
  out.reserve(size);
  StringSink sink(out);
  std::ostream os(&sink);
  ByteWriter w(os);
  w.u32(kMagic);
  w.u64(d.Emis.size());
  for (const EmisRecord& e : d.Emis) {
    w.geometry(e.Geom);
    for (double v : {e.VOC, e.NOx, e.NH3, e.SOx, e.PM25, e.Height, e.Diam, e.Temp, e.Velocity})
      w.f64(v);
    w.u8(e.File ? 1 : 0);
    if (e.File) w.text(*e.File);
    w.i64(e.Record);
  }
  w.u64(d.Output.size());
  for (const auto& [name, values] : d.Output) {
    w.text(name);
    w.f64s(values);
  }
  w.i64(d.Row);
  w.i64(d.Layer);
  os.flush();
}

Result<IOData> DecodeIOData(std::string_view bytes) {
  SpanSource source(bytes);
  std::istream is(&source);
  ByteReader r(is, static_cast<int64_t>(bytes.size()));
  IOData d;
  if (r.u32() != kMagic && r.ok()) r.fail("not an SR work record");
  // The smallest record: a point (kind name, two numbers), nine numbers, a
  // flag and the record number.
  const uint64_t nEmis = r.length(8 + 16 + 9 * 8 + 1 + 8);
  for (uint64_t i = 0; i < nEmis && r.ok(); ++i) {
    EmisRecord e;
    e.Geom = r.geometry();
    for (double* v :
         {&e.VOC, &e.NOx, &e.NH3, &e.SOx, &e.PM25, &e.Height, &e.Diam, &e.Temp, &e.Velocity})
      *v = r.f64();
    const uint8_t hasFile = r.u8();
    if (hasFile > 1 && r.ok()) r.fail("bad file flag of emission record " + std::to_string(i));
    if (hasFile == 1) e.File = std::make_shared<const std::string>(r.text());
    e.Record = r.i64();
    d.Emis.push_back(std::move(e));
  }
  const uint64_t nOut = r.length(16);
  for (uint64_t i = 0; i < nOut && r.ok(); ++i) {
    std::string name = r.text();
    std::vector<double> values = r.f64s();
    if (r.ok() && !d.Output.emplace(std::move(name), std::move(values)).second)
      r.fail("output name repeated");
  }
  const int64_t row = r.i64(), layer = r.i64();
  constexpr int64_t kMax = std::numeric_limits<int>::max();
  if (r.ok() && (row < 0 || row > kMax || layer < 0 || layer > kMax))
    r.fail("row " + std::to_string(row) + " or layer " + std::to_string(layer) + " out of range");
  if (r.ok() && r.remaining() != 0)
    r.fail(std::to_string(r.remaining()) + " bytes after the end of the record");
  if (!r.ok()) return r.status().error().Wrap("decoding an SR work record");
  d.Row = static_cast<int>(row);
  d.Layer = static_cast<int>(layer);
  return d;
}

}  // namespace tovra
